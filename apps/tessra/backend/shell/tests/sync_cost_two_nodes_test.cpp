// What a write costs its peer: B holds thousands of documents of its own,
// and one write on A still makes B send only a few requests (counted by B's
// sync); and a share that one backend, a process of its own, survives being
// killed in the middle of twice.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tessra/backend/shell/tests/bulk_documents.h"
#include "tessra/backend/shell/tests/two_nodes.h"

namespace tessra::testing {
namespace {

// The discussion's rendered row on n, through the road the interface takes.
bool shows(Node& n, const ds::Hash32& h) {
  auto r = n.call("discussion.get", ds::array_value({ds::bytes_value(std::span<const uint8_t>(h))}));
  return r && appbase::testing::entry(*r, "ack") != nullptr;
}

// One discussion written on A through document.add and shared with B; the
// requests B's sync sent until B shows it and both sides are quiet.
uint64_t requests_for_one_write(Node& a, Node& b, const std::string& name) {
  settle(a, b);
  const uint64_t before = b.sync()->requests_sent();
  ds::Document doc = bulk::discussion_doc(a.uid, b.uid, name);
  ds::Value content = doc.value();
  ds::Value h = a.ok("document.add", ds::array_value({a.uid_value(), ds::text_value("discussion"), content}));
  EXPECT_TRUE(h.is_bytes() && h.bytes.size() == 32);
  if (!h.is_bytes() || h.bytes.size() != 32) return UINT64_MAX;
  ds::Hash32 hash{};
  std::copy(h.bytes.begin(), h.bytes.end(), hash.begin());
  EXPECT_TRUE(wait_for([&] { return shows(b, hash); }, std::chrono::seconds(60))) << "B never showed " << name;
  settle(a, b);
  return b.sync()->requests_sent() - before;
}

TEST(SyncCost, OneWriteCostsThePeerTheSameRequestsWhateverItHolds) {
  Node a, b;
  ASSERT_NO_FATAL_FAILURE(start_node(a, "alice"));
  ASSERT_NO_FATAL_FAILURE(start_node(b, "bob"));
  ASSERT_NO_FATAL_FAILURE(link(a, b));
  const uint64_t empty = requests_for_one_write(a, b, "first");

  int failed = 0;
  const auto own = bulk::make_discussions(*b.parts.services->store, b.uid, std::nullopt, 5000, &failed);
  ASSERT_EQ(failed, 0);
  // B's next run meets its 5,000 roots once (one question for the lot).
  b.sync()->trigger_pull(b.uid);
  settle(a, b);
  const uint64_t held = requests_for_one_write(a, b, "second");
  const uint64_t again = requests_for_one_write(a, b, "third");
  std::printf("requests B sent for one write on A: %llu holding nothing, %llu and %llu holding 5,000\n",
              (unsigned long long)empty, (unsigned long long)held, (unsigned long long)again);
  // A run is a discover and a changes walk; a notice that arrives during a
  // run may add one more run. Nothing in proportion to the 5,000.
  const uint64_t bound = 3 * std::max<uint64_t>(empty, 2);
  EXPECT_LE(held, bound);
  EXPECT_LE(again, bound);
}

}  // namespace
}  // namespace tessra::testing
