// SingleFlight: one run of a piece of work at a time, and one more run for any
// number of requests made while it works.
//
//   platform::SingleFlight flight;
//   void on_change() { flight.run([&] { rebuild(); }); }
//
// The caller that finds nothing running does the work on its own thread and
// goes on running it while requests arrived during the last pass; a caller
// that finds a run working only asks for that one more pass and returns at
// once. So work that reads the latest state misses no change, and a burst of
// changes costs at most two passes.
#pragma once

#include <functional>
#include <mutex>

namespace platform {

class SingleFlight {
 public:
  SingleFlight() = default;
  SingleFlight(const SingleFlight&) = delete;
  SingleFlight& operator=(const SingleFlight&) = delete;

  // Runs `work` as described above. When `work` throws, the flight is free
  // again, the pass asked for meanwhile is dropped, and the exception goes to
  // the caller that was running it.
  void run(const std::function<void()>& work);

  // True while a pass is working.
  bool busy() const;

 private:
  mutable std::mutex mu_;  // "single flight": guards running_ and again_
  bool running_ = false;
  bool again_ = false;
};

}  // namespace platform
