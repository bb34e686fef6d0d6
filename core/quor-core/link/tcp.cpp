/*
 * Carries links over non-blocking IPv4 TCP sockets for a select-style loop. A socket is dialled or
 * accepted here and its descriptor is put in a heap cell that the connection owns through
 * send_ctx. In a turn of the loop quor_core_loop_fill marks the descriptors to wait for, and
 * quor_core_loop_serve then reads into the link's ring, completes dials and flushes pending
 * output. Closing goes through close_transport, which closes the descriptor and frees the cell.
 */
#include "quor-core/link/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "quor-core/base/core.h"
#include "quor-core/base/platform.h"
#include "quor-core/link/host.h"
#include "quor-core/link/link.h"

namespace {

constexpr size_t kReadChunk = 1u << 20;
uint8_t* read_buffer;  // one per process: the loop reads one socket at a time

unsigned stale_fd_count, closed_fd_count;

// Thins out repeated log lines: counts 1 to 5 pass, then 100, 200 and so on.
bool rate_ok(unsigned n) { return n <= 5 || n % 100 == 0; }

// On success the cell is what later closes fd. On null the descriptor still belongs to the caller,
// who has to close it.
int* new_socket_cell(int fd) {
  auto* cell = static_cast<int*>(quor_platform_malloc(sizeof(int)));
  if (cell) *cell = fd;
  return cell;
}

void set_nodelay(int fd) {
  // Small frames go out at once instead of waiting to be joined with later ones. The result is
  // ignored because the link works without it, just with more delay.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

void quor_tcp_close_socket(quor_connection* c) {
  if (c->relay_cell) {
    if (*c->relay_cell >= 0) close(*c->relay_cell);
    quor_platform_free(c->relay_cell);
    c->relay_cell = nullptr;
  }
  // send_ctx is a descriptor cell only when quor_host_fd_send is the send function. With another
  // transport the cast below would read foreign memory as an int.
  if (!c->send_ctx || c->send != quor_host_fd_send) return;
  int* cell = static_cast<int*>(c->send_ctx);
  if (*cell >= 0) close(*cell);
  quor_platform_free(cell);
  c->send_ctx = nullptr;
}

int quor_connection_fd(const quor_connection* c) {
  if (c->send_ctx && c->send == quor_host_fd_send) return *static_cast<int*>(c->send_ctx);
  return c->relay_cell ? *c->relay_cell : -1;
}

int quor_host_fd_send(quor_connection* c, const uint8_t* data, size_t len) {
  // Older bytes are still waiting in out_buf, and new ones must not overtake them. The 0 tells the
  // caller that nothing was taken.
  if (c->out_pending) return 0;
  int fd = quor_connection_fd(c);
  if (fd < 0) return -1;
  size_t done = 0;
  while (done < len) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error; without it SIGPIPE would by
    // default end the process.
    ssize_t n = send(fd, data + done, len - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A full socket buffer leaves the rest to the loop, which writes it when
    // the descriptor turns writable.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n == 0) break;
    return -1;
  }
  return static_cast<int>(done);
}

// The return value is 0 whatever happens; the outcome shows in c. After a failure c has been
// closed and its slot is free, so the caller has to look at its state before using it.
int quor_host_tcp_connect(quor_core* core, quor_connection* c, const uint8_t ip[4], uint16_t port) {
  c->core = core;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    // Out of descriptors is transient: this attempt ends, the core goes on.
    perror("socket() returns error:");
    quor_host_connection_close(core, c);
    return 0;
  }
  if (quor_host_set_nonblocking(fd) != QUOR_OK) {
    close(fd);
    quor_host_connection_close(core, c);
    return 0;
  }
  set_nodelay(fd);
  int* cell = new_socket_cell(fd);
  if (!cell) {
    close(fd);
    quor_platform_log_line("Malloc fail");
    quor_host_connection_close(core, c);
    return 0;
  }
  // From here on the link owns the descriptor, and closing the link closes it. The failures above
  // had to call close(fd) themselves.
  quor_connection_set_send(core, c, quor_host_fd_send, cell);
  c->close_transport = quor_tcp_close_socket;
  memcpy(c->remote_ip, ip, 4);
  c->remote_port = port;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // The address bytes are already in network order and are copied as they are, while the port is
  // in host order: 443 is 0x01BB and goes out as 01 BB.
  memcpy(&a.sin_addr.s_addr, ip, 4);
  a.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    quor_connection_event(core, c, c->via_relay ? QUOR_CE_RELAY_CONNECTED : QUOR_CE_CONNECTED);
  } else if (errno == EINPROGRESS) {
    // The dial is still under way. quor_core_loop_fill now waits for the socket to turn writable,
    // and quor_core_loop_serve reads the result.
    c->transport_state = QUOR_TS_CONNECTING;
  } else {
    // A refused or unroutable address: free the context now rather than
    // leave it "connecting" until the time-out blocks the next attempts.
    perror("Unhandled connect() errno");
    quor_host_connection_close(core, c);
  }
  return 0;
}

// ---- The loop's side of the peer sockets ---------------------------------

void quor_core_loop_fill(quor_core* core, fd_set* rd, fd_set* wr, int* maxfd, bool read_links) {
  for (int i = 0; core->connections && i < QUOR_POOL_SIZE; i++) {
    quor_connection* c = &core->connections[i];
    if (c->state == QUOR_CONN_FREE || c->state == QUOR_CONN_CLOSING || c->via_utp || (!c->send_ctx && !c->relay_cell)) continue;
    int fd = quor_connection_fd(c);
    if (fd < 0) continue;
    if (fd <= 2) {
      if (rate_ok(++stale_fd_count)) {
        quor_platform_log("connection pool[%d] has stale sockfd=%d (state=%d transport=%d) — skipping", i, fd,
                             static_cast<int>(c->state), static_cast<int>(c->transport_state));
      }
      continue;
    }
    // One closed descriptor in the set would make select fail with EBADF for all links, so it is
    // tested first and left out.
    if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
      if (rate_ok(++closed_fd_count)) {
        quor_platform_log("connection pool[%d] sockfd=%d is closed (state=%d transport=%d) — skipping", i, fd,
                             static_cast<int>(c->state), static_cast<int>(c->transport_state));
      }
      continue;
    }
    // FD_SET on a number this large would write outside the fd_set.
    if (fd >= FD_SETSIZE) continue;
    // A drained link is read regardless: its input is short, and its time runs.
    bool paused = !read_links && c->state == QUOR_CONN_CONNECTED;
    // The silence is this side's own doing while reading is paused, so the ping tick must not
    // count it against the peer.
    if (paused) c->last_input = quor_core_now(core);
    if (c->transport_state == QUOR_TS_CONNECTING) {
      FD_SET(fd, wr);
    } else {
      if (c->out_pending) FD_SET(fd, wr);
      if (!paused) FD_SET(fd, rd);
      // The descriptor is in neither set, so it does not need to raise maxfd.
      if (!c->out_pending && paused) continue;
    }
    if (fd > *maxfd) *maxfd = fd;
  }
}

void quor_core_loop_serve(quor_core* core, fd_set* rd, fd_set* wr) {
  // If this allocation fails, reads are skipped for now and the next call tries again.
  if (!read_buffer) read_buffer = static_cast<uint8_t*>(quor_platform_malloc(kReadChunk));
  for (int i = 0; core->connections && i < QUOR_POOL_SIZE; i++) {
    quor_connection* c = &core->connections[i];
    if (c->state == QUOR_CONN_FREE || c->via_utp) continue;
    int fd = quor_connection_fd(c);
    if (fd < 0 || fd >= FD_SETSIZE) continue;
    const uint32_t id = c->id;
    if (FD_ISSET(fd, rd) && read_buffer) {
      uint32_t room = quor_connection_rb_free(core, c);
      // With a full ring the read would ask for 0 bytes, return 0 and look like the peer's end of
      // stream. The bytes wait in the socket instead.
      if (room > 0) {
        // Limited to the free room, so quor_connection_feed cannot run into its overflow check.
        size_t want = room < kReadChunk ? room : kReadChunk;
        ssize_t n = read(fd, read_buffer, want);
        if (n > 0) {
          quor_connection_feed(core, c, read_buffer, n);
          if (c->state != QUOR_CONN_FREE && c->id == id) quor_core_process_data(core, c);
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          quor_host_connection_close(core, c);
          continue;
        }
      }
      if (c->state == QUOR_CONN_FREE || c->id != id) continue;
    }
    // Processing the input may have given the link another socket or none. The writable mark
    // belongs to the old descriptor and is then ignored.
    if (!FD_ISSET(fd, wr) || quor_connection_fd(c) != fd) continue;
    if (c->transport_state == QUOR_TS_CONNECTING) {
      int err = 0;
      socklen_t elen = sizeof err;
      // A socket also turns writable when its dial has failed; SO_ERROR tells success (0) from
      // failure.
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) < 0) {
        // Not worth the whole core: this one link ends.
        perror("Unexepected getsockopt error");
        quor_host_connection_close(core, c);
        continue;
      }
      if (err != 0) {
        quor_platform_log("quor connection connect() failed: %s", strerror(err));
        quor_platform_log_line("Connect fail... ");
        quor_host_connection_close(core, c);
        continue;
      }
      quor_connection_event(core, c, c->via_relay ? QUOR_CE_RELAY_CONNECTED : QUOR_CE_CONNECTED);
    } else if (c->out_pending) {
      quor_connection_flush(core, c);
    } else {
      quor_platform_log("There is somekind of state inconsistency %i", static_cast<int>(c->transport_state));
    }
  }
}

// Takes over fd in every case: it is either closed here or handed to the new link's cell.
void quor_core_accept_peer(quor_core* core, int fd) {
  static const uint8_t zero[32] = {0};
  uint8_t ip[4] = {0};
  uint16_t port = 0;
  sockaddr_in a{};
  socklen_t alen = sizeof a;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&a), &alen) == 0 && a.sin_family == AF_INET) {
    memcpy(ip, &a.sin_addr.s_addr, 4);
    port = ntohs(a.sin_port);
  }
  // Refused without a log line: a flood of them would flood the log too.
  if (!quor_connection_admit_stranger(core, ip)) {
    close(fd);
    return;
  }
  // The ids are not known before the hello has been read, so the link starts with zeros for both.
  quor_connection* c = quor_connection_alloc(core, zero, zero);
  if (!c) {
    printf("No new Quor connections can be accepted!\n");
    close(fd);
    return;
  }
  c->accepted = 1;
  memcpy(c->remote_ip, ip, 4);
  c->remote_port = port;
  int* cell = new_socket_cell(fd);
  if (!cell) {
    close(fd);
    // No close_transport is set yet and fd is already closed, so the slot is torn down directly
    // through the closed event.
    c->state = QUOR_CONN_CLOSING;
    quor_connection_event(core, c, QUOR_CE_CLOSED);
    return;
  }
  set_nodelay(fd);
  quor_connection_set_send(core, c, quor_host_fd_send, cell);
  c->close_transport = quor_tcp_close_socket;
  quor_connection_event(core, c, QUOR_CE_ACCEPTED);
}

