#include "quor-sdk/sync/sync_notify.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <vector>

#include "quor-sdk/sync/sync_test_net.h"

namespace quor {
namespace {

using namespace std::chrono_literals;
using Instant = ThrottleHooks::Instant;

// A throttle on a clock that only moves when told to; a trailing "thread"
// is a body held until the test runs it, and its sleep moves the clock.
struct Stepped {
  Instant t0 = Instant() + 1h;
  Instant now = t0;
  std::vector<std::chrono::milliseconds> sent;  // time of each notice, from t0
  std::deque<std::pair<Instant, std::function<void()>>> trails;  // (started at, body)
  Instant trail_started = t0;
  std::shared_ptr<NotifyThrottle> throttle;

  Stepped() {
    ThrottleHooks hooks;
    hooks.now = [this] { return now; };
    // A sleep ends d after its thread started, or now if that has passed.
    hooks.sleep = [this](std::chrono::milliseconds d) { now = std::max(now, trail_started + d); };
    hooks.start_trail = [this](std::function<void()> body) {
      trails.emplace_back(now, std::move(body));
      return true;
    };
    throttle = NotifyThrottle::create(
        [this] { sent.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(now - t0)); }, hooks);
  }
  void at(std::chrono::milliseconds t) {
    if (t0 + t > now) now = t0 + t;
    throttle->notify();
  }
  // Runs the oldest trailing thread.
  void run_trail() {
    auto [started, body] = std::move(trails.front());
    trails.pop_front();
    trail_started = started;
    body();
  }
  // Runs the trailing threads until none is left.
  void settle() {
    while (!trails.empty()) run_trail();
  }
};

TEST(NotifyThrottle, BurstGivesOneNoticeAtOnceAndOneAtTheEndOfTheWindow) {
  Stepped s;
  s.at(0ms);
  s.at(40ms);
  s.at(90ms);
  EXPECT_EQ(s.sent, std::vector<std::chrono::milliseconds>{0ms});
  EXPECT_EQ(s.trails.size(), 1u);
  s.settle();
  EXPECT_EQ(s.sent, (std::vector<std::chrono::milliseconds>{0ms, 250ms}));
  EXPECT_TRUE(s.throttle->idle());
}

TEST(NotifyThrottle, QuietWindowReturnsToIdleAndTheNextNoticeGoesAtOnce) {
  Stepped s;
  s.at(0ms);
  s.settle();  // nothing pending: idle again at 250 ms
  EXPECT_TRUE(s.throttle->idle());
  s.at(300ms);
  EXPECT_EQ(s.sent, (std::vector<std::chrono::milliseconds>{0ms, 300ms}));
}

TEST(NotifyThrottle, SteadyStreamGivesOneNoticePerWindowWithOneTrailAtATime) {
  Stepped s;
  // peer.notify every 10 ms for two seconds; a trailing thread wakes when
  // the clock reaches the end of its window.
  for (auto t = 0ms; t < 2000ms; t += 10ms) {
    while (!s.trails.empty() && s.t0 + t >= s.trails.front().first + kNotifyWindow) {
      EXPECT_EQ(s.trails.size(), 1u);
      s.run_trail();
    }
    s.at(t);
  }
  s.settle();
  std::vector<std::chrono::milliseconds> want;
  for (auto t = 0ms; t <= 2000ms; t += 250ms) want.push_back(t);
  EXPECT_EQ(s.sent, want);
  EXPECT_TRUE(s.throttle->idle());
}

TEST(NotifyThrottle, WithoutATrailThreadThePendingNoticeWaitsForTheNextOneAfterTheWindow) {
  Stepped s;
  ThrottleHooks hooks;
  hooks.now = [&] { return s.now; };
  hooks.start_trail = [](std::function<void()>) { return false; };
  int sent = 0;
  auto throttle = NotifyThrottle::create([&] { sent++; }, hooks);
  throttle->notify();
  s.now += 100ms;
  throttle->notify();
  EXPECT_EQ(sent, 1);
  s.now += 200ms;
  throttle->notify();
  EXPECT_EQ(sent, 2);
}

// The real clock and threads, with notices reaching a follower of the
// protocol server's "signals".
TEST(NotifyThrottle, NoticesReachSignalFollowersOnTheRealClock) {
  auto server = std::make_shared<RpcServer>();
  server->register_method("signals", sync_signals_method());
  uint64_t session = server->add_session();
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> notices;
  FrameSink sink = [&](const ds::Value& v) -> platform::Result<void, RpcError> {
    const ds::Value* d = ds::map_get(v.map, "data");
    if (d && *d == ds::array_value({ds::text_value("document.changed")})) {
      std::lock_guard<std::mutex> l(mu);
      notices.push_back(std::chrono::steady_clock::now());
    }
    return {};
  };
  const ds::Value follow = ds::map_value({{ds::text_value("op"), ds::text_value("signals")},
                                         {ds::text_value("args"), ds::array_value()},
                                         {ds::text_value("id"), ds::int_value(1)}});
  server->dispatch(follow, sink, session);
  auto throttle = NotifyThrottle::create([server] { broadcast_document_changed(*server); });
  auto count = [&] {
    std::lock_guard<std::mutex> l(mu);
    return notices.size();
  };
  throttle->notify();
  throttle->notify();
  throttle->notify();
  EXPECT_EQ(count(), 1u);
  ASSERT_TRUE(testing::wait_until([&] { return count() == 2; }));
  ASSERT_TRUE(testing::wait_until([&] { return throttle->idle(); }));
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(notices.size(), 2u);
  EXPECT_GE(notices[1] - notices[0], kNotifyWindow);
}

}  // namespace
}  // namespace quor
