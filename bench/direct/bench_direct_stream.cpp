// Throughput of the core's reliable datagram stream (utp/stream.h) between
// two network namespaces joined by one veth pair, against TCP over the same
// pair in the same run, at 0 %, 1 % and 5 % random loss. Loss is made by the
// kernel's packet filter (nft, a random drop on input in both namespaces), so
// both transports meet the same loss; without nft the lossy levels are
// skipped with a message. Each side is a thread that has entered its own
// namespace; the namespaces carry this process's pid and are deleted at the
// end. Needs root; prints why it cannot run otherwise. Arguments, if any, are
// the loss levels to run, in per mille. Rounds alternate TCP and stream; it
// prints MB/s and the ratio (stream / TCP) as min / median / max with its
// goal, and the machine's load average, which the figures depend on. Datagrams move as the core's ICE agents move them
// (ice/datagrams.h): what one pass sends leaves in one sendmmsg (segmented by
// the kernel where it can), reads take a batch per recvmmsg.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <algorithm>
#include <vector>

#include "quor-core/base/platform.h"
#include "quor-core/ice/datagrams.h"
#include "quor-core/utp/stream.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kBytes = 64u << 20;
constexpr int kRounds = 5;
constexpr uint16_t kPort = 47000;

uint64_t now_us() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count());
}

struct Lab {
  std::string a, b, addr_a, addr_b;
  bool ok = false;
  Lab() {
    int pid = getpid();
    a = "qbs" + std::to_string(pid) + "a";
    b = "qbs" + std::to_string(pid) + "b";
    int net = 100 + pid % 100;
    addr_a = "10.94." + std::to_string(net) + ".1";
    addr_b = "10.94." + std::to_string(net) + ".2";
    std::string va = "qbv" + std::to_string(pid) + "a", vb = "qbv" + std::to_string(pid) + "b";
    const std::string cmds[] = {
        "ip netns add " + a,
        "ip netns add " + b,
        "ip link add " + va + " type veth peer name " + vb,
        "ip link set " + va + " netns " + a,
        "ip link set " + vb + " netns " + b,
        "ip -n " + a + " addr add " + addr_a + "/24 dev " + va,
        "ip -n " + b + " addr add " + addr_b + "/24 dev " + vb,
        "ip -n " + a + " link set " + va + " up",
        "ip -n " + b + " link set " + vb + " up",
        "ip -n " + a + " link set lo up",
        "ip -n " + b + " link set lo up",
    };
    for (const std::string& c : cmds)
      if (system((c + " 2>/dev/null").c_str()) != 0) {
        fprintf(stderr, "bench_direct_stream: cannot build the namespaces (%s); needs root\n", c.c_str());
        return;
      }
    ok = true;
  }
  // Random loss in per mille on input in both namespaces; 0 removes it.
  // False when the packet filter is not there.
  bool set_loss(int per_mille) {
    for (const std::string& ns : {a, b}) {
      (void)system(("ip netns exec " + ns + " nft delete table inet qbloss 2>/dev/null").c_str());
      if (!per_mille) continue;
      std::string nft = "ip netns exec " + ns + " nft ";
      std::string cmd = nft + "add table inet qbloss && " + nft +
                        "add chain inet qbloss in '{ type filter hook input priority 0; }' && " + nft +
                        "add rule inet qbloss in meta l4proto '{ tcp, udp }' numgen random mod 1000 '<' " +
                        std::to_string(per_mille) + " drop 2>/dev/null";
      if (system(cmd.c_str()) != 0) return false;
    }
    return true;
  }
  ~Lab() {
    (void)system(("ip netns del " + a + " 2>/dev/null").c_str());
    (void)system(("ip netns del " + b + " 2>/dev/null").c_str());
  }
};

bool enter(const std::string& ns) {
  int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = setns(fd, CLONE_NEWNET) == 0;
  close(fd);
  return ok;
}

sockaddr_in addr(const std::string& ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  a.sin_port = htons(port);
  return a;
}

double tcp_run(const Lab& lab) {
  std::atomic<bool> listening{false};
  double seconds = -1;
  std::thread server([&] {
    if (!enter(lab.b)) return;
    int l = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = addr(lab.addr_b, kPort);
    if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 1) != 0) return;
    listening = true;
    int c = accept(l, nullptr, nullptr);
    std::vector<uint8_t> buf(1 << 20);
    size_t got = 0;
    auto start = Clock::now();
    while (got < kBytes) {
      ssize_t n = read(c, buf.data(), buf.size());
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (got == kBytes) seconds = std::chrono::duration<double>(Clock::now() - start).count();
    close(c);
    close(l);
  });
  std::thread client([&] {
    if (!enter(lab.a)) return;
    while (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = addr(lab.addr_b, kPort);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    std::vector<uint8_t> buf(1 << 20, 0x5A);
    size_t sent = 0;
    while (sent < kBytes) {
      ssize_t n = write(s, buf.data(), std::min(buf.size(), kBytes - sent));
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    shutdown(s, SHUT_WR);
    char c;
    (void)read(s, &c, 1);
    close(s);
  });
  client.join();
  server.join();
  return seconds;
}

// One side of the stream: its socket, its stream and the bytes it moved.
struct End {
  int fd = -1;
  sockaddr_in peer{};
  quor_stream* s = nullptr;
  size_t got = 0, sent = 0;
  std::vector<uint8_t> chunk = std::vector<uint8_t>(1 << 16, 0x5A);
  quor_dgram_queue out{};
  std::unique_ptr<quor_dgram_batch> in_batch = std::make_unique<quor_dgram_batch>();
  quor_dgram_batch& in = *in_batch;
  bool gro = false;
  // The receiver's time starts with the first bytes, as TCP's starts once its
  // handshake is done: a lost SYN costs either its first time-out, uncounted.
  Clock::time_point first_read_at;
  static void send(void* ctx, const uint8_t* d, size_t n) {
    auto* e = static_cast<End*>(ctx);
    quor_dgram_queue_send(&e->out, e->fd, e->peer, d, n);
  }
  static void on_read(void* ctx, const uint8_t*, size_t n) {
    auto* e = static_cast<End*>(ctx);
    if (!e->got) e->first_read_at = Clock::now();
    e->got += n;
  }
  static void on_writable(void* ctx) { static_cast<End*>(ctx)->write_more(); }
  void write_more() {
    while (s && sent < kBytes && quor_stream_state_of(s) == QUOR_STREAM_CONNECTED) {
      long n = quor_stream_write(s, chunk.data(), std::min(chunk.size(), kBytes - sent), now_us());
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
  }
  static void on_connect(void* ctx) { static_cast<End*>(ctx)->write_more(); }
  // Reads what is waiting, then the timers; stops when done() holds.
  template <class Done>
  void loop(Done done, bool accept) {
    auto end = Clock::now() + std::chrono::seconds(120);
    while (!done() && Clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      poll(&p, 1, 2);
      for (int taken = 0; taken < 256 && quor_dgram_read(fd, &in, gro) > 0; taken += in.count) {
        for (int i = 0; i < in.count; i++) {
          quor_stream_header h;
          if (quor_stream_parse(in.data[i], in.len[i], &h) != 0) continue;
          if (!s && accept && h.type == QUOR_STREAM_SYN) {
            s = quor_stream_accept(h, 9, callbacks(), this, now_us());
            continue;
          }
          if (s) quor_stream_input(s, h, now_us());
        }
      }
      if (s) {
        quor_stream_flush_acks(s, now_us());
        uint64_t next = 0;
        quor_stream_tick(s, now_us(), &next);
      }
      quor_dgram_queue_flush(&out, fd);
    }
  }
  static quor_stream_callbacks callbacks() { return {send, on_connect, on_read, on_writable, nullptr, nullptr}; }
};

int udp_socket(const std::string& ip, uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  int big = 8 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  sockaddr_in a = addr(ip, port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// What the sender's stream did in the last run.
quor_stream_stats g_sender_stats;

double stream_run(const Lab& lab) {
  std::atomic<bool> ready{false}, done{false};
  double seconds = -1;
  std::thread receiver([&] {
    if (!enter(lab.b)) return;
    End e;
    e.fd = udp_socket(lab.addr_b, kPort + 1);
    e.gro = quor_dgram_enable_gro(e.fd);
    e.peer = addr(lab.addr_a, kPort + 2);
    ready = true;
    e.loop([&] { return e.got >= kBytes; }, true);
    if (e.got >= kBytes) seconds = std::chrono::duration<double>(Clock::now() - e.first_read_at).count();
    done = true;
    quor_stream_free(e.s);
    close(e.fd);
  });
  std::thread sender([&] {
    if (!enter(lab.a)) return;
    End e;
    e.fd = udp_socket(lab.addr_a, kPort + 2);
    e.gro = quor_dgram_enable_gro(e.fd);
    e.peer = addr(lab.addr_b, kPort + 1);
    while (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    e.s = quor_stream_connect(0xBE7C4, 1, End::callbacks(), &e, now_us());
    e.loop([&] { return done.load(); }, false);
    if (e.s) g_sender_stats = quor_stream_stats_of(e.s);
    quor_stream_free(e.s);
    close(e.fd);
  });
  sender.join();
  receiver.join();
  return seconds;
}

struct Figures {
  double min, median, max;
};

Figures spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

// One loss level: rounds of TCP then stream; false when a transfer failed.
bool level(const Lab& lab, int per_mille) {
  double mb = static_cast<double>(kBytes) / 1e6;
  std::vector<double> tcp_rates, stream_rates, ratios;
  uint64_t sent = 0, retransmitted = 0, timeouts = 0, backoffs = 0, probes = 0;
  for (int r = 0; r < kRounds; r++) {
    double tcp = tcp_run(lab);
    double stream = stream_run(lab);
    if (tcp <= 0 || stream <= 0) {
      printf("  a transfer did not finish (tcp %.3f s, stream %.3f s)\n", tcp, stream);
      return false;
    }
    tcp_rates.push_back(mb / tcp);
    stream_rates.push_back(mb / stream);
    ratios.push_back(tcp / stream);
    sent += g_sender_stats.sent;
    retransmitted += g_sender_stats.retransmitted;
    timeouts += g_sender_stats.timeouts;
    backoffs += g_sender_stats.backoffs;
    probes += g_sender_stats.probes;
  }
  Figures t = spread(tcp_rates), s = spread(stream_rates), q = spread(ratios);
  double load[3] = {-1, -1, -1};
  if (FILE* f = fopen("/proc/loadavg", "r")) {
    if (fscanf(f, "%lf %lf %lf", &load[0], &load[1], &load[2]) != 3) load[0] = -1;
    fclose(f);
  }
  printf("%d.%d %% loss, %zu MiB, %d rounds (min / median / max), load average %.2f %.2f %.2f\n", per_mille / 10,
         per_mille % 10, kBytes >> 20, kRounds, load[0], load[1], load[2]);
  printf("  TCP:    %7.1f / %7.1f / %7.1f MB/s\n", t.min, t.median, t.max);
  printf("  stream: %7.1f / %7.1f / %7.1f MB/s, %.1f%% of datagrams sent again, %llu probes, %llu time-outs, %llu back-offs\n",
         s.min, s.median, s.max, sent ? 100.0 * static_cast<double>(retransmitted) / static_cast<double>(sent) : 0.0,
         static_cast<unsigned long long>(probes), static_cast<unsigned long long>(timeouts),
         static_cast<unsigned long long>(backoffs));
  printf("  ratio stream/TCP: %.2f / %.2f / %.2f (goal >= 0.5)\n", q.min, q.median, q.max);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  quor_platform_install_host_hooks();
  Lab lab;
  if (!lab.ok) return 0;
  bool filter = system("command -v nft >/dev/null 2>&1") == 0 && lab.set_loss(0);
  bool ok = true;
  // Loss levels in per mille may be named on the command line (e.g. 10 for 1 %).
  std::vector<int> levels = {0, 10, 50};
  if (argc > 1) levels.clear();
  for (int i = 1; i < argc; i++) levels.push_back(atoi(argv[i]));
  for (int per_mille : levels) {
    // Every level sets its own rule: one named after a lossy one runs clean.
    if ((!filter || !lab.set_loss(per_mille)) && per_mille) {
      printf("%d.%d %% loss: skipped, no packet filter (nft) to drop with\n", per_mille / 10, per_mille % 10);
      continue;
    }
    ok = level(lab, per_mille) && ok;
  }
  lab.set_loss(0);
  return ok ? 0 : 1;
}
