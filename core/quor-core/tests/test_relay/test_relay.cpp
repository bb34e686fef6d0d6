// quor-test-relay: a small relay server for tests, speaking the relay control
// protocol the core's relay client expects.
//
//   quor-test-relay <ipv4> <port>     (port 0: any free port)
//
// Prints "test relay listening on <ipv4>:<port>" once it accepts connections,
// then one line per event ("control", "peer waits", "paired", "closed").
//
// A connection is classified by its first bytes:
//   "Q." 0x16 uid[32] host_id[32]   a control connection: gets a 10-byte session
//                                   id, then "." every 5 s and ":" for each peer
//                                   that asks for it;
//   "Q." 0x12|0x13 ... (131 bytes)  a peer's hello: routed by its target host id
//                                   (bytes 35-66), or by its target uid (bytes
//                                   3-34) when the host id is zero; the control
//                                   connection gets ":" and the peer waits;
//   "Q." 0x17 session_id[10]        a session connection: paired with the oldest
//                                   waiting peer of that session, which gets
//                                   everything after, both ways.
// A peer that waits 30 s unpaired, or a connection with other first bytes, is closed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kHelloLen = 131;
constexpr size_t kControlLen = 67;
constexpr size_t kAnnounceLen = 13;
constexpr size_t kOutHigh = 1 << 20;  // stop reading a side whose peer has this much unsent
constexpr time_t kKeepAlive = 5;
constexpr time_t kWaitMax = 30;

enum class Kind { unknown, control, waiting, pipe };

struct Conn {
  Kind kind = Kind::unknown;
  Bytes in, out;
  uint8_t uid[32] = {0}, hid[32] = {0}, session[10] = {0};
  int target = -1;  // waiting: the control connection; pipe: the other side
  time_t since = 0, last_sent = 0;
  bool closing = false;
};

std::map<int, Conn> conns;

bool is_zero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (p[i]) return false;
  return true;
}

void queue(int fd, const uint8_t* p, size_t n) {
  auto it = conns.find(fd);
  if (it != conns.end()) it->second.out.insert(it->second.out.end(), p, p + n);
}

void random_bytes(uint8_t* p, size_t n) {
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0 || read(fd, p, n) != static_cast<ssize_t>(n)) {
    for (size_t i = 0; i < n; i++) p[i] = static_cast<uint8_t>(random());
  }
  if (fd >= 0) close(fd);
}

void close_conn(int fd) {
  auto it = conns.find(fd);
  if (it == conns.end()) return;
  Conn& c = it->second;
  int other = c.kind == Kind::pipe ? c.target : -1;
  printf("closed %d\n", fd);
  close(fd);
  conns.erase(it);
  if (other >= 0) {
    auto o = conns.find(other);
    // The other side gets what it still has queued, then its end.
    if (o != conns.end()) o->second.closing = true;
  }
}

int find_control(const uint8_t ruid[32], const uint8_t rhid[32]) {
  int by_host = -1, by_uid = -1;
  for (auto& [fd, c] : conns) {
    if (c.kind != Kind::control) continue;
    bool uid_ok = memcmp(c.uid, ruid, 32) == 0;
    if (!is_zero(rhid, 32) && memcmp(c.hid, rhid, 32) == 0) {
      if (uid_ok) return fd;
      if (by_host < 0) by_host = fd;
    }
    if (uid_ok && by_uid < 0) by_uid = fd;
  }
  return is_zero(rhid, 32) ? by_uid : by_host;
}

// The first bytes of an unclassified connection. False when it was closed.
bool classify(int fd, Conn& c) {
  if (c.in.size() < 3) return true;
  if (c.in[0] != 'Q' || c.in[1] != '.') return close_conn(fd), false;
  uint8_t type = c.in[2];
  if (type == 0x16) {
    if (c.in.size() < kControlLen) return true;
    c.kind = Kind::control;
    memcpy(c.uid, &c.in[3], 32);
    memcpy(c.hid, &c.in[35], 32);
    random_bytes(c.session, sizeof c.session);
    c.in.clear();
    c.last_sent = time(nullptr);
    queue(fd, c.session, sizeof c.session);
    printf("control %d\n", fd);
    return true;
  }
  if (type == 0x12 || type == 0x13) {
    if (c.in.size() < kHelloLen) return true;
    int control = find_control(&c.in[3], &c.in[35]);
    if (control < 0) {
      printf("no control for a peer's hello\n");
      return close_conn(fd), false;
    }
    c.kind = Kind::waiting;
    c.target = control;
    c.since = time(nullptr);
    const uint8_t colon = ':';
    queue(control, &colon, 1);
    printf("peer waits %d for control %d\n", fd, control);
    return true;
  }
  if (type == 0x17) {
    if (c.in.size() < kAnnounceLen) return true;
    int peer = -1;
    time_t oldest = 0;
    for (auto& [pfd, p] : conns) {
      if (p.kind != Kind::waiting) continue;
      auto ctl = conns.find(p.target);
      if (ctl == conns.end() || memcmp(ctl->second.session, &c.in[3], 10) != 0) continue;
      if (peer < 0 || p.since < oldest) peer = pfd, oldest = p.since;
    }
    if (peer < 0) {
      printf("session without a waiting peer\n");
      return close_conn(fd), false;
    }
    Conn& p = conns[peer];
    c.kind = p.kind = Kind::pipe;
    c.target = peer;
    p.target = fd;
    c.out.insert(c.out.end(), p.in.begin(), p.in.end());  // the hello and what followed
    p.in.clear();
    p.out.insert(p.out.end(), c.in.begin() + kAnnounceLen, c.in.end());
    c.in.clear();
    printf("paired %d with %d\n", peer, fd);
    return true;
  }
  return close_conn(fd), false;
}

void on_readable(int fd) {
  auto it = conns.find(fd);
  if (it == conns.end()) return;
  uint8_t buf[65536];
  ssize_t n = read(fd, buf, sizeof buf);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return close_conn(fd);
  if (n < 0) return;
  Conn& c = it->second;
  if (c.kind == Kind::pipe) return queue(c.target, buf, static_cast<size_t>(n));
  if (c.kind == Kind::control) return;  // nothing is expected from the client after its hello
  c.in.insert(c.in.end(), buf, buf + n);
  if (c.kind == Kind::unknown) classify(fd, c);
}

void on_writable(int fd) {
  auto it = conns.find(fd);
  if (it == conns.end()) return;
  Conn& c = it->second;
  while (!c.out.empty()) {
    ssize_t n = send(fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
    if (n > 0) {
      c.out.erase(c.out.begin(), c.out.begin() + n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    return close_conn(fd);
  }
  if (c.closing) close_conn(fd);
}

void housekeeping() {
  time_t now = time(nullptr);
  std::vector<int> dead;
  for (auto& [fd, c] : conns) {
    if (c.kind == Kind::control && now - c.last_sent >= kKeepAlive) {
      c.out.push_back('.');
      c.last_sent = now;
    }
    if (c.kind == Kind::waiting && (now - c.since > kWaitMax || !conns.count(c.target))) dead.push_back(fd);
    if (c.closing && c.out.empty()) dead.push_back(fd);
  }
  for (int fd : dead) close_conn(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s <ipv4> <port>\n", argv[0]);
    return 2;
  }
  setvbuf(stdout, nullptr, _IONBF, 0);
  signal(SIGPIPE, SIG_IGN);
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(atoi(argv[2])));
  if (inet_pton(AF_INET, argv[1], &a.sin_addr) != 1) return fprintf(stderr, "bad address %s\n", argv[1]), 2;
  if (bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(lfd, 64) != 0) return perror("listen"), 1;
  socklen_t alen = sizeof a;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &alen);
  printf("test relay listening on %s:%u\n", argv[1], ntohs(a.sin_port));

  for (;;) {
    std::vector<pollfd> fds{{lfd, POLLIN, 0}};
    for (auto& [fd, c] : conns) {
      short ev = 0;
      bool peer_full = c.kind == Kind::pipe && conns.count(c.target) && conns[c.target].out.size() > kOutHigh;
      if (!peer_full && !c.closing) ev |= POLLIN;
      if (!c.out.empty() || c.closing) ev |= POLLOUT;
      fds.push_back({fd, ev, 0});
    }
    int n = poll(fds.data(), fds.size(), 1000);
    if (n < 0 && errno != EINTR) return perror("poll"), 1;
    for (size_t i = 1; n > 0 && i < fds.size(); i++) {
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) on_readable(fds[i].fd);
      if (fds[i].revents & POLLOUT) on_writable(fds[i].fd);
    }
    if (n > 0 && (fds[0].revents & POLLIN)) {
      int fd = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        conns[fd].since = time(nullptr);
      }
    }
    // Output queued this pass goes out at once where the socket takes it.
    std::vector<int> pending;
    for (auto& [fd, c] : conns)
      if (!c.out.empty()) pending.push_back(fd);
    for (int fd : pending) on_writable(fd);
    housekeeping();
  }
}
