// Which roots a pull run takes early, and which it is left to pull itself.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "quor-sdk/sync/sync_early.h"

namespace quor {
namespace {

ds::Hash32 h(uint8_t n) {
  ds::Hash32 x{};
  x[0] = n;
  return x;
}

// A root is offered once, when it is both listed and landed, whichever
// comes first; a listing after it was offered leaves it to the run.
TEST(EarlyPulls, ARootIsOfferedOnceWhenListedAndLandedAndALaterListingLeavesItToTheRun) {
  struct Case {
    const char* name;
    std::vector<std::pair<bool, std::vector<uint8_t>>> steps;  // (listed?, roots)
    std::vector<std::vector<uint8_t>> offered;                // what each step gives back
  };
  const std::vector<Case> cases = {
      {"listed, then landed", {{true, {1, 2}}, {false, {1}}}, {{}, {1}}},
      {"landed, then listed", {{false, {1, 2}}, {true, {2, 3}}}, {{}, {2}}},
      {"landed twice", {{true, {1}}, {false, {1}}, {false, {1}}}, {{}, {1}, {}}},
      {"listed on two pages first", {{true, {1}}, {true, {1}}, {false, {1}}}, {{}, {}, {1}}},
      {"never landed", {{true, {1, 2}}}, {{}}},
  };
  for (const Case& c : cases) {
    EarlyPulls early;
    for (size_t i = 0; i < c.steps.size(); i++) {
      std::vector<ds::Hash32> roots;
      for (uint8_t n : c.steps[i].second) roots.push_back(h(n));
      std::vector<ds::Hash32> want;
      for (uint8_t n : c.offered[i]) want.push_back(h(n));
      EXPECT_EQ(early.match(roots, c.steps[i].first), want) << c.name << ", step " << i;
    }
  }

  EarlyPulls early;
  early.match({h(1), h(2), h(3)}, true);
  early.push(early.match({h(1), h(2), h(3)}, false));
  early.close();
  const std::vector<ds::Hash32> group = early.take(8);
  ASSERT_EQ(group.size(), 3u);
  early.pulled({h(1), h(2)});  // the pull of 3 failed
  early.match({h(2)}, true);   // 2 changed again meanwhile
  EXPECT_FALSE(early.left_to_run(h(1)));
  EXPECT_TRUE(early.left_to_run(h(2)));
  EXPECT_TRUE(early.left_to_run(h(3)));
  EXPECT_TRUE(early.left_to_run(h(4)));
}

// A lane waits for a whole group; closing hands out the rest, stopping
// hands out nothing more and leaves what was queued to the run.
TEST(EarlyPulls, ALaneWaitsForAWholeGroupUntilTheQueueClosesOrStops) {
  EarlyPulls early;
  early.push({h(1), h(2), h(3)});
  auto lane = std::async(std::launch::async, [&] { return early.take(4); });
  EXPECT_EQ(lane.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  early.push({h(4), h(5)});
  EXPECT_EQ(lane.get(), (std::vector<ds::Hash32>{h(1), h(2), h(3), h(4)}));

  auto rest = std::async(std::launch::async, [&] { return early.take(4); });
  early.close();
  EXPECT_EQ(rest.get(), std::vector<ds::Hash32>{h(5)});
  EXPECT_TRUE(early.take(4).empty());

  EarlyPulls stopped;
  stopped.push({h(1)});
  auto waiting = std::async(std::launch::async, [&] { return stopped.take(4); });
  stopped.stop();
  EXPECT_TRUE(waiting.get().empty());
  stopped.push({h(2), h(3), h(4), h(5)});
  EXPECT_TRUE(stopped.take(4).empty());
  EXPECT_TRUE(stopped.left_to_run(h(1)));
}

}  // namespace
}  // namespace quor
