#include "quor-core/nearby/nearby.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "quor-core/base/core.h"
#include "quor-core/link/host.h"

void quor_nearby_listen(quor_core* core) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) quor_fatal("udp socket");
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  quor_host_set_nonblocking(fd);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(QUOR_NEARBY_PORT);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) quor_fatal("local discovery bind()");
  core->nearby_fd = fd;
}

int quor_nearby_fd(quor_core* core) { return core->nearby_fd; }

void quor_nearby_read(quor_core* core) {
  uint8_t buf[1024];
  sockaddr_in from{};
  socklen_t flen = sizeof from;
  ssize_t n = recvfrom(core->nearby_fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
  if (n < 0) {
    // An ICMP error or a signal surfaces here; it says nothing about the socket.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) perror("recvfrom()");
    return;
  }
  if (n < 1) return;
  uint8_t ip[4];
  memcpy(ip, &from.sin_addr.s_addr, 4);
  quor_nearby_receive(core, ip, ntohs(from.sin_port), buf, static_cast<size_t>(n));
}

void quor_nearby_receive(quor_core*, const uint8_t*, uint16_t, const uint8_t*, size_t) {}
