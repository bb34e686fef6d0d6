#include "quor-app-base/services.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "quor-core/testing/quor_test_client.h"

namespace appbase {
namespace {

// Each test runs in a process of its own, so the environment may change.
void set_env(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

TEST(CoreSocketPath, FromTheEnvironment) {
  struct Case {
    std::optional<std::string> quor_socket, home;
    std::string expected;
  };
  const Case cases[] = {
      {"/run/q.sock", "/home/a", "/run/q.sock"},
      {"", "/home/a", ""},
      {std::nullopt, "/home/a", "/home/a/.quor/core.sock"},
      {std::nullopt, "/home/a/", "/home/a/.quor/core.sock"},
      {std::nullopt, "", ".quor/core.sock"},
      {std::nullopt, std::nullopt, "/tmp/quor-core.sock"},
      {std::string("\xff\xfe"), "/h", "/h/.quor/core.sock"},  // not text: as if unset
  };
  for (const auto& c : cases) {
    set_env("QUOR_SOCKET", c.quor_socket);
    set_env("HOME", c.home);
    EXPECT_EQ(core_socket_path(), c.expected) << c.quor_socket.value_or("<unset>") << " " << c.home.value_or("<unset>");
  }
}

TEST(AppStateDir, DataDirectoryJoinedWithTheIdentifier) {
  struct Case {
    std::optional<std::string> xdg, home;
    std::string expected;
  };
  const Case cases[] = {
      {"/data", "/home/a", "/data/app.id"},
      {"relative", "/home/a", "/home/a/.local/share/app.id"},
      {std::nullopt, "/home/b", "/home/b/.local/share/app.id"},
  };
  for (const auto& c : cases) {
    set_env("XDG_DATA_HOME", c.xdg);
    set_env("HOME", c.home);
    EXPECT_EQ(app_state_dir("app.id"), c.expected);
  }
}

TEST(EmbeddedCore, CoreArguments) {
  EXPECT_EQ(build_core_argv("Tessra", std::nullopt),
            (std::vector<std::string>{"Tessra", "-t", "inproc", "-b", "-l"}));
  EXPECT_EQ(build_core_argv("Tessra", std::vector<std::string>{}), std::vector<std::string>{"Tessra"});
  EXPECT_EQ(build_core_argv("X", std::vector<std::string>{"-p", "1"}), (std::vector<std::string>{"X", "-p", "1"}));
}

TEST(EmbeddedCore, DescriptorWaitEndsWithItsTimeOut) {
  // The embedded cores of other tests in this process use pair 0 only.
  auto fd = wait_inproc_fd(3, std::chrono::milliseconds(120));
  ASSERT_FALSE(fd.ok());
  EXPECT_EQ(fd.error(), "core inproc fd 3 never became available");
}

TEST(EmbeddedCore, ACoreThatCannotStartIsReportedAndTheProcessGoesOn) {
  // Its peer port is taken, so the core cannot listen and its start ends.
  int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(taken, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string port = std::to_string(ntohs(a.sin_port));
  std::string dir = quor_test::make_temp_dir("quor-app-base-start-");
  // The core record is one per process and stays spent: the child holds it.
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(10);
    if (!spawn_core_thread({"quor-core", "-t", "inproc", "-b", "-l", "-p", port})) ::_exit(11);
    auto fd = wait_inproc_fd(0, std::chrono::seconds(60));
    if (fd.ok()) ::_exit(12);
    // The time-out would say "never became available".
    ::_exit(fd.error() == "the embedded core stopped before its inproc fd 0 was available (status -7)" ? 0 : 13);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(taken);
  quor_test::remove_temp_dir(dir);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace appbase
