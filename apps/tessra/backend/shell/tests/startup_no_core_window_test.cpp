// No core answers the window: the splash says "Connecting…" for its first 5 s, then that
// Quor isn't running, whether no core was ever started or one stopped and left its socket.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quor-core/testing/quor_test_client.h"
#include "startup_watch.h"
#include "window_test_support.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace tessra_window_test;

namespace {

// core_was_there: a core was started and stopped, leaving its socket file behind.
void expect_no_core_hint(bool core_was_there) {
  TempHome home("tessra-startup");
  std::string sock = (home.dir / "core.sock").string();
  if (core_was_there) {
    Core core = start_core(home);
    ASSERT_TRUE(core.proc->wait_output("App transport: unix:", kStartupDeadlineMs)) << core.proc->output();
    core.proc->kill_now(9);
    core.proc->wait_exit(kStartupDeadlineMs);
    ASSERT_TRUE(fs::exists(sock));
  }
  setenv("QUOR_SOCKET", sock.c_str(), 1);
  StderrCapture err(home.dir / "stderr.log");
  json seen = json::array();
  StepRun run;
  const std::string png = std::string("tessra_splash_no_core_") + (core_was_there ? "stopped" : "absent") + ".png";
  run_steps(run,
            {
                {"the no-core hint", shows_title(kNoCoreTitle), shoot(png, &run)},
                {"the record", "true", read_seen(&seen)},
            },
            kWatcher);
  const std::string log = err.text();
  ASSERT_EQ(run.failure, "") << seen.dump() << "\n" << log;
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
  EXPECT_GT(fs::file_size(artifact(png)), 0u);
}

TEST(TessraStartup, QuorIsntRunningAfterFiveSecondsWhenNoCoreWasStarted) { expect_no_core_hint(false); }

TEST(TessraStartup, QuorIsntRunningAfterFiveSecondsWhenTheCoreHasStopped) { expect_no_core_hint(true); }

}  // namespace
