// Shared inside the shell only: its state, a window's link to its page, the window body.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <typeindex>
#include <vector>

#include "webview-shell/shell.h"

namespace webview_shell {

// Runs fn on the main loop (any thread may call).
void post_to_main(std::function<void()> fn);
// Runs fn on a worker thread of the shell's pool.
void run_on_worker(std::function<void()> fn);

// The shared core of a Responder; finish(status, JSON text) runs once, on any thread.
std::shared_ptr<Responder::Core> make_responder_core(std::function<void(int, std::string)> finish);

// One window's way to its page. Items queue under `lock` in the order they are posted and
// are handed to the page in one script evaluation per main-loop turn.
struct PageLink : std::enable_shared_from_this<PageLink> {
  std::string label;
  std::mutex lock;  // "page link"
  bool closed = false;
  std::uint64_t generation = 1;     // raised by every page load
  std::set<std::string> listening;  // events the current page listens to
  std::vector<std::string> items;   // JSON texts of queued items
  bool drain_scheduled = false;
  WebKitWebView* view = nullptr;    // main thread only

  // Queues one item for the page of `generation`; fails when that page is gone.
  platform::Result<void, std::string> post(std::uint64_t for_generation, std::string item);
  // A new page committed: earlier items and listeners belonged to the old one.
  void new_page();
  void close();
};

struct Window::Impl {
  ShellState* shell = nullptr;
  Window handle{nullptr};
  WindowConfig config;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::shared_ptr<PageLink> link;
  bool maximized = false;  // last requested or reported
  // Native drag and drop, reported to the page as "drag-drop" events.
  GdkDragContext* drag_context = nullptr;
  GdkDragContext* dropped_context = nullptr;
  std::vector<std::string> drag_paths;
  int drag_x = 0, drag_y = 0;  // last pointer position over the view
  guint leave_source = 0;
};

struct ShellState {
  ShellContext context;
  std::map<std::string, SchemeHandler> schemes;
  std::vector<Plugin> plugins;
  SetupHook setup;
  CommandHandler invoke;

  std::mutex managed_lock;  // "managed state"
  std::map<std::type_index, std::shared_ptr<void>> managed;

  // Main thread only.
  std::map<std::string, std::unique_ptr<Window::Impl>> windows;
  WebKitWebContext* web_context = nullptr;
  WebKitWebContext* ephemeral_context = nullptr;
  std::weak_ptr<ShellState> self;
  int exit_code = 0;
  bool running = false;
  bool quit_requested = false;

  App app() { return App(self.lock()); }
  Window::Impl* find_window(WebKitWebView* view);
  WebKitWebContext* context_for(const WindowConfig& cfg);
  std::string page_script(const Window::Impl& w) const;

  // Commands.
  void dispatch(Invocation inv);
  bool core_plugin(std::string_view plugin, std::string_view command, Invocation& inv);
};

// Windows (window.cpp).
platform::Result<Window::Impl*, std::string> create_window(ShellState& s, const WindowConfig& cfg);
// Asks the web view for the window's page: its web process starts now, and the page's
// requests wait for the main loop.
void start_page_load(Window::Impl& w);
void show_window(Window::Impl& w);

// URI scheme entry points (schemes.cpp).
void register_schemes(ShellState& s, WebKitWebContext* ctx);

// The page-side bridge the shell injects into every page (page_script.cpp).
std::string bridge_script(std::string_view label, std::string_view app_origin);

}  // namespace webview_shell
