// bench_sync_latency [held ...]: the time from one write on A until B shows
// it, with B holding `held` discussions of its own (by default 0, 1,000 and
// 10,000), between two real backends as the program builds them, each on a
// quor-core process of its own on loopback. The write is a discussion shared
// with B, made through document.add on A's bridge; B "shows" it once its
// discussion.get answers. Each figure is the median of several writes, beside
// the ratio to the figure with nothing held and its goal.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

bool shows(Node& n, const ds::Value& hash) {
  auto r = n.call("discussion.get", ds::array_value({hash}));
  return r && appbase::testing::entry(*r, "ack") != nullptr;
}

// Milliseconds of each write until B showed it; nothing when set-up failed.
std::optional<std::vector<double>> latencies(int held) {
  Node a, b;
  tessra::testing::start_node(a, "alice");
  tessra::testing::start_node(b, "bob");
  if (!a.parts.sync || !b.parts.sync) return std::nullopt;
  int failed = 0;
  tessra::testing::bulk::make_discussions(*b.parts.services->store, b.uid, std::nullopt, held, &failed);
  if (failed) return std::nullopt;
  tessra::testing::link(a, b);
  std::vector<double> out;
  for (int i = 0; i < kWrites; i++) {
    tessra::testing::settle(a, b);
    ds::Document doc = tessra::testing::bulk::discussion_doc(a.uid, b.uid, "write " + std::to_string(i));
    const auto start = Clock::now();
    auto r = a.call("document.add", ds::array_value({a.uid_value(), ds::text_value("discussion"), doc.value()}));
    if (!r || !appbase::testing::entry(*r, "ack")) return std::nullopt;
    const ds::Value hash = appbase::testing::ack_data(*r);
    const auto give_up = Clock::now() + std::chrono::seconds(120);
    while (!shows(b, hash)) {
      if (Clock::now() > give_up) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    out.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> helds;
  for (int i = 1; i < argc; i++) helds.push_back(std::atoi(argv[i]));
  if (helds.empty()) helds = {0, 1000, 10000};
  std::printf("one write on A until B shows it, loopback; median of %d writes\n", kWrites);
  std::printf("%-8s %10s %10s %10s %8s %8s\n", "B holds", "median ms", "min ms", "max ms", "ratio", "goal");
  double reference = 0;
  bool all = true;
  for (int held : helds) {
    auto got = latencies(held);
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
  return all ? 0 : 1;
}
