// Throughput of the core's reliable datagram stream (utp/stream.h) between
// two network namespaces joined by one veth pair, against TCP over the same
// pair in the same run. Each side is a thread that has entered its own
// namespace; the namespaces carry this process's pid and are deleted at the
// end. Needs root; prints why it cannot run otherwise. Prints MB/s of both
// and their ratio (stream / TCP). Datagrams move as the core's ICE agents
// move them (ice/datagrams.h): what one pass sends leaves in one sendmmsg,
// reads take a batch per recvmmsg.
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
#include <string>
#include <thread>
#include <vector>

#include "quor-core/base/platform.h"
#include "quor-core/ice/datagrams.h"
#include "quor-core/utp/stream.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kBytes = 256u << 20;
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
  quor_dgram_batch in{};
  static void send(void* ctx, const uint8_t* d, size_t n) {
    auto* e = static_cast<End*>(ctx);
    quor_dgram_queue_send(&e->out, e->fd, e->peer, d, n);
  }
  static void on_read(void* ctx, const uint8_t*, size_t n) { static_cast<End*>(ctx)->got += n; }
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
      for (int taken = 0; taken < 256 && quor_dgram_read(fd, &in) > 0; taken += in.count) {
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
    e.peer = addr(lab.addr_a, kPort + 2);
    ready = true;
    auto start = Clock::now();
    e.loop([&] { return e.got >= kBytes; }, true);
    if (e.got >= kBytes) seconds = std::chrono::duration<double>(Clock::now() - start).count();
    done = true;
    quor_stream_free(e.s);
    close(e.fd);
  });
  std::thread sender([&] {
    if (!enter(lab.a)) return;
    End e;
    e.fd = udp_socket(lab.addr_a, kPort + 2);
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

}  // namespace

int main() {
  quor_platform_install_host_hooks();
  Lab lab;
  if (!lab.ok) return 0;
  double tcp = tcp_run(lab);
  double stream = stream_run(lab);
  if (tcp <= 0 || stream <= 0) {
    printf("bench_direct_stream: a transfer did not finish (tcp %.3f s, stream %.3f s)\n", tcp, stream);
    return 1;
  }
  double mb = static_cast<double>(kBytes) / 1e6;
  printf("%zu MiB between two namespaces over one veth pair\n", kBytes >> 20);
  printf("  TCP:    %8.1f MB/s\n", mb / tcp);
  printf("  stream: %8.1f MB/s\n", mb / stream);
  printf("  ratio stream/TCP: %.2f (goal >= 0.5)\n", tcp / stream);
  const quor_stream_stats& st = g_sender_stats;
  printf("  stream datagrams sent %llu, of them retransmitted %llu (%.1f%%)\n",
         static_cast<unsigned long long>(st.sent), static_cast<unsigned long long>(st.retransmitted),
         st.sent ? 100.0 * static_cast<double>(st.retransmitted) / static_cast<double>(st.sent) : 0.0);
  return 0;
}
