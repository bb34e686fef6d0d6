#include "platform/single_flight.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

using platform::SingleFlight;

namespace {

bool eventually(const std::function<bool()>& cond) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// A pass that waits until the test lets it finish.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void wait() {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return open; });
  }
  void release() {
    std::lock_guard<std::mutex> l(mu);
    open = true;
    cv.notify_all();
  }
};

// However many requests come while a pass works (none, one, several), they
// cause at most one more pass, run by the caller that was working.
TEST(SingleFlight, RequestsDuringAPassFoldIntoExactlyOneMore) {
  struct Case {
    int requests_during_pass;
    int passes;
  };
  for (const Case c : {Case{0, 1}, Case{1, 2}, Case{5, 2}}) {
    SingleFlight flight;
    Gate gate;
    std::atomic<int> passes{0};
    auto work = [&] {
      if (passes.fetch_add(1) == 0) gate.wait();
    };
    std::thread first([&] { flight.run(work); });
    ASSERT_TRUE(eventually([&] { return passes.load() == 1; }));
    EXPECT_TRUE(flight.busy());
    for (int i = 0; i < c.requests_during_pass; i++) {
      // Returns at once: the pass is still held at the gate.
      std::thread([&] { flight.run(work); }).join();
    }
    EXPECT_EQ(passes.load(), 1);
    gate.release();
    first.join();
    EXPECT_EQ(passes.load(), c.passes) << c.requests_during_pass << " requests";
    EXPECT_FALSE(flight.busy());
  }
}

TEST(SingleFlight, ARequestAfterThePassEndedRunsAgain) {
  SingleFlight flight;
  int passes = 0;
  flight.run([&] { passes++; });
  flight.run([&] { passes++; });
  EXPECT_EQ(passes, 2);
}

TEST(SingleFlight, AThrowingPassFreesTheFlight) {
  SingleFlight flight;
  EXPECT_THROW(flight.run([] { throw std::runtime_error("boom"); }), std::runtime_error);
  EXPECT_FALSE(flight.busy());
  int passes = 0;
  flight.run([&] { passes++; });
  EXPECT_EQ(passes, 1);
}

// Many callers at once: never two passes at the same time, and the last
// request is always followed by a pass that starts after it.
TEST(SingleFlight, ConcurrentCallersNeverOverlapAndNoRequestIsLost) {
  SingleFlight flight;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<int> requested{0};
  std::atomic<int> seen{0};  // the newest request a pass has started after
  auto work = [&] {
    if (inside.fetch_add(1) != 0) overlapped = true;
    seen = requested.load();
    std::this_thread::yield();
    inside.fetch_sub(1);
  };
  std::vector<std::thread> callers;
  for (int t = 0; t < 8; t++) {
    callers.emplace_back([&] {
      for (int i = 0; i < 200; i++) {
        requested.fetch_add(1);
        flight.run(work);
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_FALSE(overlapped.load());
  EXPECT_EQ(seen.load(), requested.load());
}

}  // namespace
