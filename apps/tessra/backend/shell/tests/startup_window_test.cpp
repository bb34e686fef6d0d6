// What the user sees from the start of the tessra window: the splash screen while the
// core is being reached, its hint when no core answers, and the application frame once
// an identity has been granted; and the page's console reaching standard error. The
// window is built exactly as the program builds it, under Xvfb, beside a real quor-core.
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "embedded_web_assets.h"
#include "quor-core/testing/quor_test_client.h"
#include "tessra/backend/shell/app.h"
#include "tessra/backend/shell/shell_config.h"
#include "window_test_support.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace tessra_window_test;

namespace {

// Each step waits this long; a loaded machine makes every step slower, never wrong.
constexpr int kDeadlineMs = 60000;
const char* const kConnecting = "Connecting\u2026";
const char* const kNoCoreTitle = "Quor isn't running";
const char* const kNoCoreHint = "Tessra connects to the Quor app. Start Quor and Tessra will connect automatically.";

fs::path artifact(const std::string& name) {
  const char* dir = std::getenv("ARTIFACTS_DIR");
  fs::path d = dir && *dir ? fs::path(dir) : fs::current_path();
  std::error_code ec;
  fs::create_directories(d, ec);
  return d / name;
}

// Installed before the page's own scripts: records every change of what the page shows
// (the splash title and hint, and whether the navigation is there) with the page's clock,
// so a state that lasts only a few milliseconds is still seen.
const char* const kWatcher = R"JS(
(() => {
  window.__seen = [];
  let last = '';
  const look = () => {
    const title = document.querySelector('.splash-title');
    const hint = document.querySelector('.splash-hint');
    const nav = document.getElementById('nav');
    const now = {
      title: title ? title.textContent : null,
      hint: hint ? hint.textContent : null,
      nav: nav ? Array.from(nav.querySelectorAll('.nav-label')).map((e) => e.textContent) : null,
    };
    const key = JSON.stringify(now);
    if (key !== last) {
      last = key;
      now.t = Math.round(performance.now());
      window.__seen.push(now);
    }
  };
  new MutationObserver(look).observe(document, { childList: true, subtree: true, characterData: true });
})();
)JS";

// Drives one window run: steps run in order on the main loop, each waiting (polling the
// page's record) until its condition on the record holds, then doing its action.
struct Step {
  std::string name;
  std::function<bool(const json& seen)> until;
  std::function<void(WebKitWebView*, std::function<void()> next)> then;  // null: go on
};

struct WindowRun {
  json seen = json::array();
  std::string failure;
  int status = -1;
};

void snapshot(WebKitWebView* view, const fs::path& png, WindowRun* run, std::function<void()> next) {
  window_test::snapshot_png(view, png.string(), [run, next = std::move(next)](std::string failure) {
    if (!failure.empty()) run->failure = failure;
    next();
  });
}

// One polling source for the whole run; a step's action runs with polling held, and its
// next() moves to the following step with a fresh deadline.
struct Driver {
  webview_shell::App app;
  WebKitWebView* view = nullptr;
  WindowRun* run = nullptr;
  std::vector<Step> steps;
  size_t at = 0;
  gint64 deadline = 0;
  bool busy = false;  // a page read or a step's action is under way

  void start() {
    deadline = g_get_monotonic_time() + kDeadlineMs * 1000LL;
    g_timeout_add(25, &Driver::tick, this);
  }
  void next() {
    at++;
    deadline = g_get_monotonic_time() + kDeadlineMs * 1000LL;
    busy = false;
  }
  static gboolean tick(gpointer p) {
    auto* d = static_cast<Driver*>(p);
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
    d->busy = true;
    evaluate(d->view, "JSON.stringify(window.__seen || [])", [d](std::string s) {
      json seen = json::parse(s, nullptr, false);
      if (seen.is_array()) d->run->seen = seen;
      Step& step = d->steps[d->at];
      if (!seen.is_array() || !step.until(seen)) {
        d->busy = false;
        return;
      }
      if (step.then) {
        step.then(d->view, [d] { d->next(); });
      } else {
        d->next();
      }
    });
    return G_SOURCE_CONTINUE;
  }
};

// Builds the shell as the program does, reloads the page with the watcher in place, and
// runs the steps.
void run_window(WindowRun& run, std::vector<Step> steps) {
  auto driver = std::make_shared<Driver>();  // outlives the shell and its callbacks
  auto shell = tessra::shell::make_builder().build(tessra::shell::build_shell_context(embedded_web_assets()));
  if (!shell) {
    run.failure = "build: " + shell.error();
    return;
  }
  webview_shell::App app = shell->app();
  driver->app = app;
  driver->run = &run;
  driver->steps = std::move(steps);
  app.run_on_main([app, driver, &run] {
    webview_shell::Window* w = app.window("main");
    if (!w) {
      run.failure = "no window main";
      return app.exit(1);
    }
    WebKitWebView* view = w->web_view();
    driver->view = view;
    WebKitUserScript* script = webkit_user_script_new(
        kWatcher, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), script);
    webkit_user_script_unref(script);
    webkit_web_view_reload(view);
    driver->start();
  });
  run.status = shell->run();
}

}  // namespace

namespace {

bool shows_title(const json& seen, const std::string& title) {
  return !seen.empty() && seen.back()["title"] == title;
}
bool shows_nav(const json& seen) { return !seen.empty() && seen.back()["nav"].is_array(); }

// The first entry whose title is the given one, or null.
const json* first_with_title(const json& seen, const std::string& title) {
  for (const auto& e : seen) {
    if (e["title"] == title) return &e;
  }
  return nullptr;
}

TEST(TessraStartup, ConnectingThenTheFrameOnceAnIdentityIsGranted) {
  TempHome home("tessra-startup");
  Core core = start_core(home);
  ASSERT_TRUE(core.proc->wait_output("App transport: unix:", kDeadlineMs)) << core.proc->output();
  setenv("QUOR_SOCKET", core.sock.c_str(), 1);
  StderrCapture err(home.dir / "stderr.log");

  std::unique_ptr<quor_test::CoreProcess> admin;
  size_t seen_before_grant = 0;
  WindowRun run;
  run_window(run, {
      {"the splash asking for an identity",
       [](const json& s) { return shows_title(s, "Waiting for identity"); },
       [&](WebKitWebView* view, std::function<void()> next) {
         // The page's console goes through the mirror to standard error.
         evaluate(view, "console.log('startup-probe', 42, {a: [1]}); 'ok'", [](std::string) {});
         snapshot(view, artifact("tessra_splash.png"), &run, next);
       }},
      {"the mirrored console line", [&](const json&) { return err.text().find("startup-probe") != std::string::npos; },
       [&](WebKitWebView*, std::function<void()> next) {
         seen_before_grant = run.seen.size();
         // Grants as the run script does; it waits until the window has registered.
         admin = std::make_unique<quor_test::CoreProcess>(
             TESSRA_ADMIN_BIN, home.dir.string(), std::vector<std::string>{"--socket", core.sock, "--name", "Ada", "--wait", "60"});
         next();
       }},
      {"the application frame", [](const json& s) { return shows_nav(s); },
       [&](WebKitWebView* view, std::function<void()> next) { snapshot(view, artifact("tessra_frame.png"), &run, next); }},
  });
  const std::string log = err.text();
  ASSERT_EQ(run.failure, "") << run.seen.dump() << "\n" << log << (admin ? admin->output() : "");
  EXPECT_EQ(run.status, 0);
  const json& seen = run.seen;

  // "Connecting…" is the first thing shown, before anything else is known.
  ASSERT_FALSE(seen.empty());
  const json* first = nullptr;
  for (const auto& e : seen) {
    if (!e["title"].is_null() || e["nav"].is_array()) {
      first = &e;
      break;
    }
  }
  ASSERT_NE(first, nullptr) << seen.dump();
  EXPECT_EQ((*first)["title"], kConnecting) << seen.dump();
  EXPECT_TRUE((*first)["hint"].is_null()) << seen.dump();
  EXPECT_TRUE((*first)["nav"].is_null()) << seen.dump();

  // With a core that answers, its hint never shows, and the frame waits for the grant.
  EXPECT_EQ(first_with_title(seen, kNoCoreTitle), nullptr) << seen.dump();
  for (size_t i = 0; i < seen_before_grant && i < seen.size(); i++) {
    EXPECT_TRUE(seen[i]["nav"].is_null()) << "frame before the grant: " << seen.dump();
  }
  const json* waiting = first_with_title(seen, "Waiting for identity");
  ASSERT_NE(waiting, nullptr);
  EXPECT_EQ((*waiting)["hint"], "Grant an identity to Tessra in the Quor app.");

  // The frame replaces the splash and offers every screen.
  const json& last = seen.back();
  EXPECT_TRUE(last["title"].is_null()) << last;
  EXPECT_EQ(last["nav"], json({"Browse", "Channels", "Music", "Albums", "Presentations", "People", "Dashboard", "Settings"}))
      << last;

  ASSERT_TRUE(admin);
  EXPECT_EQ(admin->wait_exit(kDeadlineMs), 0) << admin->output();
  EXPECT_NE(log.find("[webui:log] startup-probe 42 {\"a\":[1]}\n"), std::string::npos) << log;
  // The page's own start logs through the mirror as well.
  EXPECT_NE(log.find("[webui:log] identity.list result:"), std::string::npos) << log;
  EXPECT_GT(fs::file_size(artifact("tessra_splash.png")), 0u);
  EXPECT_GT(fs::file_size(artifact("tessra_frame.png")), 0u);
}

// No core answers: the title stays "Connecting…" for the first 5 s, then says so.
// core_was_there: a core was started and stopped, leaving its socket file behind.
void expect_no_core_hint(bool core_was_there) {
  TempHome home("tessra-startup");
  std::string sock = (home.dir / "core.sock").string();
  if (core_was_there) {
    Core core = start_core(home);
    ASSERT_TRUE(core.proc->wait_output("App transport: unix:", kDeadlineMs)) << core.proc->output();
    core.proc->kill_now(9);
    core.proc->wait_exit(kDeadlineMs);
    ASSERT_TRUE(fs::exists(sock));
  }
  setenv("QUOR_SOCKET", sock.c_str(), 1);
  StderrCapture err(home.dir / "stderr.log");
  WindowRun run;
  const fs::path png = artifact(std::string("tessra_splash_no_core_") + (core_was_there ? "stopped" : "absent") + ".png");
  run_window(run, {
      {"the no-core hint", [](const json& s) { return shows_title(s, kNoCoreTitle); },
       [&](WebKitWebView* view, std::function<void()> next) { snapshot(view, png, &run, next); }},
  });
  const std::string log = err.text();
  ASSERT_EQ(run.failure, "") << run.seen.dump() << "\n" << log;
  const json& seen = run.seen;
  const json* connecting = first_with_title(seen, kConnecting);
  const json* no_core = first_with_title(seen, kNoCoreTitle);
  ASSERT_NE(connecting, nullptr) << seen.dump();
  ASSERT_NE(no_core, nullptr) << seen.dump();
  EXPECT_EQ((*no_core)["hint"], kNoCoreHint);
  EXPECT_TRUE((*no_core)["nav"].is_null());
  // The hint waits for its delay, counted from when the splash came up (a lower bound
  // only: a loaded machine may show it later, never sooner).
  const int64_t waited = (*no_core)["t"].get<int64_t>() - (*connecting)["t"].get<int64_t>();
  EXPECT_GE(waited, 4900) << seen.dump();
  for (const auto& e : seen) {
    if (&e == no_core) break;
    EXPECT_TRUE(e["title"].is_null() || e["title"] == kConnecting) << seen.dump();
  }
  // A failed identity request is logged by the page and mirrored.
  EXPECT_NE(log.find("[webui:log] identity.list result:"), std::string::npos) << log;
  EXPECT_GT(fs::file_size(png), 0u);
}

TEST(TessraStartup, QuorIsntRunningAfterFiveSecondsWhenNoCoreWasStarted) { expect_no_core_hint(false); }

TEST(TessraStartup, QuorIsntRunningAfterFiveSecondsWhenTheCoreHasStopped) { expect_no_core_hint(true); }

// The real program beside a real core: the page's console reaches the program's standard
// error as "[webui:log] …" lines, and the grant the run script makes reaches the window.
TEST(TessraStartup, ProgramMirrorsThePageConsoleAndTakesTheGrant) {
  TempHome home("tessra-startup");
  Core core = start_core(home);
  ASSERT_TRUE(core.proc->wait_output("App transport: unix:", kDeadlineMs)) << core.proc->output();
  setenv("QUOR_SOCKET", core.sock.c_str(), 1);
  const fs::path app_dir = home.dir / "app";
  fs::create_directories(app_dir);
  quor_test::CoreProcess app(TESSRA_BIN, app_dir.string(), {});
  ASSERT_TRUE(app.wait_output("[webui:log] identity.list result: []", kDeadlineMs)) << app.output();
  quor_test::CoreProcess admin(TESSRA_ADMIN_BIN, home.dir.string(), {"--socket", core.sock, "--name", "Ada", "--wait", "60"});
  EXPECT_EQ(admin.wait_exit(kDeadlineMs + 5000), 0) << admin.output();
  // The identity signal makes the page read its identities again, now with the new one.
  EXPECT_TRUE(app.wait_output("\"Ada\"", kDeadlineMs)) << app.output();
  EXPECT_TRUE(app.running()) << app.output();
  app.kill_now(15);
}

}  // namespace
