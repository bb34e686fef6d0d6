// bench_sync_latency [loopback|delay] [held ...]: the time from one write on A
// until B shows it, with B holding `held` discussions of its own (by default
// 0, 1,000 and 10,000), between two real backends as the program builds them,
// each on a quor-core process of its own. The write is a discussion shared
// with B, made through document.add on A's bridge; B "shows" it once its
// discussion.get answers. Each figure is the median of several writes, beside
// the ratio to the figure with nothing held and its goal. B is measured as it
// runs once settled: one unmeasured write first, and its invitations task done
// with the queue of B's own bulk-made documents (the member rows it looks at
// once each), so no write pays for work that follows from B's own making.
//
// Two links, both by default: loopback, and a 50 ms round trip, where each
// core runs in a network namespace of its own and the two namespaces are
// joined through a wire that delays every frame 25 ms each way (delay_link.sh;
// needs root and the vde2 tools, else that run is skipped with a message). The
// backends stay in this process and reach their cores by Unix socket; the
// link's round trip is measured by a UDP echo across it and printed.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tessra/backend/shell/tests/bulk_documents.h"
#include "tessra/backend/shell/tests/two_nodes.h"

#include "verify_rate.h"

namespace {

using bench_sync::Clock;
using tessra::testing::Node;
constexpr int kWrites = 7;
constexpr int kOneWayDelayMs = 25;

// Where a node's core runs: loopback in this namespace, or a namespace of its
// own at `address`.
struct Place {
  std::string netns;
  std::string address = "127.0.0.1";
};

// The delayed link between two namespaces, held by delay_link.sh for as long as
// this object lives (and no longer than this process: the script ends when its
// input closes, and cleans up).
class DelayLink {
 public:
  DelayLink() = default;
  DelayLink(const DelayLink&) = delete;
  DelayLink& operator=(const DelayLink&) = delete;
  ~DelayLink() { stop(); }

  // The link up; an error text when it could not be made.
  std::optional<std::string> start(int one_way_ms) {
    const std::string tag = "tsb" + std::to_string(getpid());
    a = Place{tag + "a", "10.77.0.1"};
    b = Place{tag + "b", "10.77.0.2"};
    const std::string dir = "/tmp/" + tag + "-link";
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);
    pid_ = fork();
    if (pid_ < 0) return std::string("fork: ") + std::strerror(errno);
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      const std::string ms = std::to_string(one_way_ms);
      execl("/bin/bash", "bash", DELAY_LINK_SH, dir.c_str(), a.netns.c_str(), b.netns.c_str(), ms.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_script_ = in[1];
    // Its first line: "ready" or the step that failed.
    std::string line;
    const auto give_up = Clock::now() + std::chrono::seconds(30);
    while (line.find('\n') == std::string::npos) {
      const int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(give_up - Clock::now()).count());
      pollfd p{out[0], POLLIN, 0};
      if (left <= 0 || poll(&p, 1, left) <= 0) break;
      char c[256];
      const ssize_t n = read(out[0], c, sizeof c);
      if (n <= 0) break;
      line.append(c, static_cast<size_t>(n));
    }
    close(out[0]);
    if (line.rfind("ready", 0) != 0) return line.empty() ? std::string("delay_link.sh said nothing") : line;
    return std::nullopt;
  }

  void stop() {
    if (to_script_ >= 0) close(to_script_);
    to_script_ = -1;
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  Place a, b;

 private:
  pid_t pid_ = -1;
  int to_script_ = -1;
};

// A socket of `type` made inside network namespace `netns`; -1 on failure.
int socket_in(const std::string& netns, int type) {
  int out = -1;
  std::thread t([&] {
    const int ns = open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0) return;
    if (setns(ns, CLONE_NEWNET) == 0) out = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    close(ns);
  });
  t.join();
  return out;
}

// Median round trip in ms of small UDP datagrams from `from` to an echo at
// `to`, after one unmeasured probe (it pays for address resolution); nothing
// when probes went unanswered.
std::optional<double> link_rtt_ms(const Place& from, const Place& to) {
  const int echo = socket_in(to.netns, SOCK_DGRAM), probe = socket_in(from.netns, SOCK_DGRAM);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(7);
  inet_pton(AF_INET, to.address.c_str(), &at.sin_addr);
  std::atomic<bool> done{false};
  std::thread echoer;
  std::vector<double> rtts;
  if (echo >= 0 && probe >= 0 && bind(echo, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
      connect(probe, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) {
    echoer = std::thread([&] {
      while (!done) {
        pollfd p{echo, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[64];
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        const ssize_t n = recvfrom(echo, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&peer), &len);
        if (n > 0) sendto(echo, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&peer), len);
      }
    });
    for (int i = 0; i < 11; i++) {
      const auto start = Clock::now();
      char buf[64] = {static_cast<char>(i)};
      if (send(probe, buf, 16, 0) != 16) break;
      pollfd p{probe, POLLIN, 0};
      if (poll(&p, 1, 3000) <= 0 || recv(probe, buf, sizeof buf, 0) <= 0) continue;
      if (i > 0) rtts.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    done = true;
    echoer.join();
  }
  if (echo >= 0) close(echo);
  if (probe >= 0) close(probe);
  if (rtts.size() < 5) return std::nullopt;
  std::sort(rtts.begin(), rtts.end());
  return rtts[rtts.size() / 2];
}

// start_node of two_nodes.h with the core at `place`: inside its namespace
// when it has one, its host record naming the namespace's address.
bool start_node_at(Node& n, const std::string& name, const Place& place) {
  n.name = name;
  n.peer_port = quor_test::free_tcp_port();
  std::vector<std::string> args{"-l", "-b", "-p", std::to_string(n.peer_port), "-t", "unix:" + n.sock};
  std::string bin = QUOR_CORE_BIN;
  if (!place.netns.empty()) {
    args.insert(args.begin(), {"netns", "exec", place.netns, bin});
    bin = IP_BIN;
  }
  n.core = std::make_unique<quor_test::CoreProcess>(bin, n.dir, args);
  if (!n.core->wait_output("App transport: unix:" + n.sock)) return false;
  n.admin = quor_test::AppClient::connect_unix(n.sock);
  if (!n.admin || !n.admin->register_app(tessra::testing::wsid_of("tessra-admin"), "tessra-admin", {}, true))
    return false;
  auto id = quor_test::make_reachable_identity(*n.admin, name, n.peer_port, place.address);
  if (!id) return false;
  n.uid = id->uid;
  n.hid = id->hid;
  n.exported = id->exported;
  tessra::testing::grant_to_app(n);
  ::testing::internal::CaptureStderr();
  auto parts = tessra::shell::build_backend(n.state(), n.sock);
  (void)::testing::internal::GetCapturedStderr();
  if (!parts.ok()) return false;
  n.parts = std::move(parts.value());
  if (!n.parts.sync) return false;
  n.window = std::make_unique<tessra::testing::Window>(n.parts.registry->get("main"));
  return true;
}

bool shows(Node& n, const ds::Value& hash) {
  auto r = n.call("discussion.get", ds::array_value({hash}));
  return r && appbase::testing::entry(*r, "ack") != nullptr;
}

// Entries of the invitations queue in the rendered.db at `path`; -1 when it
// cannot be read.
long queued_members(const std::string& path) {
  sqlite3* db = nullptr;
  long n = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 2000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM members_changed", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return n;
}

// Writes `title` on A for B; true once B shows it.
bool write_seen(Node& a, Node& b, const std::string& title) {
  ds::Document doc = tessra::testing::bulk::discussion_doc(a.uid, b.uid, title);
  auto r = a.call("document.add", ds::array_value({a.uid_value(), ds::text_value("discussion"), doc.value()}));
  if (!r || !appbase::testing::entry(*r, "ack")) return false;
  const ds::Value hash = appbase::testing::ack_data(*r);
  const auto give_up = Clock::now() + std::chrono::seconds(120);
  while (!shows(b, hash)) {
    if (Clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Milliseconds of each write until B showed it; nothing when set-up failed.
std::optional<std::vector<double>> latencies(int held, const Place& pa, const Place& pb) {
  Node a, b;
  if (!start_node_at(a, "alice", pa) || !start_node_at(b, "bob", pb)) return std::nullopt;
  int failed = 0;
  tessra::testing::bulk::make_discussions(*b.parts.services->store, b.uid, std::nullopt, held, &failed);
  if (failed) return std::nullopt;
  tessra::testing::link(a, b);
  if (!a.sync()->has_peer(tessra::testing::peer_key_of(a, b))) return std::nullopt;
  // The first change B takes starts its invitations task on the queue.
  if (!write_seen(a, b, "warm-up")) return std::nullopt;
  const auto queued_since = Clock::now();
  while (queued_members(b.state() + "/rendered.db") != 0) {
    if (Clock::now() - queued_since > std::chrono::seconds(600)) {
      std::fprintf(stderr, "B's invitations queue did not empty\n");
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::fprintf(stderr, "  B holds %d: its invitations queue emptied %.1f s after the first write\n", held,
               bench_sync::seconds_since(queued_since));
  std::vector<double> out;
  for (int i = 0; i < kWrites; i++) {
    tessra::testing::settle(a, b);
    const auto start = Clock::now();
    if (!write_seen(a, b, "write " + std::to_string(i))) return std::nullopt;
    out.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// One table: every held count over the link between `pa` and `pb`.
bool run(const std::vector<int>& helds, const Place& pa, const Place& pb) {
  std::printf("%-8s %10s %10s %10s %8s %8s\n", "B holds", "median ms", "min ms", "max ms", "ratio", "goal");
  double reference = 0;
  bool all = true;
  for (int held : helds) {
    auto got = latencies(held, pa, pb);
    if (!got) {
      std::printf("%-8d set-up failed\n", held);
      all = false;
      continue;
    }
    const double m = median(*got);
    if (reference == 0) reference = m;
    const char* goal = held >= 100000 ? "<= 3" : "<= 2";
    std::printf("%-8d %10.1f %10.1f %10.1f %8.2f %8s\n", held, m, *std::min_element(got->begin(), got->end()),
                *std::max_element(got->begin(), got->end()), reference > 0 ? m / reference : 0.0, goal);
    std::fflush(stdout);
  }
  return all;
}

}  // namespace

int main(int argc, char** argv) {
  bool loopback = true, delayed = true;
  std::vector<int> helds;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    if (a == "loopback") {
      delayed = false;
    } else if (a == "delay") {
      loopback = false;
    } else {
      helds.push_back(std::atoi(argv[i]));
    }
  }
  if (helds.empty()) helds = {0, 1000, 10000};
  // A closed pipe to the link's script must not end the bench.
  signal(SIGPIPE, SIG_IGN);
  bool all = true;
  if (loopback) {
    std::printf("one write on A until B shows it, loopback; median of %d writes\n", kWrites);
    std::fflush(stdout);
    all = run(helds, Place{}, Place{}) && all;
  }
  if (delayed) {
    std::printf("one write on A until B shows it, %d ms each way between two namespaces; median of %d writes\n",
                kOneWayDelayMs, kWrites);
    DelayLink link;
    if (geteuid() != 0) {
      std::printf("skipped: needs root for the network namespaces\n");
    } else if (auto err = link.start(kOneWayDelayMs)) {
      std::printf("skipped: the delayed link could not be made (%s)\n", err->c_str());
    } else {
      auto rtt = link_rtt_ms(link.a, link.b);
      if (rtt) {
        std::printf("link round trip (UDP echo, median of 10): %.1f ms\n", *rtt);
      } else {
        std::printf("link round trip: no answer to the echo\n");
      }
      std::fflush(stdout);
      all = run(helds, link.a, link.b) && all;
    }
  }
  return all ? 0 : 1;
}
