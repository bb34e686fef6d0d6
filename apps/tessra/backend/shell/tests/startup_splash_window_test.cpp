// The splash screen while the core is being reached and an identity awaited, then the
// application frame once an identity has been granted; the page's console reaches
// standard error on the way. The window is built exactly as the program builds it,
// under Xvfb, beside a real quor-core.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quor-core/testing/quor_test_client.h"
#include "startup_watch.h"
#include "window_test_support.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace tessra_window_test;

namespace {

TEST(TessraStartup, ConnectingThenTheFrameOnceAnIdentityIsGranted) {
  TempHome home("tessra-startup");
  Core core = start_core(home);
  ASSERT_TRUE(core.proc->wait_output("App transport: unix:", kStartupDeadlineMs)) << core.proc->output();
  setenv("QUOR_SOCKET", core.sock.c_str(), 1);
  StderrCapture err(home.dir / "stderr.log");

  std::unique_ptr<quor_test::CoreProcess> admin;
  json before_grant = json::array(), seen = json::array();
  StepRun run;
  run_steps(run,
            {
                // The page's console goes through the mirror to standard error.
                {"the splash asking for an identity", shows_title("Waiting for identity"),
                 [&](WebKitWebView* view, std::function<void()> next) {
                   page_do(view, "console.log('startup-probe', 42, {a: [1]}); 'ok'",
                           [&, view, next] { shoot("tessra_splash.png", &run)(view, next); });
                 }},
                {"the mirrored console line", "true",
                 [&](WebKitWebView* view, std::function<void()> next) {
                   read_seen(&before_grant)(view, [&, next] {
                     // Grants as the run script does; it waits until the window has registered.
                     admin = std::make_unique<quor_test::CoreProcess>(
                         TESSRA_ADMIN_BIN, home.dir.string(),
                         std::vector<std::string>{"--socket", core.sock, "--name", "Ada", "--wait", "60"});
                     next();
                   });
                 },
                 [&] { return err.text().find("startup-probe") != std::string::npos; }},
                {"the application frame", shows_nav(), shoot("tessra_frame.png", &run)},
                {"the record", "true", read_seen(&seen)},
            },
            kWatcher);
  const std::string log = err.text();
  ASSERT_EQ(run.failure, "") << seen.dump() << "\n" << log << (admin ? admin->output() : "");
  EXPECT_EQ(run.status, 0);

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
  for (const auto& e : before_grant) EXPECT_TRUE(e["nav"].is_null()) << "frame before the grant: " << seen.dump();
  const json* waiting = first_with_title(seen, "Waiting for identity");
  ASSERT_NE(waiting, nullptr);
  EXPECT_EQ((*waiting)["hint"], "Grant an identity to Tessra in the Quor app.");

  // The frame replaces the splash and offers every screen.
  const json& last = seen.back();
  EXPECT_TRUE(last["title"].is_null()) << last;
  EXPECT_EQ(last["nav"], json({"Browse", "Channels", "Music", "Albums", "Presentations", "People", "Dashboard", "Settings"}))
      << last;

  ASSERT_TRUE(admin);
  EXPECT_EQ(admin->wait_exit(kStartupDeadlineMs), 0) << admin->output();
  EXPECT_NE(log.find("[webui:log] startup-probe 42 {\"a\":[1]}\n"), std::string::npos) << log;
  // The page's own start logs through the mirror as well.
  EXPECT_NE(log.find("[webui:log] identity.list result:"), std::string::npos) << log;
  EXPECT_GT(fs::file_size(artifact("tessra_splash.png")), 0u);
  EXPECT_GT(fs::file_size(artifact("tessra_frame.png")), 0u);
}

// A core whose identity file does not load: the window says so from its start,
// over the splash, naming the file and the name the core kept it under.
TEST(TessraStartup, TheSplashTellsOfAnIdentityFileTheCoreSetAside) {
  TempHome home("tessra-startup-kept");
  fs::create_directories(home.dir / "core");
  std::ofstream(home.dir / "core" / "quor_identity_db.cbor", std::ios::binary) << "not an identity file";
  Core core = start_core(home);
  ASSERT_TRUE(core.proc->wait_output("App transport: unix:", kStartupDeadlineMs)) << core.proc->output();
  setenv("QUOR_SOCKET", core.sock.c_str(), 1);
  StderrCapture err(home.dir / "stderr.log");

  std::string notice;
  StepRun run;
  run_steps(run,
            {
                {"the notice over the splash",
                 "(() => { const n = document.querySelector('[data-testid=\"state-notice\"]');"
                 " return !!n && !!document.querySelector('.splash-title') &&"
                 " n.textContent.includes('quor_identity_db.cbor.bad-'); })()",
                 [&](WebKitWebView* view, std::function<void()> next) {
                   evaluate(view, "document.querySelector('[data-testid=\"state-notice\"]').textContent",
                            [&, view, next](std::string text) {
                              notice = text;
                              shoot("tessra_state_notice.png", &run)(view, next);
                            });
                 }},
            },
            kWatcher);
  ASSERT_EQ(run.failure, "") << err.text() << core.proc->output();
  const auto copies = quor_test::set_aside_copies((home.dir / "core").string(), "quor_identity_db.cbor");
  ASSERT_EQ(copies.size(), 1u) << core.proc->output();
  EXPECT_NE(notice.find(fs::path(copies[0]).filename().string()), std::string::npos) << notice;
  EXPECT_NE(notice.find("private key"), std::string::npos) << notice;
}

}  // namespace
