// Named locks.
//
// Guarded<T> owns a value and the one lock that protects it, and carries the
// lock's name for error texts. A holder that unwinds with an exception while
// holding the lock leaves the value in an unknown state, so the lock marks
// itself poisoned and every later lock() fails with "<name> poisoned".
//
//   platform::Guarded<std::map<K, V>> types("types lock");
//   auto access = types.lock();
//   if (!access) return fail(access.error().message);  // "types lock poisoned"
//   (*access)->emplace(k, v);
//
// Where a poisoned lock must end the operation, lock_or_throw gives the access
// itself and throws PoisonedLock ("<name> poisoned") instead:
//
//   auto types = platform::lock_or_throw(types_);
//   types->emplace(k, v);
//
// FifoMutex serves waiters strictly in the order they called lock(); use it
// (FifoGuarded<T>) where callers must not overtake one another.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "platform/result.h"

namespace platform {

// A mutex that hands the lock to waiters in arrival order. Satisfies the
// standard Lockable requirements. Not recursive.
class FifoMutex {
 public:
  FifoMutex() = default;
  FifoMutex(const FifoMutex&) = delete;
  FifoMutex& operator=(const FifoMutex&) = delete;

  void lock();
  bool try_lock();  // succeeds only when free and nobody is queued
  void unlock();

  std::size_t waiters() const;  // threads queued in lock() right now

 private:
  struct Waiter {
    std::condition_variable cv;
    bool granted = false;
  };
  mutable std::mutex mu_;  // guards held_ and queue_
  bool held_ = false;
  std::deque<Waiter*> queue_;
};

struct PoisonError {
  std::string message;  // "<name> poisoned"
};

template <class T, class Mutex = std::mutex>
class Guarded {
 public:
  // Exclusive access to the value; releases the lock when destroyed.
  class Access {
   public:
    Access(Access&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), unwinding_(o.unwinding_) {}
    Access& operator=(Access&&) = delete;
    Access(const Access&) = delete;
    ~Access() {
      if (!owner_) return;
      // More exceptions in flight than when the lock was taken: the holder
      // is unwinding and may have left the value half-changed.
      if (std::uncaught_exceptions() > unwinding_) owner_->poisoned_.store(true);
      owner_->mutex_.unlock();
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class Guarded;
    explicit Access(Guarded* owner) : owner_(owner), unwinding_(std::uncaught_exceptions()) {}
    Guarded* owner_;
    int unwinding_;
  };

  explicit Guarded(std::string name, T value = T{}) : name_(std::move(name)), value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Blocks until the lock is ours. Fails, holding nothing, when a previous
  // holder unwound with an exception.
  Result<Access, PoisonError> lock() {
    mutex_.lock();
    if (poisoned_.load()) {
      mutex_.unlock();
      return fail(PoisonError{name_ + " poisoned"});
    }
    return Access(this);
  }

  const std::string& name() const { return name_; }
  bool poisoned() const { return poisoned_.load(); }
  Mutex& mutex() { return mutex_; }  // for observers such as FifoMutex::waiters

 private:
  const std::string name_;
  Mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

template <class T>
using FifoGuarded = Guarded<T, FifoMutex>;

// A lock found poisoned where that is fatal to the operation: the text is
// "<name> poisoned". Thrown, so that the task that found it ends.
struct PoisonedLock : std::runtime_error {
  explicit PoisonedLock(const std::string& message) : std::runtime_error(message) {}
};

// The lock of guarded, or PoisonedLock when a previous holder unwound.
template <class T, class Mutex>
typename Guarded<T, Mutex>::Access lock_or_throw(Guarded<T, Mutex>& guarded) {
  auto access = guarded.lock();
  if (!access) throw PoisonedLock(access.error().message);
  return std::move(access.value());
}

}  // namespace platform
