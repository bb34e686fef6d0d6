/*
 * Runs a small UDP responder on a thread of its own, which answers Binding requests with the
 * sender's address and port as the socket reports them. quor_stun_server_start binds the socket
 * and fills the service record before it creates the thread, since the thread reads that record at
 * once. quor_stun_server_stop raises the flag and joins the thread before it closes the socket and
 * frees the record, so the loop cannot use either afterwards.
 */
#include "quor-core/ice/stun_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <new>

#include "quor-core/base/platform.h"
#include "quor-core/ice/stun.h"

struct quor_stun_service {
  int fd;
  uint16_t port;
  pthread_t thread;
  std::atomic<bool> stop;
};

namespace {

void answer(int fd, const uint8_t* d, size_t len, const sockaddr_in& from) {
  quor_stun_message m;
  if (quor_stun_parse(d, len, &m) != 0 || m.type != QUOR_STUN_BINDING_REQUEST) return;
  uint8_t buf[QUOR_STUN_MAX];
  quor_stun_writer w;
  quor_stun_begin(&w, buf, QUOR_STUN_BINDING_SUCCESS, m.txid);
  quor_stun_add_xor_address(&w, {ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)});
  // A null key means no integrity attribute; the answer carries the address and a fingerprint.
  size_t n = quor_stun_finish(&w, nullptr);
  if (n) sendto(fd, buf, n, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&from), sizeof from);
}

void* serve(void* arg) {
  auto* s = static_cast<quor_stun_service*>(arg);
  uint8_t buf[2048];
  while (!s->stop.load()) {
    pollfd p{s->fd, POLLIN, 0};
    // The 200 ms limit lets an idle thread look at the stop flag again, so a stop waits about that
    // long at most for poll.
    if (poll(&p, 1, 200) <= 0) continue;
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t n = recvfrom(s->fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n > 0 && from.sin_family == AF_INET) answer(s->fd, buf, static_cast<size_t>(n), from);
  }
  return nullptr;
}

}  // namespace

quor_stun_service* quor_stun_server_start(uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  sa.sin_port = htons(port);
  socklen_t sl = sizeof sa;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &sl) != 0) {
    close(fd);
    return nullptr;
  }
  auto* s = new (std::nothrow) quor_stun_service;
  if (!s) {
    close(fd);
    return nullptr;
  }
  s->fd = fd;
  // Read back through getsockname, because with port 0 the kernel picks the number during bind.
  s->port = ntohs(sa.sin_port);
  s->stop = false;
  if (pthread_create(&s->thread, nullptr, serve, s) != 0) {
    close(fd);
    delete s;
    return nullptr;
  }
  return s;
}

uint16_t quor_stun_server_port_of(const quor_stun_service* s) { return s ? s->port : 0; }

void quor_stun_server_stop(quor_stun_service* s) {
  if (!s) return;
  s->stop = true;
  pthread_join(s->thread, nullptr);
  close(s->fd);
  delete s;
}
