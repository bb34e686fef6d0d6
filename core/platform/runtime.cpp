#include "platform/runtime.h"

#include <cstdio>
#include <system_error>

namespace platform {

namespace detail {

std::string describe_exception(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::future_error& fe) {
    if (fe.code() == std::future_errc::broken_promise) return "task dropped before it ran";
    return fe.what();
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "task failed with a non-standard exception";
  }
}

}  // namespace detail

static RuntimeOptions normalized(RuntimeOptions o) {
  if (o.max_threads == 0) o.max_threads = 1;
  return o;
}

Runtime::Runtime(RuntimeOptions options) : options_(normalized(options)) {}

Runtime::~Runtime() {
  std::unordered_map<std::thread::id, std::thread> workers;
  std::vector<std::thread> retired;
  {
    std::lock_guard<std::mutex> lk(mu_);
    stopping_ = true;
    // Taking the threads here means none of them can retire into retired_
    // afterwards: a worker that no longer finds itself simply returns.
    workers.swap(workers_);
    retired.swap(retired_);
  }
  work_ready_.notify_all();
  for (auto& [id, t] : workers) t.join();
  for (auto& t : retired) t.join();
}

Runtime& Runtime::global() {
  static Runtime* runtime = new Runtime();
  return *runtime;
}

void Runtime::spawn(std::function<void()> task) {
  post([task = std::move(task)] {
    try {
      task();
    } catch (...) {
      std::string why = detail::describe_exception(std::current_exception());
      std::fprintf(stderr, "spawned task failed: %s\n", why.c_str());
    }
  });
}

void Runtime::post(std::function<void()> job) {
  std::vector<std::thread> retired;
  std::function<void()> dropped;  // destroyed outside the lock: it may own a promise
  {
    std::lock_guard<std::mutex> lk(mu_);
    retired.swap(retired_);
    if (stopping_) {
      dropped = std::move(job);
    } else {
      queue_.push_back(std::move(job));
      // Every queued job needs a thread that is free to take it; busy threads
      // may be blocked on exactly this job, so only idle ones count (a thread
      // just made counts as idle: it takes a job as soon as it runs).
      if (queue_.size() > idle_ && workers_.size() < options_.max_threads) {
        try {
          std::thread t(&Runtime::worker_loop, this);
          auto id = t.get_id();
          workers_.emplace(id, std::move(t));
          ++idle_;
          if (workers_.size() > peak_) peak_ = workers_.size();
        } catch (const std::system_error&) {
          // No thread to be had: the job waits for a running one, unless
          // there is none at all, in which case it can never run.
          if (workers_.empty()) {
            dropped = std::move(queue_.back());
            queue_.pop_back();
          }
        }
      }
    }
  }
  work_ready_.notify_one();
  for (auto& t : retired) t.join();
}

void Runtime::worker_loop() {
  // This thread was counted in idle_ when it was made.
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    if (!queue_.empty()) {
      std::function<void()> job = std::move(queue_.front());
      queue_.pop_front();
      --idle_;
      lk.unlock();
      job();  // jobs made by spawn/spawn_blocking catch their own exceptions
      job = nullptr;
      lk.lock();
      ++idle_;
      continue;
    }
    if (stopping_) {
      --idle_;
      return;
    }
    bool woke = work_ready_.wait_for(lk, options_.idle_timeout,
                                     [this] { return !queue_.empty() || stopping_; });
    if (!woke) {
      // Idle too long: hand our own thread object over to be joined by the
      // next post (or the destructor) and leave.
      --idle_;
      auto it = workers_.find(std::this_thread::get_id());
      if (it != workers_.end()) {
        retired_.push_back(std::move(it->second));
        workers_.erase(it);
      }
      return;
    }
  }
}

std::size_t Runtime::threads() const {
  std::lock_guard<std::mutex> lk(mu_);
  return workers_.size();
}

std::size_t Runtime::idle_threads() const {
  std::lock_guard<std::mutex> lk(mu_);
  return idle_;
}

std::size_t Runtime::peak_threads() const {
  std::lock_guard<std::mutex> lk(mu_);
  return peak_;
}

void spawn(std::function<void()> task) { Runtime::global().spawn(std::move(task)); }

}  // namespace platform
