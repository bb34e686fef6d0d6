// The listening-socket helper: a port that cannot be bound is a status.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "quor-core/base/listen.h"
#include "quor-core/base/status.h"

namespace {

uint16_t port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

// The lowest free descriptor number: unchanged when a call leaks none.
int next_fd() {
  int fd = dup(0);
  close(fd);
  return fd;
}

}  // namespace

TEST(ListenTcp, GivesAListeningNonBlockingSocket) {
  int fd = quor_listen_tcp(INADDR_LOOPBACK, 0, "test");
  ASSERT_GE(fd, 0);
  EXPECT_NE(port_of(fd), 0);
  EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(accept(fd, nullptr, nullptr), -1);  // nobody waits, and it does not block
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
  close(fd);
}

TEST(ListenTcp, APortInUseIsAnErrorStatusAndLeaksNoDescriptor) {
  int taken = quor_listen_tcp(INADDR_LOOPBACK, 0, "first");
  ASSERT_GE(taken, 0);
  uint16_t port = port_of(taken);
  int before = next_fd();
  // The same address on INADDR_ANY and on loopback: both fail to bind.
  EXPECT_EQ(quor_listen_tcp(INADDR_LOOPBACK, port, "second"), QUOR_ERR_IO);
  EXPECT_EQ(quor_listen_tcp(INADDR_ANY, port, "third"), QUOR_ERR_IO);
  EXPECT_EQ(next_fd(), before);
  close(taken);
}
