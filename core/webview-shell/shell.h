// The webview shell: native windows whose pages are served from the embedded assets under
// the app origin (app://localhost), commands that pages call through the shell's script
// interface, channels that carry bytes back to a page, caller URI schemes, managed state,
// plugins and the set-up hook.
//
// Threads: every GTK and WebKit call runs on the main thread (the one that calls
// ShellBuilder::build and Shell::run). Command handlers, plugin commands and URI-scheme
// handlers run on worker threads and may answer from any thread; answers are handed back
// to the main loop.
//
//   webview_shell::ShellBuilder b;
//   b.register_uri_scheme_async("media", serve_media)
//    .plugin(webview_shell::dialog_plugin())
//    .setup(app_setup)
//    .invoke_handler(dispatch);
//   auto shell = std::move(b).build(make_context());
//   if (!shell) { report(shell.error()); return 101; }
//   return shell->run();
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.h"
#include "webview-shell/config.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace webview_shell {

// Request headers as the engine delivered them, in order. Names compare case-insensitively.
using Headers = std::vector<std::pair<std::string, std::string>>;
const std::string* find_header(const Headers& headers, std::string_view name);

// The app origin every window's pages come from.
inline constexpr std::string_view kAppScheme = "app";
inline constexpr std::string_view kAppOrigin = "app://localhost";

struct ShellState;  // inside the shell
struct PageLink;    // one window's path to its page, inside the shell
class Window;

// The application handle. Cheap to copy; every member but window() may be used from any
// thread.
class App {
 public:
  App() = default;
  explicit operator bool() const { return s_ != nullptr; }

  const ShellContext& context() const;

  // Managed state: one shared value per type. manage() keeps the value already managed
  // and returns false when the type has one; state() gives nullptr for an unmanaged type.
  template <class T>
  bool manage(std::shared_ptr<T> value) const {
    return manage_erased(typeid(T), std::static_pointer_cast<void>(std::move(value)));
  }
  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(state_erased(typeid(T)));
  }

  // The window with that label, or nullptr. Main thread only; the pointer is valid until
  // control returns to the event loop.
  Window* window(std::string_view label) const;

  // Runs fn on the main thread, after the functions posted before it.
  void run_on_main(std::function<void()> fn) const;

  // Sends an event to the page of a window, when that page listens to it.
  void emit(std::string_view window_label, std::string_view event,
            const nlohmann::json& payload) const;

  // Ends the event loop; Shell::run returns code.
  void exit(int code) const;

 private:
  friend struct ShellState;
  explicit App(std::shared_ptr<ShellState> s) : s_(std::move(s)) {}
  bool manage_erased(std::type_index type, std::shared_ptr<void> value) const;
  std::shared_ptr<void> state_erased(std::type_index type) const;
  std::shared_ptr<ShellState> s_;
};

// A path for raw byte messages to one page; the page makes it (new Channel() of the page
// module, sent in the arguments as {"$channel": id}) and a command takes it with
// Invocation::channel_arg. send() may be called from any thread; the
// messages of one channel reach the page's onmessage in the order sent, each as a
// Uint8Array holding the same bytes. A channel of a page that has been reloaded or closed
// refuses further messages.
class Channel {
 public:
  platform::Result<void, std::string> send(std::string_view bytes) const;
  std::uint64_t id() const { return id_; }
  const std::string& window_label() const;

 private:
  friend struct Invocation;
  std::shared_ptr<PageLink> link_;
  std::uint64_t id_ = 0;
  std::uint64_t generation_ = 0;
};

// The one answer of a command: resolve with a JSON value, or reject with an error value
// that becomes the rejection of the page's promise (error texts travel as JSON strings).
// The first answer counts; a command that drops every copy unanswered is rejected with
// "command ended without an answer".
class Responder {
 public:
  struct Core;
  Responder() = default;
  explicit Responder(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  void resolve(const nlohmann::json& value) const;
  void reject(std::string_view text) const { reject_value(nlohmann::json(std::string(text))); }
  void reject_value(const nlohmann::json& error) const;
  bool answered() const;

 private:
  std::shared_ptr<Core> core_;
};

// What a page sent: a JSON value (the named arguments) or raw bytes.
struct Payload {
  bool raw = false;
  nlohmann::json json;  // when !raw
  std::string bytes;    // when raw
};

// One command call.
struct Invocation {
  std::string command;       // full name, e.g. "rpc_send" or "plugin:window|minimize"
  Payload payload;
  Headers headers;           // the request headers
  std::string window_label;  // the calling window, decided by the shell
  App app;
  Responder responder;

  const std::string* header(std::string_view name) const { return find_header(headers, name); }

  // Named members of a JSON object payload. Missing or mistyped members give the
  // shell's error text, ready to be the rejection.
  platform::Result<std::string, std::string> string_arg(std::string_view name) const;
  platform::Result<bool, std::string> bool_arg(std::string_view name) const;
  platform::Result<Channel, std::string> channel_arg(std::string_view name) const;

  // Inside the shell: the calling page.
  std::shared_ptr<PageLink> page;
  std::uint64_t page_generation = 0;
};

// A request to a caller's URI scheme, and the answer it gets.
struct SchemeRequest {
  std::string method;
  std::string uri;
  Headers headers;
  std::string body;
  std::string window_label;  // empty when the web view is not one of the shell's windows
};
struct SchemeResponse {
  int status = 200;
  std::string content_type;
  Headers headers;
  std::string body;
};
// Answers a scheme request once, from any thread; unanswered requests end with status 500.
class SchemeResponder {
 public:
  struct Core;
  SchemeResponder() = default;
  explicit SchemeResponder(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  void respond(SchemeResponse response) const;

 private:
  std::shared_ptr<Core> core_;
};

using SchemeHandler = std::function<void(App app, SchemeRequest request, SchemeResponder responder)>;
// Returns false for a name it does not serve; the shell then rejects the call.
using CommandHandler = std::function<bool(Invocation& invocation)>;
// Runs once on the main thread after the configured windows exist and their pages have
// begun to load (their web processes start meanwhile), before any request of a page is
// served or any command runs; the event loop waits for it, so it must not wait for work
// posted to the main loop.
using SetupHook = std::function<platform::Result<void, std::string>(App& app)>;

// A plugin serves the commands "plugin:<name>|<command>" and may add a script that runs in
// every page before the page's own scripts.
struct Plugin {
  std::string name;
  std::string init_script;
  std::function<bool(std::string_view command, Invocation& invocation)> handle;
};

// A window of the shell. Main thread only.
class Window {
 public:
  struct Impl;
  explicit Window(Impl* impl) : impl_(impl) {}
  const std::string& label() const;
  GtkWindow* gtk_window() const;
  WebKitWebView* web_view() const;
  std::string uri() const;  // the main frame's current address
  void set_decorations(bool on);
  bool decorated() const;
  void set_title(std::string_view title);
  void minimize();
  void toggle_maximize();
  bool is_maximized() const;
  void start_dragging();
  void close();

 private:
  Impl* impl_;
};

class Shell {
 public:
  App app() const;
  // Creates the configured windows, starts their pages loading, calls the set-up hook
  // once, shows the windows and
  // runs the event loop on the calling thread until App::exit or the last window closes.
  // A window that cannot be made or a failing hook ends it at once with 101, after
  // "Failed to setup app: ..." on standard error.
  int run();

 private:
  friend class ShellBuilder;
  std::shared_ptr<ShellState> s_;
};

class ShellBuilder {
 public:
  ShellBuilder();
  ~ShellBuilder();
  ShellBuilder(ShellBuilder&&) noexcept;
  ShellBuilder& operator=(ShellBuilder&&) noexcept;

  // A later registration of the same scheme replaces the earlier one.
  ShellBuilder& register_uri_scheme_async(std::string scheme, SchemeHandler handler);
  ShellBuilder& plugin(Plugin plugin);
  ShellBuilder& setup(SetupHook hook);
  ShellBuilder& invoke_handler(CommandHandler handler);

  // Initialises the toolkit (a display must be there) and checks the context.
  platform::Result<Shell, std::string> build(ShellContext context) &&;

 private:
  std::unique_ptr<ShellState> s_;
};

// Where the shell writes its own diagnostics (refused navigations, refused commands ...).
// Default: standard error. Thread-safe.
void set_log_sink(std::function<void(std::string_view line)> sink);
void shell_log(std::string_view line);

}  // namespace webview_shell
