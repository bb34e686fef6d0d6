/*
 * Folds overlapping requests into one runner: two flags under a mutex decide who works. The lock
 * is not held while work() runs, so other callers can leave their request and return.
 */
#include "platform/single_flight.h"

namespace platform {

void SingleFlight::run(const std::function<void()>& work) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (running_) {
      again_ = true;
      return;
    }
    running_ = true;
  }
  for (;;) {
    try {
      work();
    } catch (...) {
      std::lock_guard<std::mutex> l(mu_);
      running_ = false;
      again_ = false;
      throw;
    }
    // Reading again_ and clearing running_ share one lock, so a request either earns another pass
    // or finds the flight free.
    std::lock_guard<std::mutex> l(mu_);
    if (!again_) {
      running_ = false;
      return;
    }
    again_ = false;
  }
}

bool SingleFlight::busy() const {
  std::lock_guard<std::mutex> l(mu_);
  return running_;
}

}  // namespace platform
