#include "platform/guarded.h"

namespace platform {

void FifoMutex::lock() {
  std::unique_lock<std::mutex> lk(mu_);
  if (!held_ && queue_.empty()) {
    held_ = true;
    return;
  }
  Waiter me;
  queue_.push_back(&me);
  // unlock() hands the lock over directly (held_ stays true), so nobody can
  // slip in between the release and our wake-up.
  me.cv.wait(lk, [&] { return me.granted; });
}

bool FifoMutex::try_lock() {
  std::lock_guard<std::mutex> lk(mu_);
  if (held_ || !queue_.empty()) return false;
  held_ = true;
  return true;
}

void FifoMutex::unlock() {
  std::lock_guard<std::mutex> lk(mu_);
  if (queue_.empty()) {
    held_ = false;
    return;
  }
  Waiter* next = queue_.front();
  queue_.pop_front();
  next->granted = true;
  // Notify under mu_: the waiter's stack frame (and its cv) lives until it
  // has reacquired mu_ and seen granted.
  next->cv.notify_one();
}

std::size_t FifoMutex::waiters() const {
  std::lock_guard<std::mutex> lk(mu_);
  return queue_.size();
}

}  // namespace platform
