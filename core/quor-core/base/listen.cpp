/*
 * Makes a TCP listening socket in one pass: create, set options, bind, listen. A failing step logs
 * its name and errno text and returns QUOR_ERR_IO, with an opened descriptor closed first.
 */
#include "quor-core/base/listen.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "quor-core/base/core.h"
#include "quor-core/base/platform.h"
#include "quor-core/base/status.h"

int quor_listen_tcp(uint32_t ipv4, uint16_t port, const char* what) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    quor_platform_log("%s: socket(): %s", what, strerror(errno));
    return QUOR_ERR_IO;
  }
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(ipv4);
  a.sin_port = htons(port);
  const char* failed = nullptr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) failed = "bind";
  else if (listen(fd, QUOR_LISTEN_BACKLOG) < 0) failed = "listen";
  // bind and listen share this exit. errno is saved first because close() may overwrite it before
  // strerror reads it.
  if (failed) {
    int e = errno;
    close(fd);
    quor_platform_log("%s: %s() on port %u: %s", what, failed, static_cast<unsigned>(port), strerror(e));
    return QUOR_ERR_IO;
  }
  return fd;
}
