#include "platform/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>

using platform::block_on;
using platform::Runtime;
using platform::RuntimeOptions;

namespace {

// Polls until cond holds or a generous deadline passes.
bool eventually(const std::function<bool()>& cond) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Each level posts the next one and blocks until it is done: in a fixed pool
// smaller than the depth this deadlocks.
int nest(Runtime& rt, int depth) {
  if (depth == 0) return 0;
  auto inner = block_on(rt.spawn_blocking([&rt, depth] { return nest(rt, depth - 1); }));
  return inner.ok() ? *inner + 1 : -1000;
}

}  // namespace

TEST(Runtime, TaskWaitingForALaterTaskCompletes) {
  Runtime rt(RuntimeOptions{64, std::chrono::milliseconds(5000)});
  // The first task waits on a promise that only a task posted after it keeps.
  std::promise<int> handoff;
  auto waiter = rt.spawn_blocking([&] { return handoff.get_future().get() * 2; });
  auto keeper = rt.spawn_blocking([&] { handoff.set_value(21); });
  ASSERT_TRUE(block_on(std::move(keeper)).ok());
  auto r = block_on(std::move(waiter));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 42);
}

TEST(Runtime, GrowsForNestedBlockingWaits) {
  Runtime rt(RuntimeOptions{64, std::chrono::milliseconds(5000)});
  auto r = block_on(rt.spawn_blocking([&rt] { return nest(rt, 40); }));
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(*r, 40);
  EXPECT_GE(rt.peak_threads(), 41u);
  EXPECT_LE(rt.peak_threads(), 64u);
}

TEST(Runtime, IdleThreadsAreReused) {
  Runtime rt(RuntimeOptions{64, std::chrono::milliseconds(5000)});
  for (int i = 0; i < 100; i++) {
    ASSERT_TRUE(block_on(rt.spawn_blocking([] {})).ok());
    // Once the thread is back, the next task must go to it.
    ASSERT_TRUE(eventually([&] { return rt.idle_threads() == rt.threads(); }));
  }
  EXPECT_EQ(rt.peak_threads(), 1u);
}

TEST(Runtime, StaysWithinItsCap) {
  Runtime rt(RuntimeOptions{2, std::chrono::milliseconds(5000)});
  std::atomic<int> running{0}, most{0};
  std::vector<std::future<void>> all;
  for (int i = 0; i < 20; i++) {
    all.push_back(rt.spawn_blocking([&] {
      int now = ++running;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {}
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      --running;
    }));
  }
  for (auto& f : all) ASSERT_TRUE(block_on(std::move(f)).ok());
  EXPECT_LE(most.load(), 2);
  EXPECT_LE(rt.peak_threads(), 2u);
}

TEST(Runtime, IdleThreadsRetire) {
  Runtime rt(RuntimeOptions{64, std::chrono::milliseconds(20)});
  std::atomic<int> arrived{0};
  std::vector<std::future<void>> all;
  for (int i = 0; i < 8; i++) {
    all.push_back(rt.spawn_blocking([&] {
      ++arrived;
      // Hold all eight threads at once so the pool has to grow to eight.
      while (arrived.load() < 8) std::this_thread::yield();
    }));
  }
  for (auto& f : all) ASSERT_TRUE(block_on(std::move(f)).ok());
  EXPECT_EQ(rt.peak_threads(), 8u);
  EXPECT_TRUE(eventually([&] { return rt.threads() == 0; }));
  // A retired pool still takes work.
  auto r = block_on(rt.spawn_blocking([] { return 7; }));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 7);
}

TEST(Runtime, FailuresComeBackAsTaskErrors) {
  Runtime rt;
  auto r = block_on(rt.spawn_blocking([]() -> int { throw std::runtime_error("disk on fire"); }));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "disk on fire");

  // A throwing fire-and-forget task does not take its thread down with it.
  rt.spawn([] { throw std::runtime_error("ignored"); });
  auto after = block_on(rt.spawn_blocking([] { return 1; }));
  ASSERT_TRUE(after.ok());
}

TEST(Runtime, DestructorRunsQueuedWork) {
  std::atomic<int> done{0};
  {
    Runtime rt(RuntimeOptions{1, std::chrono::milliseconds(5000)});
    for (int i = 0; i < 50; i++) rt.spawn([&] { ++done; });
  }
  EXPECT_EQ(done.load(), 50);
}

TEST(Runtime, GlobalFreeFunctions) {
  std::atomic<bool> ran{false};
  std::promise<void> spawned;
  platform::spawn([&] {
    ran = true;
    spawned.set_value();
  });
  spawned.get_future().wait();
  EXPECT_TRUE(ran.load());
  auto r = block_on(platform::spawn_blocking([] { return std::string("ok"); }));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "ok");
}
