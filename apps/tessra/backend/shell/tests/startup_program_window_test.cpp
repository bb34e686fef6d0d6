// The real program beside a real core: the page's console reaches the program's standard
// error as "[webui:log] …" lines, and the grant the run script makes reaches the window.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "quor-core/testing/quor_test_client.h"
#include "startup_watch.h"
#include "window_test_support.h"

namespace fs = std::filesystem;
using namespace tessra_window_test;

namespace {

TEST(TessraStartup, ProgramMirrorsThePageConsoleAndTakesTheGrant) {
  TempHome home("tessra-startup");
  Core core = start_core(home);
  ASSERT_TRUE(core.proc->wait_output("App transport: unix:", kStartupDeadlineMs)) << core.proc->output();
  setenv("QUOR_SOCKET", core.sock.c_str(), 1);
  const fs::path app_dir = home.dir / "app";
  fs::create_directories(app_dir);
  quor_test::CoreProcess app(TESSRA_BIN, app_dir.string(), {});
  ASSERT_TRUE(app.wait_output("[webui:log] identity.list result: []", kStartupDeadlineMs)) << app.output();
  quor_test::CoreProcess admin(TESSRA_ADMIN_BIN, home.dir.string(), {"--socket", core.sock, "--name", "Ada", "--wait", "60"});
  EXPECT_EQ(admin.wait_exit(kStartupDeadlineMs + 5000), 0) << admin.output();
  // The identity signal makes the page read its identities again, now with the new one.
  EXPECT_TRUE(app.wait_output("\"Ada\"", kStartupDeadlineMs)) << app.output();
  EXPECT_TRUE(app.running()) << app.output();
  app.kill_now(15);
}

}  // namespace
