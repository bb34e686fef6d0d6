// Building and running the shell; command dispatch; the core window and event plugins.
#include <cstdio>
#include <set>

#include "webview-shell/internal.h"

namespace webview_shell {

using nlohmann::json;

// ---- App

const ShellContext& App::context() const { return s_->context; }

// emplace leaves an existing entry untouched and reports false, so the first value of a type
// stays. The lock makes this hold when several threads manage the same type at once.
bool App::manage_erased(std::type_index type, std::shared_ptr<void> value) const {
  std::lock_guard<std::mutex> g(s_->managed_lock);
  return s_->managed.emplace(type, std::move(value)).second;
}

std::shared_ptr<void> App::state_erased(std::type_index type) const {
  std::lock_guard<std::mutex> g(s_->managed_lock);
  auto it = s_->managed.find(type);
  return it == s_->managed.end() ? nullptr : it->second;
}

Window* App::window(std::string_view label) const {
  auto it = s_->windows.find(std::string(label));
  // The handle sits inside the window's Impl, so the pointer dies with the window.
  return it == s_->windows.end() ? nullptr : &it->second->handle;
}

void App::run_on_main(std::function<void()> fn) const { post_to_main(std::move(fn)); }

void App::emit(std::string_view window_label, std::string_view event, const json& payload) const {
  std::shared_ptr<PageLink> link;
  std::uint64_t generation = 0;
  {
    // Windows are only touched on the main thread; hop there when called elsewhere.
    if (!g_main_context_is_owner(g_main_context_default())) {
      auto self = *this;
      // The views may point at text that is gone by the time the posted function runs, so it gets
      // its own strings; the copied App keeps the shell state alive.
      std::string l(window_label), e(event);
      post_to_main([self, l, e, payload] { self.emit(l, e, payload); });
      return;
    }
    auto it = s_->windows.find(std::string(window_label));
    if (it == s_->windows.end()) return;
    link = it->second->link;
  }
  {
    std::lock_guard<std::mutex> g(link->lock);
    if (!link->listening.count(std::string(event))) return;
    // Read under the same lock as the listening check, so the message is posted for the very
    // generation that was listening.
    generation = link->generation;
  }
  // This is the item shape the page's receive expects: ["e", "progress", 5] calls the progress
  // listeners with the payload 5.
  json item = json::array({"e", std::string(event), payload});
  (void)link->post(generation, item.dump(-1, ' ', false, json::error_handler_t::replace));
}

void App::exit(int code) const {
  auto s = s_;
  post_to_main([s, code] {
    s->exit_code = code;
    // A later exit call can still change the code until run() reads it, but the flag keeps the
    // loop from being told to quit twice.
    if (s->running && !s->quit_requested) {
      s->quit_requested = true;
      gtk_main_quit();
    }
  });
}

// ---- ShellState

Window::Impl* ShellState::find_window(WebKitWebView* view) {
  for (auto& [label, w] : windows) {
    if (w->view == view) return w.get();
  }
  return nullptr;
}

WebKitWebContext* ShellState::context_for(const WindowConfig& cfg) {
  // Windows share one of two contexts, made on first use. The slot points at the member itself, so
  // assigning through it also stores the context for later windows.
  WebKitWebContext** slot = cfg.incognito ? &ephemeral_context : &web_context;
  if (*slot != nullptr) return *slot;
  if (cfg.incognito) {
    *slot = webkit_web_context_new_ephemeral();
  } else {
    // This name picks the folders for site data and cache: the identifier, else the product name,
    // else the fixed fallback. Changing it makes pages start with empty storage, because the old
    // folder is no longer looked at.
    std::string id = context.identifier.empty() ? context.product_name : context.identifier;
    if (id.empty()) id = "webview-shell";
    gchar* data = g_build_filename(g_get_user_data_dir(), id.c_str(), nullptr);
    gchar* cache = g_build_filename(g_get_user_cache_dir(), id.c_str(), nullptr);
    WebKitWebsiteDataManager* mgr = webkit_website_data_manager_new(
        "base-data-directory", data, "base-cache-directory", cache, nullptr);
    g_free(data);
    g_free(cache);
    *slot = webkit_web_context_new_with_website_data_manager(mgr);
    g_object_unref(mgr);
  }
  register_schemes(*this, *slot);
  return *slot;
}

std::string ShellState::page_script(const Window::Impl& w) const {
  std::string script = bridge_script(w.config.label, kAppOrigin);
  for (const Plugin& p : plugins) {
    // Each plugin script gets its own function scope, so top-level names do not clash. The leading
    // semicolon ends whatever came before, and the newline before the closing brace keeps a
    // trailing // comment from swallowing it.
    if (!p.init_script.empty()) script += "\n;(() => {\n" + p.init_script + "\n})();\n";
  }
  return script;
}

void ShellState::dispatch(Invocation inv) {
  // A copy, because handlers receive inv by reference and may move parts out of it; the views cut
  // below and the error texts rely on this string.
  const std::string cmd = inv.command;
  try {
    if (cmd.rfind("plugin:", 0) == 0) {
      if (!access_allows(context.access, cmd, inv.window_label, true)) {
        shell_log("refused " + cmd + " for window '" + inv.window_label + "' by the access table");
        inv.responder.reject("command " + cmd + " not allowed");
        return;
      }
      // 7 is the length of "plugin:". For "plugin:window|minimize", rest is "window|minimize" and
      // bar is 6, which gives the plugin "window" and the command "minimize".
      std::string_view rest = std::string_view(cmd).substr(7);
      std::size_t bar = rest.find('|');
      if (bar != std::string_view::npos) {
        std::string_view plugin = rest.substr(0, bar), command = rest.substr(bar + 1);
        if (core_plugin(plugin, command, inv)) return;
        for (const Plugin& p : plugins) {
          // A plugin that returns false passes the call on, so two plugins may share a name and
          // split its commands; they are asked in the order they were added.
          if (p.name == plugin && p.handle && p.handle(command, inv)) return;
        }
      }
      inv.responder.reject("command " + cmd + " not found");
      return;
    }
    // Unlike plugin commands, the application's own commands go through the access table only when
    // the context asks for it.
    if (context.access.check_app_commands &&
        !access_allows(context.access, cmd, inv.window_label, true)) {
      inv.responder.reject("command " + cmd + " not allowed");
      return;
    }
    // The handler may move the responder out of inv. This copy can still reject when the handler
    // returns false, and since the first answer counts, it does no harm after a real one.
    Responder keep = inv.responder;
    if (!invoke || !invoke(inv)) keep.reject("command " + cmd + " not found");
  } catch (const std::exception& e) {
    inv.responder.reject("command " + cmd + " failed: " + e.what());
  }
}

// Returns true once the command has been taken on, even if it was rejected or will be answered
// later; false lets dispatch go on looking.
bool ShellState::core_plugin(std::string_view plugin, std::string_view command, Invocation& inv) {
  if (plugin == "event") {
    if (command != "listen" && command != "unlisten") return false;
    auto event = inv.string_arg("event");
    if (!event) {
      inv.responder.reject(event.error());
      return true;
    }
    if (inv.page) {
      std::lock_guard<std::mutex> g(inv.page->lock);
      // A call from an earlier generation must not change what the present page listens to. It is
      // still resolved below, so it does not end as an error.
      if (inv.page->generation == inv.page_generation) {
        if (command == "listen") {
          inv.page->listening.insert(*event);
        } else {
          inv.page->listening.erase(*event);
        }
      }
    }
    inv.responder.resolve(nullptr);
    return true;
  }
  if (plugin != "window") return false;
  static const std::set<std::string_view> known = {
      "minimize", "maximize", "unmaximize", "toggle_maximize", "internal_toggle_maximize",
      "is_maximized", "is_decorated", "close", "start_dragging", "title"};
  if (!known.count(command)) return false;
  auto shell = self.lock();
  std::string cmd(command), label = inv.window_label;
  Responder r = inv.responder;
  // dispatch runs on a worker, while windows belong to the main thread. The lambda owns copies of
  // everything it uses, because inv and the views may be gone when it runs.
  post_to_main([shell, cmd, label, r] {
    Window* w = shell->app().window(label);
    // The window can close between the call and this moment, so it is looked up again by label.
    if (w == nullptr) {
      r.reject("window '" + label + "' is closed");
      return;
    }
    json answer = nullptr;
    if (cmd == "minimize") {
      w->minimize();
    } else if (cmd == "maximize") {
      // The window offers a toggle only; checking the state first makes a repeated maximize
      // harmless, and unmaximize does the same in reverse.
      if (!w->is_maximized()) w->toggle_maximize();
    } else if (cmd == "unmaximize") {
      if (w->is_maximized()) w->toggle_maximize();
    } else if (cmd == "toggle_maximize" || cmd == "internal_toggle_maximize") {
      w->toggle_maximize();
    } else if (cmd == "is_maximized") {
      answer = w->is_maximized();
    } else if (cmd == "is_decorated") {
      answer = w->decorated();
    } else if (cmd == "title") {
      const char* t = gtk_window_get_title(w->gtk_window());
      answer = t ? t : "";
    } else if (cmd == "start_dragging") {
      w->start_dragging();
    } else if (cmd == "close") {
      w->close();
    }
    r.resolve(answer);
  });
  return true;
}

// ---- builder

ShellBuilder::ShellBuilder() : s_(std::make_unique<ShellState>()) {}
// Defaulted here and not in the header, where ShellState is incomplete and unique_ptr could not
// delete it.
ShellBuilder::~ShellBuilder() = default;
ShellBuilder::ShellBuilder(ShellBuilder&&) noexcept = default;
ShellBuilder& ShellBuilder::operator=(ShellBuilder&&) noexcept = default;

ShellBuilder& ShellBuilder::register_uri_scheme_async(std::string scheme, SchemeHandler handler) {
  s_->schemes[std::move(scheme)] = std::move(handler);
  return *this;
}

ShellBuilder& ShellBuilder::plugin(Plugin plugin) {
  s_->plugins.push_back(std::move(plugin));
  return *this;
}

ShellBuilder& ShellBuilder::setup(SetupHook hook) {
  s_->setup = std::move(hook);
  return *this;
}

ShellBuilder& ShellBuilder::invoke_handler(CommandHandler handler) {
  s_->invoke = std::move(handler);
  return *this;
}

platform::Result<Shell, std::string> ShellBuilder::build(ShellContext context) && {
  static const std::set<std::string> taken = {"app", "http", "https", "file", "data", "about",
                                              "blob", "javascript", "ws", "wss"};
  for (const auto& [name, handler] : s_->schemes) {
    if (name.empty() || taken.count(name)) return platform::fail("URI scheme '" + name + "' cannot be registered");
  }
  for (const Plugin& p : s_->plugins) {
    // dispatch asks core_plugin before the plugins, so these two names belong to the shell.
    if (p.name.empty() || p.name == "window" || p.name == "event") {
      return platform::fail("plugin name '" + p.name + "' is reserved");
    }
  }
  std::set<std::string> labels;
  for (const WindowConfig& w : context.windows) {
    // Labels are the keys by which windows are found and access is decided, so they must be
    // unique.
    if (!labels.insert(w.label).second) return platform::fail("two windows are labelled '" + w.label + "'");
  }
  // Unlike gtk_init, this reports a missing display instead of ending the process.
  if (!gtk_init_check(nullptr, nullptr)) return platform::fail(std::string("cannot open the display"));
  static bool named = false;  // GLib takes the application name once per process
  if (!named && !context.product_name.empty()) {
    g_set_application_name(context.product_name.c_str());
    named = true;
  }
  s_->context = std::move(context);
  Shell shell;
  shell.s_ = std::shared_ptr<ShellState>(std::move(s_));
  // The state's link to itself is what register_schemes, handle_ipc and core_plugin use to get an
  // owning pointer, so it has to be set before any window or context is made.
  shell.s_->self = shell.s_;
  return shell;
}

// ---- running

namespace {

// Windows of a shell that does not start never show; they go before run() returns.
void close_all(ShellState& s) {
  std::vector<GtkWidget*> widgets;
  // Widgets are gathered first, since destroying one may change s.windows while it is being
  // walked.
  for (auto& [label, w] : s.windows) widgets.push_back(w->window);
  for (GtkWidget* w : widgets) gtk_widget_destroy(w);
}

}  // namespace

App Shell::app() const { return s_->app(); }

int Shell::run() {
  ShellState& s = *s_;
  std::vector<Window::Impl*> created;
  for (const WindowConfig& cfg : s.context.windows) {
    if (!cfg.create) continue;
    auto w = create_window(s, cfg);
    if (!w) {
      std::fprintf(stderr, "Failed to setup app: %s\n", w.error().c_str());
      close_all(s);
      return 101;
    }
    created.push_back(*w);
  }
  // The web processes start while the hook runs; what the pages ask for waits for
  // the main loop, so nothing is served before the hook is done.
  for (Window::Impl* w : created) start_page_load(*w);
  if (s.setup) {
    App app = s.app();
    platform::Result<void, std::string> r;
    try {
      r = s.setup(app);
    } catch (const std::exception& e) {
      // An exception from the hook is turned into an ordinary failure, so both take the same way
      // out: message, windows closed, 101.
      r = platform::fail(std::string(e.what()));
    }
    if (!r) {
      std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n",
                   r.error().c_str());
      close_all(s);
      return 101;
    }
  }
  for (Window::Impl* w : created) {
    // The hook may have closed a window.
    for (auto& [label, impl] : s.windows) {
      // Only the pointer values are compared, so the entry of a window that has been closed is
      // skipped without being dereferenced.
      if (impl.get() == w) show_window(*w);
    }
  }
  if (s.quit_requested) return s.exit_code;
  // App::exit quits the loop only while this is set, so it must be true before gtk_main starts.
  s.running = true;
  gtk_main();
  s.running = false;
  return s.exit_code;
}

}  // namespace webview_shell
