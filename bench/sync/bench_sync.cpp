// bench_sync [count ...]: A holds `count` small notes shared with B (by
// default 100, 1,000 and 10,000 in turn, each on fresh nodes); B connects,
// discovers, verifies and injects them all. Prints the documents per second
// beside the Ed25519 verifications per second measured right after each run,
// which bound what sync can reach (every document is one verification), and
// the ratio with its goal.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "quor-sdk/sync/sync_test_net.h"

#include "verify_rate.h"

namespace {

using bench_sync::Clock;

using bench_sync::seconds_since;
using bench_sync::verify_rate;

struct Run {
  double seconds = 0;
  int missing = 0;
  bool done = false;
};

Run sync_once(const char* base, int count) {
  quor::testing::SyncNet net(base);
  auto& a = net.add_node("a", 1);
  auto& b = net.add_node("b", 2);
  std::vector<ds::Hash32> roots;
  for (int i = 0; i < count; i++) {
    ds::Document d = ds::testing_fixture::jdoc(R"({"_type":"note"})");
    d.set("title", ds::text_value("note " + std::to_string(i)));
    d.set("time", ds::int_value(1000 + i));
    d.set("share", ds::map_value({{ds::text_value("users"),
                                   ds::map_value({{ds::text_value(ds::to_hex(b.id.uid)), ds::bool_value(true)}})}}));
    roots.push_back(a.add(std::move(d), *net.keys, 1 + i));
  }
  Run run;
  const auto start = Clock::now();
  net.link(a, b);
  run.done = quor::testing::wait_until(
      [&] {
        if (b.changed_calls.load() < 1) return false;
        auto last = b.persistence->get_log_entry(roots.back());
        return last && last.value();
      },
      std::chrono::seconds(600));
  run.seconds = seconds_since(start);
  for (const auto& r : roots) {
    auto e = b.persistence->get_log_entry(r);
    if (!e || !e.value()) run.missing++;
  }
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> counts;
  for (int i = 1; i < argc; i++) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {100, 1000, 10000};
  // On a RAM disk when there is one: the figure is sync's cost, not fsync's.
  const char* base = std::getenv("BENCH_DIR") ? std::getenv("BENCH_DIR") : "/dev/shm";
  std::printf("files under %s; A->B over the in-process test net\n", base);
  std::printf("%-8s %10s %10s %12s %8s %8s\n", "docs", "seconds", "docs/s", "verify/s", "ratio", "goal");
  bool all = true;
  for (int count : counts) {
    const Run run = sync_once(base, count);
    const double verifies_per_s = verify_rate(0.5);
    const double docs_per_s = count / run.seconds;
    std::printf("%-8d %10.2f %10.0f %12.0f %8.3f %8s", count, run.seconds, docs_per_s, verifies_per_s,
                docs_per_s / verifies_per_s, ">= 0.50");
    if (!run.done) std::printf("  (not finished within 600 s)");
    if (run.missing) std::printf("  (%d missing)", run.missing);
    std::printf("\n");
    all = all && run.done && run.missing == 0;
  }
  std::printf("ratio = documents synced per second / Ed25519 verifications per second\n");
  return all ? 0 : 1;
}
