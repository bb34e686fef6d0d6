/*
 * Finds a working UDP path to a peer with ICE over one IPv4 socket, then carries the application's
 * datagrams over it. An owner creates an agent, starts gathering, exchanges text descriptions with
 * the peer and calls process repeatedly; no thread runs here and nothing is locked, so calls on
 * one agent must not overlap. Each pass reads the socket, where STUN messages drive the pair
 * states and other datagrams go to on_recv, then runs the timers and sends what was queued. Checks
 * start once the remote description is set and gathering is finished, in whichever order these
 * happen.
 */
#include "quor-core/ice/agent.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "quor-core/base/platform.h"
#include "quor-core/ice/datagrams.h"

namespace {

// After the fifth request the wait is 250 << 4 = 4000 ms, so a silent server ends gathering at
// about 7750 ms.
constexpr int kStunTries = 5;           // to the STUN server: 0, 250, 750, 1750, 3750 ms
constexpr uint64_t kStunFirstRto = 250;
// Sends fall at about 0, 100, 300, 700, 1500, 3100, 4700 and 6300 ms, and the pair fails at 7900
// ms if nothing answers.
constexpr int kCheckTries = 8;          // per pair: 100 ms doubling, at most 1.6 s apart
constexpr uint64_t kCheckFirstRto = 100;
constexpr uint64_t kCheckPace = 20;     // between first checks of two pairs
constexpr uint64_t kConnectLimit = 20000;  // connecting without any answering pair
constexpr uint64_t kKeepalive = 10000;
constexpr int kReadBurst = 64;

// Monotonic, so setting the wall clock neither fires nor stalls a timer.
uint64_t now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

// send_check moves a pair to in progress, a verified answer to succeeded, and running out of tries
// to failed. A failed pair comes back only when the peer itself sends a check from that address.
enum pair_state : uint8_t { PAIR_WAITING, PAIR_IN_PROGRESS, PAIR_SUCCEEDED, PAIR_FAILED };

struct candidate {
  quor_ipv4 addr;
  uint32_t priority;
  char type[6];  // host, srflx, prflx
};

// One remote address under test. There is no local half, because every check leaves from the same
// socket.
struct check_pair {
  candidate remote;
  uint8_t state;
  // Kept across retransmissions, so a late answer to an earlier try still matches.
  uint8_t txid[12];
  int tries;
  uint64_t next_at;
  uint64_t rto;
};

}  // namespace

struct quor_ice_agent {
  quor_ice_agent_config cfg;
  quor_ice_agent_callbacks cb;
  void* user;
  int fd;
  uint16_t port;
  int state;
  // Sizes are the 8 and 24 characters made at creation plus the terminating zero.
  char ufrag[9], pwd[25];
  uint64_t tie_breaker;

  candidate local[QUOR_ICE_CANDIDATES_MAX];
  int local_count;
  // These advance in order: gathering, then gathered, then gather_reported once run_timers has
  // told the owner.
  bool gathering, gathered, gather_reported;
  uint8_t stun_txid[12];
  int stun_tries;
  uint64_t stun_next_at;

  // Sized for the longest values ice_chars lets through, 32 and 64 characters, plus the
  // terminating zero.
  char remote_ufrag[33], remote_pwd[65];
  bool has_remote;
  // Entries are appended and never removed or moved, so an index or pointer into the array stays
  // valid for the agent's life.
  check_pair pairs[QUOR_ICE_CANDIDATES_MAX + 4];  // room for peer-reflexive ones
  int pair_count;
  uint64_t connecting_since, next_pace_at;
  int selected;  // index into pairs, -1 none
  uint64_t keepalive_at;

  // Datagrams of quor_ice_agent_send waiting for the end of this pass.
  quor_dgram_queue out;
  // What a read takes, and whether the socket coalesces runs of datagrams.
  quor_dgram_batch* in;
  bool gro;
};

namespace {

// The new state is stored before the callback runs, so the callback can read it back. Callers go
// on using the agent afterwards, so the callback must not destroy it.
void set_state(quor_ice_agent* a, int s) {
  if (a->state == s) return;
  a->state = s;
  if (a->cb.on_state) a->cb.on_state(a, s, a->user);
}

// Writes n characters and a zero, so out needs n + 1 bytes, and n may be at most 64. The alphabet
// has 64 characters, which divides 256, so the modulo favours none of them.
void random_text(char* out, size_t n) {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  uint8_t r[64];
  quor_platform_random_bytes(nullptr, r, n);
  for (size_t i = 0; i < n; i++) out[i] = kChars[r[i] % 64];
  out[n] = 0;
}

void random_txid(uint8_t txid[12]) { quor_platform_random_bytes(nullptr, txid, 12); }

// Type preference in the top byte, local preference in the middle 16 bits, and 255 for component
// 1. For example, (126, 65535) gives 2130706431 and (100, 65535) gives 1694498815, so a first host
// candidate outranks a server-reflexive one.
uint32_t priority_of(int type_pref, int local_pref) {
  return static_cast<uint32_t>(type_pref) << 24 | static_cast<uint32_t>(local_pref) << 8 | 255;
}

bool same(const quor_ipv4& x, const quor_ipv4& y) { return x.addr == y.addr && x.port == y.port; }

void send_to(quor_ice_agent* a, const quor_ipv4& to, const uint8_t* d, size_t len) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(to.addr);
  sa.sin_port = htons(to.port);
  // A full socket buffer or an unreachable peer loses this datagram only.
  sendto(a->fd, d, len, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
}

// The first entry for an address wins. Without a NAT the mapped address equals a host candidate
// and is dropped here.
void add_local(quor_ice_agent* a, const quor_ipv4& addr, const char* type, uint32_t priority) {
  for (int i = 0; i < a->local_count; i++)
    if (same(a->local[i].addr, addr)) return;
  if (a->local_count >= QUOR_ICE_CANDIDATES_MAX) return;
  candidate& c = a->local[a->local_count++];
  c.addr = addr;
  c.priority = priority;
  snprintf(c.type, sizeof c.type, "%s", type);
}

void gather_host(quor_ice_agent* a) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return;
  // Loopback last: it only reaches an agent on this same host.
  for (int pass = 0; pass < 2; pass++) {
    for (ifaddrs* i = list; i; i = i->ifa_next) {
      if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP)) continue;
      bool loop = (i->ifa_flags & IFF_LOOPBACK) != 0;
      if (loop != (pass == 1)) continue;
      uint32_t addr = ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
      if (a->cfg.bind_addr && addr != a->cfg.bind_addr) continue;
      // The preference falls with each candidate added: 65535 for the first, 65534 for the second.
      // All share the port of the one socket.
      add_local(a, {addr, a->port}, "host", priority_of(126, loop ? 1 : 65535 - a->local_count));
    }
  }
  freeifaddrs(list);
}

void send_stun_request(quor_ice_agent* a) {
  uint8_t buf[QUOR_STUN_MAX];
  quor_stun_writer w;
  quor_stun_begin(&w, buf, QUOR_STUN_BINDING_REQUEST, a->stun_txid);
  size_t n = quor_stun_finish(&w, nullptr);
  if (n) send_to(a, a->cfg.stun, buf, n);
}

// Only sets flags; run_timers makes the callback, so the owner hears of the end from process and
// not from inside its own gather call.
void gathering_finished(quor_ice_agent* a) {
  a->gathering = false;
  a->gathered = true;
}

// Returns the existing pair when the address is known, so a peer-reflexive sighting does not
// replace a signalled candidate's priority. Returns null when the table is full.
check_pair* add_pair(quor_ice_agent* a, const candidate& remote) {
  for (int i = 0; i < a->pair_count; i++)
    if (same(a->pairs[i].remote.addr, remote.addr)) return &a->pairs[i];
  if (a->pair_count >= static_cast<int>(sizeof a->pairs / sizeof a->pairs[0])) return nullptr;
  check_pair& p = a->pairs[a->pair_count++];
  memset(&p, 0, sizeof p);
  p.remote = remote;
  p.state = PAIR_WAITING;
  p.rto = kCheckFirstRto;
  return &p;
}

void send_check(quor_ice_agent* a, check_pair& p, uint64_t now) {
  if (p.tries == 0) random_txid(p.txid);
  char username[QUOR_STUN_USERNAME_MAX + 1];
  // The receiver's name comes first: the peer compares this with its own fragment, a colon and
  // ours, just as on_stun does for incoming checks.
  snprintf(username, sizeof username, "%s:%s", a->remote_ufrag, a->ufrag);
  uint8_t buf[QUOR_STUN_MAX];
  quor_stun_writer w;
  quor_stun_begin(&w, buf, QUOR_STUN_BINDING_REQUEST, p.txid);
  quor_stun_add_username(&w, username);
  quor_stun_add_u32(&w, QUOR_STUN_PRIORITY, priority_of(110, 65535));
  if (a->cfg.controlling) {
    quor_stun_add_u64(&w, QUOR_STUN_ICE_CONTROLLING, a->tie_breaker);
    // Every check from the controlling side nominates, so the first pair to succeed is the one
    // chosen.
    quor_stun_add_flag(&w, QUOR_STUN_USE_CANDIDATE);
  } else {
    quor_stun_add_u64(&w, QUOR_STUN_ICE_CONTROLLED, a->tie_breaker);
  }
  size_t n = quor_stun_finish(&w, a->remote_pwd);
  if (n) send_to(a, p.remote.addr, buf, n);
  p.tries++;
  p.state = PAIR_IN_PROGRESS;
  p.next_at = now + p.rto;
  // Doubled after next_at is set, so the first wait is 100 ms; from 1600 on it stays put.
  if (p.rto < 1600) p.rto *= 2;
}

// The first choice is final. The owner sees connected and then completed, or only completed when a
// controlled agent was already connected.
void select_pair(quor_ice_agent* a, int index) {
  if (a->selected >= 0) return;
  a->selected = index;
  a->keepalive_at = now_ms() + kKeepalive;
  set_state(a, QUOR_ICE_AGENT_CONNECTED);
  set_state(a, QUOR_ICE_AGENT_COMPLETED);
}

void on_stun(quor_ice_agent* a, const uint8_t* d, size_t len, const quor_ipv4& from) {
  quor_stun_message m;
  if (quor_stun_parse(d, len, &m) != 0) return;
  // Handled before the has_remote test, since the server may answer before the peer's description
  // arrives. This answer carries no password check, so source address and transaction id must both
  // match.
  if (m.type == QUOR_STUN_BINDING_SUCCESS && a->gathering && a->cfg.has_stun && same(from, a->cfg.stun) &&
      memcmp(m.txid, a->stun_txid, 12) == 0) {
    if (m.has_mapped) add_local(a, m.mapped, "srflx", priority_of(100, 65535));
    return gathering_finished(a);
  }
  if (!a->has_remote) return;
  if (m.type == QUOR_STUN_BINDING_REQUEST) {
    // A check from the peer: it names us first, and signs with our password.
    char expect[QUOR_STUN_USERNAME_MAX + 1];
    snprintf(expect, sizeof expect, "%s:%s", a->ufrag, a->remote_ufrag);
    if (!m.has_username || strcmp(m.username, expect) != 0) return;
    // A check that fails either test gets no reply and adds no pair.
    if (!quor_stun_check_integrity(d, len, m, a->pwd) || !quor_stun_check_fingerprint(d, len, m)) return;
    uint8_t buf[QUOR_STUN_MAX];
    quor_stun_writer w;
    quor_stun_begin(&w, buf, QUOR_STUN_BINDING_SUCCESS, m.txid);
    quor_stun_add_xor_address(&w, from);
    size_t n = quor_stun_finish(&w, a->pwd);
    if (n) send_to(a, from, buf, n);
    // Used only if the address is new, as when a NAT gave the peer a mapping it did not signal.
    candidate c{from, m.has_priority ? m.priority : priority_of(110, 0), "prflx"};
    check_pair* p = add_pair(a, c);
    if (!p) return;
    // Triggered check: the path answers in our direction too.
    if (p->state == PAIR_WAITING || p->state == PAIR_FAILED) {
      // Zero tries makes send_check draw a new transaction id and gives a failed pair its full run
      // again.
      p->tries = 0;
      p->rto = kCheckFirstRto;
      send_check(a, *p, now_ms());
    }
    // The controlled side follows the nomination at once, even if its own check on this pair is
    // still unanswered.
    if (!a->cfg.controlling && m.use_candidate) select_pair(a, static_cast<int>(p - a->pairs));
    return;
  }
  if (m.type == QUOR_STUN_BINDING_SUCCESS) {
    for (int i = 0; i < a->pair_count; i++) {
      check_pair& p = a->pairs[i];
      if (p.state != PAIR_IN_PROGRESS || memcmp(p.txid, m.txid, 12) != 0 || !same(p.remote.addr, from)) continue;
      // A wrongly signed answer leaves the pair in progress, so its retransmissions continue.
      if (!quor_stun_check_integrity(d, len, m, a->remote_pwd)) return;
      p.state = PAIR_SUCCEEDED;
      if (a->cfg.controlling) {
        select_pair(a, i);
      } else if (a->state < QUOR_ICE_AGENT_CONNECTED) {
        // Data may flow over this pair already, but the final choice waits for the peer's
        // nomination.
        set_state(a, QUOR_ICE_AGENT_CONNECTED);
      }
      return;
    }
  }
}

// Once a pair is selected only its address may deliver data; before that any succeeded pair may.
// Datagrams from elsewhere are dropped.
bool pair_usable(const quor_ice_agent* a, const quor_ipv4& from) {
  if (a->selected >= 0) return same(a->pairs[a->selected].remote.addr, from);
  for (int i = 0; i < a->pair_count; i++)
    if (a->pairs[i].state == PAIR_SUCCEEDED && same(a->pairs[i].remote.addr, from)) return true;
  return false;
}

void read_socket(quor_ice_agent* a) {
  quor_dgram_batch& b = *a->in;
  // The limit keeps a busy peer from starving the timers. It is tested between batches, so a pass
  // may exceed 64 by part of a batch.
  for (int taken = 0; taken < kReadBurst && a->fd >= 0;) {
    if (quor_dgram_read(a->fd, &b, a->gro) == 0) return;  // nothing more, or an ICMP error of an earlier datagram
    taken += b.count;
    for (int i = 0; i < b.count && a->fd >= 0; i++) {
      const sockaddr_in& sa = b.from[i];
      if (sa.sin_family != AF_INET) continue;
      quor_ipv4 from{ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)};
      if (quor_stun_is_message(b.data[i], b.len[i])) {
        on_stun(a, b.data[i], b.len[i], from);
      } else if (pair_usable(a, from) && a->cb.on_recv) {
        a->cb.on_recv(a, b.data[i], b.len[i], a->user);
      }
    }
    if (!b.full) return;
  }
}

void run_timers(quor_ice_agent* a, uint64_t now) {
  if (a->gathering && a->cfg.has_stun && now >= a->stun_next_at) {
    if (a->stun_tries >= kStunTries) {
      gathering_finished(a);
    } else {
      send_stun_request(a);
      a->stun_next_at = now + (kStunFirstRto << a->stun_tries);
      a->stun_tries++;
    }
  }
  if (a->gathered && !a->gather_reported) {
    a->gather_reported = true;
    if (a->cb.on_gathering_done) a->cb.on_gathering_done(a, a->user);
    // Covers a description that arrived during gathering; quor_ice_agent_set_remote_description
    // covers one that arrives later.
    if (a->has_remote && a->state == QUOR_ICE_AGENT_GATHERING) {
      a->connecting_since = now;
      set_state(a, QUOR_ICE_AGENT_CONNECTING);
    }
  }
  if (!a->has_remote || !a->gathered || a->state == QUOR_ICE_AGENT_FAILED) return;
  if (a->selected >= 0) {
    if (now >= a->keepalive_at) {
      uint8_t txid[12], buf[QUOR_STUN_MAX];
      random_txid(txid);
      quor_stun_writer w;
      quor_stun_begin(&w, buf, QUOR_STUN_BINDING_INDICATION, txid);
      size_t n = quor_stun_finish(&w, nullptr);
      if (n) send_to(a, a->pairs[a->selected].remote.addr, buf, n);
      a->keepalive_at = now + kKeepalive;
    }
    // Checks end with the choice; the peer's checks are still answered.
    return;
  }
  bool live = false;
  for (int i = 0; i < a->pair_count; i++) {
    check_pair& p = a->pairs[i];
    // Setting next_pace_at lets only one waiting pair start per 20 ms. Retransmissions are not
    // paced.
    if (p.state == PAIR_WAITING && now >= a->next_pace_at) {
      send_check(a, p, now);
      a->next_pace_at = now + kCheckPace;
    } else if (p.state == PAIR_IN_PROGRESS && now >= p.next_at) {
      if (p.tries >= kCheckTries) {
        p.state = PAIR_FAILED;
      } else {
        send_check(a, p, now);
      }
    }
    if (p.state == PAIR_WAITING || p.state == PAIR_IN_PROGRESS || p.state == PAIR_SUCCEEDED) live = true;
  }
  // Fails when every pair has failed or after 20 s. A controlled agent that is connected but not
  // yet nominated is left alone.
  if (a->selected < 0 && a->state < QUOR_ICE_AGENT_CONNECTED &&
      (!live || now - a->connecting_since > kConnectLimit)) {
    set_state(a, QUOR_ICE_AGENT_FAILED);
  }
}

bool parse_ipv4(const char* s, uint32_t* out) {
  in_addr a;
  if (inet_pton(AF_INET, s, &a) != 1) return false;
  *out = ntohl(a.s_addr);
  return true;
}

bool ice_chars(const char* s, size_t min, size_t max) {
  size_t n = strlen(s);
  if (n < min || n > max) return false;
  for (size_t i = 0; i < n; i++) {
    char c = s[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

quor_ice_agent* quor_ice_agent_create(const quor_ice_agent_config& cfg, const quor_ice_agent_callbacks& cb,
                                      void* user) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  int big = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(cfg.bind_addr);
  socklen_t sl = sizeof sa;
  // Port 0 lets the system pick one, and getsockname reads it back for the candidates.
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &sl) != 0) {
    close(fd);
    return nullptr;
  }
  auto* a = static_cast<quor_ice_agent*>(quor_platform_malloc(sizeof(quor_ice_agent)));
  auto* in = static_cast<quor_dgram_batch*>(quor_platform_malloc(sizeof(quor_dgram_batch)));
  if (!a || !in) {
    quor_platform_free(a);
    quor_platform_free(in);
    close(fd);
    return nullptr;
  }
  memset(a, 0, sizeof *a);
  a->in = in;
  a->gro = quor_dgram_enable_gro(fd);
  a->cfg = cfg;
  a->cb = cb;
  a->user = user;
  a->fd = fd;
  a->port = ntohs(sa.sin_port);
  // Zero would name the first pair, so the cleared memory is not enough here.
  a->selected = -1;
  random_text(a->ufrag, 8);
  random_text(a->pwd, 24);
  quor_platform_random_bytes(nullptr, reinterpret_cast<unsigned char*>(&a->tie_breaker), sizeof a->tie_breaker);
  return a;
}

void quor_ice_agent_destroy(quor_ice_agent* a) {
  if (!a) return;
  if (a->fd >= 0) {
    // Queued datagrams go out before the socket closes.
    quor_dgram_queue_flush(&a->out, a->fd);
    close(a->fd);
  }
  quor_platform_free(a->in);
  quor_platform_free(a);
}

// Works once per agent; later calls return -1. Host candidates are in place before the state
// callback runs, and the first server request leaves on the next pass.
int quor_ice_agent_gather(quor_ice_agent* a) {
  if (a->gathering || a->gathered) return -1;
  gather_host(a);
  a->gathering = true;
  set_state(a, QUOR_ICE_AGENT_GATHERING);
  if (a->cfg.has_stun) {
    random_txid(a->stun_txid);
    a->stun_next_at = now_ms();
  } else {
    gathering_finished(a);
  }
  return 0;
}

int quor_ice_agent_local_description(quor_ice_agent* a, char* out, size_t cap) {
  size_t at = 0;
  auto put = [&](const char* fmt, auto... args) {
    if (at >= cap) return;
    int n = snprintf(out + at, cap - at, fmt, args...);
    // snprintf returns the length it wanted, so text that does not fit pushes at to cap or beyond.
    // Later puts then do nothing and the result is -1.
    at = n < 0 ? cap : at + static_cast<size_t>(n);
  };
  put("a=ice-ufrag:%s\r\na=ice-pwd:%s\r\n", a->ufrag, a->pwd);
  for (int i = 0; i < a->local_count; i++) {
    const candidate& c = a->local[i];
    put("a=candidate:%d 1 UDP %u %u.%u.%u.%u %u typ %s\r\n", i + 1, c.priority, c.addr.addr >> 24,
        (c.addr.addr >> 16) & 255, (c.addr.addr >> 8) & 255, c.addr.addr & 255, c.addr.port, c.type);
  }
  put("%s", "a=end-of-candidates\r\n");
  return at < cap ? 0 : -1;
}

int quor_ice_agent_set_remote_description(quor_ice_agent* a, const char* text) {
  if (a->has_remote || !text) return -1;
  char ufrag[64] = {0}, pwd[128] = {0};
  candidate found[QUOR_ICE_CANDIDATES_MAX];
  int count = 0;
  const char* line = text;
  while (*line) {
    const char* end = strpbrk(line, "\r\n");
    size_t n = end ? static_cast<size_t>(end - line) : strlen(line);
    char l[256];
    if (n < sizeof l) {
      memcpy(l, line, n);
      l[n] = 0;
      char ip[32], type[8];
      unsigned foundation, component, port;
      uint32_t prio;
      if (sscanf(l, "a=ice-ufrag:%63s", ufrag) == 1 || sscanf(l, "a=ice-pwd:%127s", pwd) == 1) {
      } else if (sscanf(l, "a=candidate:%u %u UDP %u %31s %u typ %7s", &foundation, &component, &prio, ip, &port,
                        type) == 6) {
        uint32_t addr;
        // Only component 1 is used, and candidates past the array's size are ignored.
        if (component == 1 && port > 0 && port <= 65535 && parse_ipv4(ip, &addr) && count < QUOR_ICE_CANDIDATES_MAX) {
          candidate& c = found[count++];
          c.addr = {addr, static_cast<uint16_t>(port)};
          c.priority = prio;
          snprintf(c.type, sizeof c.type, "%.*s", static_cast<int>(sizeof c.type - 1), type);
        }
      }
    }
    line += n;
    while (*line == '\r' || *line == '\n') line++;
  }
  // Nothing in the agent has changed yet, so after a rejected description another can be tried.
  if (!ice_chars(ufrag, 4, 32) || !ice_chars(pwd, 22, 64) || count == 0) return -1;
  memcpy(a->remote_ufrag, ufrag, strlen(ufrag) + 1);
  memcpy(a->remote_pwd, pwd, strlen(pwd) + 1);
  // Highest priority first.
  for (int i = 0; i < count; i++)
    for (int j = i + 1; j < count; j++)
      if (found[j].priority > found[i].priority) {
        candidate t = found[i];
        found[i] = found[j];
        found[j] = t;
      }
  // Array order is the order of first checks, so with three pairs the last starts about 40 ms
  // after the first. Of duplicate addresses the highest priority is kept.
  for (int i = 0; i < count; i++) add_pair(a, found[i]);
  a->has_remote = true;
  if (a->gathered && a->gather_reported && a->state <= QUOR_ICE_AGENT_GATHERING) {
    a->connecting_since = now_ms();
    set_state(a, QUOR_ICE_AGENT_CONNECTING);
  }
  return 0;
}

// Before a selection the first succeeded pair is used. Zero means queued, not delivered; a caller
// outside a pass should call quor_ice_agent_flush, as the timeout ignores the queue.
int quor_ice_agent_send(quor_ice_agent* a, const uint8_t* d, size_t len) {
  int at = a->selected;
  for (int i = 0; at < 0 && i < a->pair_count; i++)
    if (a->pairs[i].state == PAIR_SUCCEEDED) at = i;
  if (at < 0) return -1;
  const quor_ipv4& to = a->pairs[at].remote.addr;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(to.addr);
  sa.sin_port = htons(to.port);
  quor_dgram_queue_send(&a->out, a->fd, sa, d, len);
  return 0;
}

void quor_ice_agent_flush(quor_ice_agent* a) {
  if (a && a->fd >= 0 && a->out.count) quor_dgram_queue_flush(&a->out, a->fd);
}

int quor_ice_agent_state_of(const quor_ice_agent* a) { return a->state; }
int quor_ice_agent_fd(const quor_ice_agent* a) { return a->fd; }
uint16_t quor_ice_agent_port(const quor_ice_agent* a) { return a->port; }

bool quor_ice_agent_selected(const quor_ice_agent* a, quor_ipv4* remote) {
  if (a->selected < 0) return false;
  if (remote) *remote = a->pairs[a->selected].remote.addr;
  return true;
}

int quor_ice_agent_timeout_ms(const quor_ice_agent* a) {
  // The 1 s ceiling also serves the keep-alive and the connecting limit, which are not looked at
  // below.
  uint64_t now = now_ms(), due = now + 1000;
  if (a->gathering && a->cfg.has_stun && a->stun_next_at < due) due = a->stun_next_at;
  if (a->gathered && !a->gather_reported) due = now;
  for (int i = 0; a->has_remote && i < a->pair_count; i++) {
    const check_pair& p = a->pairs[i];
    if (p.state == PAIR_IN_PROGRESS && p.next_at < due) due = p.next_at;
    if (p.state == PAIR_WAITING) due = a->next_pace_at < due ? a->next_pace_at : due;
  }
  return due <= now ? 0 : static_cast<int>(due - now);
}

// Reading first lets an answer that has arrived cancel a retransmission that is due. Flushing last
// sends what callbacks queued during this pass.
void quor_ice_agent_process(quor_ice_agent* a) {
  read_socket(a);
  run_timers(a, now_ms());
  quor_ice_agent_flush(a);
}
