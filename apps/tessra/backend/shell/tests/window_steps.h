// A window run as a list of steps: each waits until a page predicate holds, then acts
// and calls next(). The shell is built exactly as the program builds it.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "embedded_web_assets.h"
#include "tessra/backend/shell/app.h"
#include "tessra/backend/shell/shell_config.h"
#include "window_test_support.h"

namespace tessra_window_test {

inline constexpr int kStepMs = 60000;

// Where screenshots go: ARTIFACTS_DIR, else the working directory.
inline fs::path artifact(const std::string& name) {
  const char* dir = std::getenv("ARTIFACTS_DIR");
  fs::path d = dir && *dir ? fs::path(dir) : fs::current_path();
  std::error_code ec;
  fs::create_directories(d, ec);
  return d / name;
}

struct Step {
  std::string name;
  std::string until;  // page expression, with kPageHelpers defined; a throw counts as false
  std::function<void(WebKitWebView*, std::function<void()> next)> then;  // null: go on
  std::function<bool()> ready = nullptr;  // a condition outside the page, checked first
  int within_ms = 0;  // the step's own deadline; 0: the run's
};

struct StepRun {
  std::string failure;
  int status = -1;
};

// Polls the page from the main loop, one read in flight at a time; every step gets a
// fresh deadline.
struct StepDriver {
  webview_shell::App app;
  WebKitWebView* view = nullptr;
  StepRun* run = nullptr;
  std::vector<Step> steps;
  size_t at = 0;
  gint64 deadline = 0;
  int step_ms = 60000;
  bool busy = false;

  void arm() {
    const int ms = at < steps.size() && steps[at].within_ms > 0 ? steps[at].within_ms : step_ms;
    deadline = g_get_monotonic_time() + ms * 1000LL;
  }
  static gboolean tick(gpointer p) {
    auto* d = static_cast<StepDriver*>(p);
    if (d->at == d->steps.size()) {
      d->app.exit(0);
      return G_SOURCE_REMOVE;
    }
    if (d->busy) return G_SOURCE_CONTINUE;
    if (g_get_monotonic_time() > d->deadline) {
      d->run->failure = "timed out waiting for: " + d->steps[d->at].name;
      d->app.exit(1);
      return G_SOURCE_REMOVE;
    }
    if (d->steps[d->at].ready && !d->steps[d->at].ready()) return G_SOURCE_CONTINUE;
    d->busy = true;
    const std::string js = std::string(kPageHelpers) + "(() => { try { return Boolean(" + d->steps[d->at].until +
                           "); } catch (e) { return false; } })()";
    evaluate(d->view, js, [d](std::string r) {
      if (std::string_view(r) != std::string_view("true")) {
        d->busy = false;
        return;
      }
      auto next = [d] {
        d->at++;
        d->arm();
        d->busy = false;
      };
      if (d->steps[d->at].then) {
        d->steps[d->at].then(d->view, next);
      } else {
        next();
      }
    });
    return G_SOURCE_CONTINUE;
  }
};

// start_script, when given, runs before the page's own scripts: the page is loaded again
// with it in place, so it sees the page from its first moment.
inline void run_steps(StepRun& run, std::vector<Step> steps, const std::string& start_script = "") {
  auto driver = std::make_shared<StepDriver>();  // outlives the shell and its callbacks
  auto shell = tessra::shell::make_builder().build(tessra::shell::build_shell_context(embedded_web_assets()));
  if (!shell) {
    run.failure = "build: " + shell.error();
    return;
  }
  webview_shell::App app = shell->app();
  driver->app = app;
  driver->run = &run;
  driver->steps = std::move(steps);
  app.run_on_main([app, driver, &run, start_script] {
    webview_shell::Window* w = app.window("main");
    if (!w) {
      run.failure = "no window main";
      return app.exit(1);
    }
    driver->view = w->web_view();
    if (!start_script.empty()) {
      WebKitUserScript* script = webkit_user_script_new(start_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(driver->view), script);
      webkit_user_script_unref(script);
      webkit_web_view_reload(driver->view);
    }
    driver->arm();
    g_timeout_add(50, &StepDriver::tick, driver.get());
  });
  run.status = shell->run();
}

// Runs js in the page for its side effects, then next.
inline void page_do(WebKitWebView* view, const std::string& js, std::function<void()> next) {
  evaluate(view, js, [next = std::move(next)](std::string) { next(); });
}

inline std::function<void(WebKitWebView*, std::function<void()>)> act(std::string js) {
  return [js = std::move(js)](WebKitWebView* view, std::function<void()> next) { page_do(view, js, std::move(next)); };
}

// Saves the window's picture under the artifacts, then next; a failed snapshot fails the run.
inline std::function<void(WebKitWebView*, std::function<void()>)> shoot(const std::string& name, StepRun* run) {
  return [name, run](WebKitWebView* view, std::function<void()> next) {
    window_test::snapshot_png(view, artifact(name).string(), [run, next = std::move(next)](std::string failure) {
      if (!failure.empty()) run->failure = failure;
      next();
    });
  };
}

// Answers the native file chooser with one file once its folder has loaded, and notes
// the name of the filter it showed ("" for none). With vanish, the file is removed once
// chosen, before the answer, so that the program's copy of it fails.
struct PickAnswerer {
  std::string path;
  bool vanish = false;
  std::string filter;
  bool answered = false;
  GtkWidget* chooser = nullptr;
  int polls = 0;
  guint source = 0;
  explicit PickAnswerer(std::string p, bool gone = false) : path(std::move(p)), vanish(gone) {
    source = g_timeout_add(20, +[](gpointer self) -> gboolean {
      static_cast<PickAnswerer*>(self)->poll();
      return G_SOURCE_CONTINUE;
    }, this);
  }
  ~PickAnswerer() { g_source_remove(source); }
  void poll() {
    if (chooser) {
      GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(chooser));
      const guint n = g_slist_length(files);
      g_slist_free_full(files, g_free);
      if (n == 1) {
        GtkFileFilter* f = gtk_file_chooser_get_filter(GTK_FILE_CHOOSER(chooser));
        const char* name = f ? gtk_file_filter_get_name(f) : nullptr;
        filter = name ? name : "";
        if (vanish) {
          std::error_code ec;
          fs::remove(path, ec);
        }
        gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
        chooser = nullptr;
        answered = true;
      } else if (polls++ % 10 == 0) {
        gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(chooser), path.c_str());
      }
      return;
    }
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l; l = l->next) {
      GtkWidget* w = GTK_WIDGET(l->data);
      if (gtk_widget_get_visible(w) && GTK_IS_FILE_CHOOSER_DIALOG(w)) chooser = w;
    }
    g_list_free(tops);
  }
  PickAnswerer(const PickAnswerer&) = delete;
  PickAnswerer& operator=(const PickAnswerer&) = delete;
};

// JS text of a C++ string, quoted.
inline std::string js_text(const std::string& s) { return nlohmann::json(s).dump(); }

// A step that clicks the element of `selector` once `until` holds.
inline Step click(const std::string& name, const std::string& until, const std::string& selector) {
  return {name, until, act("__click(" + js_text(selector) + "); 0")};
}

// Page code that types text into the input or text area of a test id.
inline std::string type_into(const std::string& testid, const std::string& text) {
  return "__type('[data-testid=" + testid + "]', " + js_text(text) + ")";
}

// A page expression: the page's text includes `text`.
inline std::string shows(const std::string& text) { return "document.body.textContent.includes(" + js_text(text) + ")"; }

// From the timeline: a new discussion named `name` is created, opened, and its
// members panel shown with the invite picker's button.
inline std::vector<Step> new_discussion_up_to_its_members_panel(const std::string& name) {
  return {
      click("the create button", "__q('[data-action=\"discussion.create\"]')", "[data-action=\"discussion.create\"]"),
      {"the form", "__q('[data-testid=discussion-composer]')", act(type_into("discussion-name-input", name))},
      click("submit", "!__q('[data-testid=discussion-submit-button]').disabled", "[data-testid=discussion-submit-button]"),
      click("the card", "!__q('[data-testid=modal]') && __q('[data-testid^=discussion-card-] .timeline-entry-content')",
            "[data-testid^=discussion-card-] .timeline-entry-content"),
      click("the chat", "__q('[data-testid=discussion-message-input]')", "[data-action=\"discussion.menu\"]"),
      click("the menu", "__q('[data-testid=discussion-members]')", "[data-testid=discussion-members]"),
      click("the members panel", "__q('[data-testid=members-panel-invite]')", "[data-testid=members-panel-invite]"),
  };
}

// Reads the value of js (text) into *out, then next.
inline std::function<void(WebKitWebView*, std::function<void()>)> read_into(const std::string& js, std::string* out) {
  return [js, out](WebKitWebView* view, std::function<void()> next) {
    evaluate(view, js, [out, next = std::move(next)](std::string s) {
      *out = std::move(s);
      next();
    });
  };
}

}  // namespace tessra_window_test
