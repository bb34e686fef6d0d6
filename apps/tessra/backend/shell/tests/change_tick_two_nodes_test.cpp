// What the page hears of a pull run that lands many records: one change tick
// ("document.changed") once they are all rendered, however many render
// batches the run took, so that every open list reads again once.
#include <string>

#include "tessra/backend/shell/tests/bulk_documents.h"
#include "tessra/backend/shell/tests/two_nodes.h"

namespace tessra::testing {
namespace {

using appbase::testing::count_topic;

bool shows(Node& n, const ds::Hash32& h) {
  auto r = n.call("discussion.get", ds::array_value({ds::bytes_value(std::span<const uint8_t>(h))}));
  return r && appbase::testing::entry(*r, "ack") != nullptr;
}

TEST(ChangeTick, APullRunOfManyBatchesTicksThePageOnceAfterItsRecordsAreRendered) {
  Node a, b;
  ASSERT_NO_FATAL_FAILURE(start_node(a, "alice"));
  ASSERT_NO_FATAL_FAILURE(start_node(b, "bob"));
  ASSERT_NO_FATAL_FAILURE(link(a, b));
  ASSERT_NO_FATAL_FAILURE(follow_bus(b));

  // Written straight into A's store, so no notice reaches B: the landing
  // comes from the one run asked for below. More than two pages of a reply
  // (ds::PageLimits), each stored and rendered as a batch of its own.
  constexpr int kShared = 4500;
  int failed = 0;
  const auto shared = bulk::make_discussions(*a.parts.services->store, a.uid, b.uid, kShared, &failed);
  ASSERT_EQ(failed, 0);
  ASSERT_EQ(shared.size(), size_t(kShared));

  const size_t ticks_before = count_topic(b.signals(), "document.changed");
  const uint64_t requests_before = b.sync()->requests_sent();
  const uint64_t runs_before = b.sync()->pulls_started();
  b.sync()->trigger_pull(b.uid);
  ASSERT_TRUE(wait_for([&] { return shows(b, shared.front()) && shows(b, shared.back()); }, std::chrono::seconds(120)))
      << b.core->output();
  settle(a, b);
  // The tick arrives after the last batch is rendered: every list read on
  // it sees the whole landing.
  ASSERT_TRUE(wait_for([&] { return count_topic(b.signals(), "document.changed") > ticks_before; },
                       std::chrono::seconds(30)));

  const uint64_t runs = b.sync()->pulls_started() - runs_before;
  const uint64_t requests = b.sync()->requests_sent() - requests_before;
  EXPECT_GE(requests, 3u) << "the run should have taken several pages";
  EXPECT_EQ(count_topic(b.signals(), "document.changed") - ticks_before, 1u) << "pull runs: " << runs;
  EXPECT_EQ(count_topic(b.signals(), "document.sync.end"), 0u);
}

}  // namespace
}  // namespace tessra::testing
