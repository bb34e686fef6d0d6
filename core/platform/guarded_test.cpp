/*
 * Exercises the poisoning of Guarded and the arrival order of FifoMutex with real threads. Tests
 * that depend on queue order wait until waiters() shows a thread in the queue before going on, so
 * they do not rely on sleep times.
 */
#include "platform/guarded.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

using platform::FifoGuarded;
using platform::FifoMutex;
using platform::Guarded;

namespace {

// Polls until the condition holds, giving up after ten seconds so that a lost wake-up shows as a
// failed check instead of an endless loop.
bool eventually(const std::function<bool()>& cond) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Takes the lock inside a destructor that runs during unwinding and releases
// it normally: that holder did not fail, so nothing is poisoned.
struct LocksWhileUnwinding {
  Guarded<int>* g;
  ~LocksWhileUnwinding() {
    auto a = g->lock();
    if (a) **a += 1;
  }
};

}  // namespace

TEST(Guarded, PoisonedOnlyWhenAHolderUnwinds) {
  struct Case {
    const char* what;
    void (*hold)(Guarded<int>&);
    bool poisoned;
  };
  const Case cases[] = {
      {"normal release", [](Guarded<int>& g) { auto a = g.lock(); **a = 1; }, false},
      {"exception caught while holding",
       [](Guarded<int>& g) {
         // The access is declared outside the try block, so it is destroyed after the exception
         // has been handled, when no more exceptions are in flight than at locking.
         auto a = g.lock();
         try {
           throw std::runtime_error("x");
         } catch (...) {
         }
       },
       false},
      {"holder unwinds",
       [](Guarded<int>& g) {
         try {
           // Here the access is destroyed by the unwinding itself: the count was 0 at locking and
           // is 1 at release, which poisons the lock.
           auto a = g.lock();
           **a = 2;
           throw std::runtime_error("x");
         } catch (...) {
         }
       },
       true},
      {"taken and released during another unwind",
       [](Guarded<int>& g) {
         try {
           // The destructor locks and releases while one exception is in flight, so the count is 1
           // both times and has not grown.
           LocksWhileUnwinding l{&g};
           throw std::runtime_error("x");
         } catch (...) {
         }
       },
       false},
  };
  for (const auto& c : cases) {
    Guarded<int> g("types lock");
    c.hold(g);
    EXPECT_EQ(g.poisoned(), c.poisoned) << c.what;
    // Poisoning is permanent for this object, so a later lock() must report it; after the other
    // cases it must succeed.
    auto again = g.lock();
    EXPECT_EQ(again.ok(), !c.poisoned) << c.what;
    if (!again.ok()) {
      EXPECT_EQ(again.error().message, "types lock poisoned") << c.what;
    }
  }
}

TEST(Guarded, PoisonSeenByOtherThreadsAndFifoVariant) {
  FifoGuarded<std::vector<int>> g("ds.db connection");
  std::thread t([&] {
    try {
      auto a = g.lock();
      (*a)->push_back(1);
      throw std::runtime_error("half-done");
    } catch (...) {
    }
  });
  // Joining first makes sure the other thread has unwound and released before this one locks.
  t.join();
  auto a = g.lock();
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().message, "ds.db connection poisoned");
  // The failed lock() released the mutex again.
  EXPECT_TRUE(g.mutex().try_lock());
  g.mutex().unlock();
}

TEST(FifoMutex, WaitersAreServedInTheOrderTheyAsked) {
  FifoGuarded<std::vector<int>> order("order");
  constexpr int kThreads = 16;
  std::vector<std::thread> threads;
  {
    // Holding the lock throughout the loop forces each new thread into the queue.
    auto held = order.lock();
    ASSERT_TRUE(held.ok());
    for (int i = 0; i < kThreads; i++) {
      threads.emplace_back([&order, i] {
        auto a = order.lock();
        (*a)->push_back(i);
      });
      // Start the next thread only once this one is queued, so the asking
      // order is known.
      ASSERT_TRUE(eventually([&] { return order.mutex().waiters() == size_t(i + 1); }));
    }
  }
  // The join must come after the scope above has released the lock, or the queued threads could
  // never finish.
  for (auto& t : threads) t.join();
  auto a = order.lock();
  std::vector<int> want;
  for (int i = 0; i < kThreads; i++) want.push_back(i);
  EXPECT_EQ(**a, want);
}

TEST(FifoMutex, TryLockDoesNotOvertakeQueuedWaiters) {
  FifoMutex m;
  m.lock();
  std::thread waiter([&] {
    m.lock();
    m.unlock();
  });
  ASSERT_TRUE(eventually([&] { return m.waiters() == 1; }));
  EXPECT_FALSE(m.try_lock());
  // Ownership goes straight to the queued waiter, which then unlocks with an empty queue and
  // leaves the mutex free.
  m.unlock();
  waiter.join();
  EXPECT_TRUE(m.try_lock());
  m.unlock();
}

TEST(FifoMutex, ExcludesUnderContention) {
  FifoGuarded<long> counter("counter", 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; i++) {
        auto a = counter.lock();
        // Reading and writing are separate steps, so two holders at once could lose an increment
        // and leave the total below 40000.
        long v = **a;
        **a = v + 1;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(**counter.lock(), 8 * 5000);
}
