// bench_sync_cores [count ...]: discussions with a comment under each, synced
// between two real backends as the program builds them (build_backend), each
// on a quor-core process of its own on loopback. A (in this process) holds
// `count` discussions shared with B and one comment under each, made and
// signed as document.add makes them; B is a backend process of its own (this
// program again). Once the two become contacts, the clock runs until B's
// rendered rows (rendered.db) hold every discussion and every comment.
// Prints documents per second, the single-core Ed25519 verify rate sampled
// during the run (a short sample every few seconds) and their ratio, and B's
// resident memory before the link and its peak growth during the sync, read
// from /proc with nothing trimmed by the bench. By default 1,000 and 10,000
// discussions in turn, each on fresh nodes; a run reports its progress on
// standard error every 30 s.
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tessra/backend/shell/tests/bulk_documents.h"
#include "tessra/backend/shell/tests/two_nodes.h"

#include "verify_rate.h"

namespace {

using bench_sync::Clock;
using bench_sync::seconds_since;
using bench_sync::verify_rate;
using tessra::testing::Node;

// VmRSS and VmHWM of a process in MiB.
std::pair<double, double> rss_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  double rss = 0, hwm = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) rss = std::atof(line.c_str() + 6) / 1024.0;
    if (line.rfind("VmHWM:", 0) == 0) hwm = std::atof(line.c_str() + 6) / 1024.0;
  }
  return {rss, hwm};
}

// Rows of rendered tables, read beside the backend that writes them. The
// connection stays open: opening one per look reads the schema each time, and
// the bench looks every few milliseconds.
class RowCounter {
 public:
  explicit RowCounter(std::string path) : path_(std::move(path)) {}
  ~RowCounter() { sqlite3_close(db_); }
  RowCounter(const RowCounter&) = delete;
  RowCounter& operator=(const RowCounter&) = delete;

  long rows(const std::string& table) {
    if (!db_ && sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      sqlite3_close(db_);
      db_ = nullptr;
      return -1;
    }
    sqlite3_busy_timeout(db_, 2000);
    long n = -1;
    sqlite3_stmt* st = nullptr;
    const std::string sql = "SELECT COUNT(*) FROM " + table;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    if (n < 0) {
      // The table may not be there yet: look again on a fresh connection.
      sqlite3_close(db_);
      db_ = nullptr;
    }
    return n;
  }

 private:
  std::string path_;
  sqlite3* db_ = nullptr;
};

// The receiving backend: builds itself on the state and socket it is given
// and runs until killed.
int receiver_main() {
  auto parts = tessra::shell::build_backend(std::getenv("BENCH_RECEIVER_STATE"), std::getenv("BENCH_RECEIVER_SOCK"));
  if (!parts.ok()) {
    std::fprintf(stderr, "receiver: %s\n", parts.error().c_str());
    return 1;
  }
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

struct Run {
  double seconds = 0;
  double verify = 0;
  double idle_mib = 0, peak_mib = 0;
  long discussions = 0, comments = 0;
  bool done = false;
};

std::optional<Run> sync_once(int count) {
  Node a, b;
  tessra::testing::start_node(a, "alice");
  tessra::testing::start_granted_core(b, "bob");
  if (!a.parts.sync || !b.core) return std::nullopt;
  char self[4096] = {0};
  if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return std::nullopt;
  setenv("BENCH_RECEIVER_STATE", b.state().c_str(), 1);
  setenv("BENCH_RECEIVER_SOCK", b.sock.c_str(), 1);
  auto receiver = std::make_unique<quor_test::CoreProcess>(self, b.dir, std::vector<std::string>{});
  unsetenv("BENCH_RECEIVER_STATE");
  unsetenv("BENCH_RECEIVER_SOCK");
  RowCounter rendered(b.state() + "/rendered.db");

  const auto made = Clock::now();
  int failed = 0;
  auto rooms = tessra::testing::bulk::make_discussions(*a.parts.services->store, a.uid, b.uid, count, &failed);
  tessra::testing::bulk::make_comments(*a.parts.services->store, a.uid, rooms, 1, &failed);
  if (failed) std::fprintf(stderr, "  %d documents not made\n", failed);
  std::fprintf(stderr, "  %d discussions and %d comments made on A in %.1f s\n", count, count, seconds_since(made));
  // B has started and settled before the clock runs.
  if (!tessra::testing::wait_for([&] { return rendered.rows("discussion") == 0; }, std::chrono::seconds(60)))
    return std::nullopt;
  std::this_thread::sleep_for(std::chrono::seconds(1));

  Run run;
  run.idle_mib = rss_of(receiver->pid()).first;
  std::atomic<bool> sampling{true};
  std::mutex mu;  // guards samples
  std::vector<double> samples;
  std::thread sampler([&] {
    auto next_verify = Clock::now();
    while (sampling) {
      if (Clock::now() >= next_verify) {
        const double v = verify_rate(0.2);
        std::lock_guard<std::mutex> l(mu);
        samples.push_back(v);
        next_verify = Clock::now() + std::chrono::seconds(3);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  const auto start = Clock::now();
  tessra::testing::make_contacts(a, b);
  // A long share says how far it got every half minute.
  auto next_report = Clock::now() + std::chrono::seconds(30);
  run.done = tessra::testing::wait_for(
      [&] {
        run.discussions = rendered.rows("discussion");
        run.comments = rendered.rows("comment");
        if (Clock::now() >= next_report) {
          std::fprintf(stderr, "  %.0f s: B renders %ld discussions and %ld comments of %d, RSS %.0f MiB\n",
                       seconds_since(start), run.discussions, run.comments, count, rss_of(receiver->pid()).first);
          next_report += std::chrono::seconds(30);
        }
        return run.discussions >= count && run.comments >= count;
      },
      std::chrono::seconds(3600));
  run.seconds = seconds_since(start);
  sampling = false;
  sampler.join();
  run.peak_mib = rss_of(receiver->pid()).second;
  {
    std::lock_guard<std::mutex> l(mu);
    double sum = 0;
    for (double v : samples) sum += v;
    run.verify = samples.empty() ? verify_rate(1.0) : sum / double(samples.size());
  }
  receiver->kill_now(SIGTERM);
  (void)receiver->wait_exit(10000);
  // With QUOR_SYNC_LOG, the receiver's own lines say where its time went.
  if (std::getenv("QUOR_SYNC_LOG")) std::fprintf(stderr, "-- receiver --\n%s", receiver->output().c_str());
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("BENCH_RECEIVER_STATE")) return receiver_main();
  std::vector<int> counts;
  for (int i = 1; i < argc; i++) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {1000, 10000};
  std::printf("A->B: discussions and a comment under each, two backends (B a process of its own), two quor-core processes\n");
  std::printf("%-8s %9s %9s %10s %7s %8s %9s %9s %9s %8s\n", "rooms", "seconds", "docs/s", "verify/s", "ratio", "goal",
              "idle MiB", "peak MiB", "growth", "goal");
  bool all = true;
  for (int count : counts) {
    auto run = sync_once(count);
    if (!run) {
      std::printf("%-8d set-up failed\n", count);
      all = false;
      continue;
    }
    const double rate = 2.0 * count / run->seconds;
    std::printf("%-8d %9.2f %9.0f %10.0f %7.3f %8s %9.0f %9.0f %9.0f %8s%s\n", count, run->seconds, rate, run->verify,
                rate / run->verify, ">= 0.5", run->idle_mib, run->peak_mib, run->peak_mib - run->idle_mib, "< 300",
                run->done ? "" : "  (incomplete)");
    if (!run->done)
      std::printf("         B renders %ld discussions and %ld comments of %d\n", run->discussions, run->comments, count);
    std::fflush(stdout);
    all = all && run->done;
  }
  return all ? 0 : 1;
}
