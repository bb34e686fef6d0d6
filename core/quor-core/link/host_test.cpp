// The local IPv4 address as the local-discovery broadcast advertises it,
// checked in network namespaces of their own.
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "quor-core/base/core.h"
#include "quor-core/link/host.h"

// Each case runs in a forked child, because unshare moves the calling process into the new
// namespace and the test runner must stay in its own. The child answers by exit code: 0 for a
// match, 1 for a mismatch, 77 when the setup could not be made, which skips the test.
TEST(HostLocalAddress, FollowsTheDefaultRouteWithoutFallingBack) {
  struct Case {
    const char* setup;
    const char* expected;
  } cases[] = {
      {"true", ""},  // loopback only
      {"ip addr add 10.9.8.7/24 dev v0 && ip addr add 10.1.1.1/24 dev v1 && ip route add default dev v0", "10.9.8.7"},
      {"ip addr add 10.9.8.7/24 dev v0 && ip addr add 10.1.1.1/24 dev v1 && ip route add default dev v1", "10.1.1.1"},
      {"ip addr add 10.9.8.7/24 dev v0", "10.9.8.7"},                                // no default route
      {"ip addr add 10.9.8.7/24 dev v0 && ip route add default dev v1", ""},         // no address on it
  };
  for (const auto& c : cases) {
    pid_t pid = fork();
    if (pid == 0) {
      if (unshare(CLONE_NEWNET) != 0) _exit(77);
      std::string cmd = std::string("{ ip link set lo up && ip link add v0 type veth peer name v1 && ip link set v0 up && "
                                    "ip link set v1 up && ") + c.setup + "; } >/dev/null 2>&1";
      // The "true" case does not run the command at all: a fresh namespace already holds nothing
      // but loopback.
      if (strcmp(c.setup, "true") != 0 && system(cmd.c_str()) != 0) _exit(77);
      char buf[64];
      // Filled with junk so that an expected "" matches only if the function clears the buffer
      // itself.
      memset(buf, 'x', sizeof buf);
      quor_core core{};
      quor_host_get_local_ip(&core, buf, sizeof buf);
      _exit(strcmp(buf, c.expected) == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no network namespaces here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << c.setup;
  }
}
