// The ports tests hand their cores: test processes run side by side, and a port one of
// them holds for a core that is not up yet (or is down between restarts) must not be
// handed to another.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <vector>

#include "quor-core/testing/quor_test_client.h"

namespace {

constexpr int kPicks = 1000;

bool write_all(int fd, const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n) {
    ssize_t w = write(fd, c, n);
    if (w <= 0) return false;
    c += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool read_all(int fd, void* p, size_t n) {
  char* c = static_cast<char*>(p);
  while (n) {
    ssize_t r = read(fd, c, n);
    if (r <= 0) return false;
    c += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

// None of the ports is bound by anyone, so only the claim keeps the two apart: a
// thousand random picks each from some twenty thousand ports would otherwise share
// about forty.
TEST(FreeTcpPort, APortHeldByAnotherLiveTestProcessIsNeverHandedOut) {
  unsigned low = 32768;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low;
  if (low <= 12000) GTEST_SKIP() << "no room below the kernel's own port range";
  int ports_pipe[2], hold_pipe[2];
  ASSERT_EQ(pipe(ports_pipe), 0);
  ASSERT_EQ(pipe(hold_pipe), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ports_pipe[0]);
    close(hold_pipe[1]);
    std::vector<uint16_t> mine(kPicks);
    for (auto& p : mine) p = quor_test::free_tcp_port();
    const bool sent = write_all(ports_pipe[1], mine.data(), mine.size() * sizeof mine[0]);
    char c;
    (void)!read(hold_pipe[0], &c, 1);  // keeps its ports until the parent is done
    _exit(sent ? 0 : 1);
  }
  close(ports_pipe[1]);
  close(hold_pipe[0]);
  std::vector<uint16_t> theirs(kPicks);
  const bool got = read_all(ports_pipe[0], theirs.data(), theirs.size() * sizeof theirs[0]);

  std::set<uint16_t> seen(theirs.begin(), theirs.end());
  size_t shared = 0;
  std::set<uint16_t> mine;
  for (int i = 0; i < kPicks && got; i++) {
    const uint16_t p = quor_test::free_tcp_port();
    shared += seen.count(p);
    mine.insert(p);
  }
  close(hold_pipe[1]);
  close(ports_pipe[0]);
  int status = 0;
  waitpid(child, &status, 0);

  ASSERT_TRUE(got);
  EXPECT_EQ(seen.size(), static_cast<size_t>(kPicks)) << "the other process was handed a port twice";
  EXPECT_EQ(mine.size(), static_cast<size_t>(kPicks)) << "this process was handed a port twice";
  EXPECT_EQ(shared, 0u);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
