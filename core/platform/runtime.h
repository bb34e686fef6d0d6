// The task runtime: an elastic thread pool for blocking-style code.
//
//   platform::spawn([] { ... });                      // fire and forget
//   auto f = platform::spawn_blocking([] { return 42; });
//   auto r = platform::block_on(std::move(f));        // Result<int, TaskError>
//
// Tasks may block, and may wait for tasks posted after them: whenever a task is
// posted and no idle thread is there to take it, the pool starts a new thread
// (up to max_threads), so a waiting task never starves the work it waits for.
// Threads that stay idle for idle_timeout retire. Only when max_threads tasks
// are all blocked at once does new work queue until one of them finishes.
//
// Thread safety: every member may be called from any thread, pool threads
// included.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace platform {

// Why a task gave no result: it threw, or it was dropped before it ran
// (the pool was shutting down or could not start a thread).
struct TaskError {
  std::string message;
};

struct RuntimeOptions {
  std::size_t max_threads = 384;
  std::chrono::milliseconds idle_timeout{10000};
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  // Runs every task already queued, then joins all threads. Tasks posted
  // after shutdown began are dropped (their futures report TaskError).
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Posts a task. An exception escaping it is caught and written to stderr.
  void spawn(std::function<void()> task);

  // Posts a task and returns the future of its result; an exception escaping
  // the task is stored in the future. Wait for it with block_on.
  template <class F>
  auto spawn_blocking(F&& f) -> std::future<std::invoke_result_t<std::decay_t<F>&>>;

  // Observers, for tests and diagnostics.
  std::size_t threads() const;       // threads alive now
  std::size_t idle_threads() const;  // of those, free to take work
  std::size_t peak_threads() const;  // most threads ever alive at once

  // The process-wide pool behind the free functions below. Never destroyed,
  // so tasks still running at exit do not race static destructors.
  static Runtime& global();

 private:
  void post(std::function<void()> job);
  void worker_loop();
  void join_retired();

  const RuntimeOptions options_;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable work_ready_;
  std::deque<std::function<void()>> queue_;
  std::unordered_map<std::thread::id, std::thread> workers_;
  std::vector<std::thread> retired_;  // exited threads waiting to be joined
  std::size_t idle_ = 0;  // threads not running a job
  std::size_t peak_ = 0;
  bool stopping_ = false;
};

void spawn(std::function<void()> task);

template <class F>
auto spawn_blocking(F&& f) {
  return Runtime::global().spawn_blocking(std::forward<F>(f));
}

// Waits for a task's result. A task that threw, or that was dropped before it
// ran, gives TaskError with the reason.
template <class T>
Result<T, TaskError> block_on(std::future<T> future);

// block_on(spawn_blocking(f)) without the pool: f runs on the calling thread,
// and an exception escaping it gives TaskError. Every thread here may block
// (the pool grows for work that waits), so a caller that would only sit
// waiting for a pool thread saves the two thread hand-offs by doing the work.
template <class F>
auto run_here(F&& f) -> Result<std::invoke_result_t<std::decay_t<F>&>, TaskError>;

// ---- implementation of the templates ----

namespace detail {
std::string describe_exception(std::exception_ptr e);
}

template <class F>
auto Runtime::spawn_blocking(F&& f) -> std::future<std::invoke_result_t<std::decay_t<F>&>> {
  using R = std::invoke_result_t<std::decay_t<F>&>;
  // The promise is shared so that the job stays copyable for std::function;
  // a job destroyed unrun breaks the promise, which block_on reports.
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  post([promise, fn = std::decay_t<F>(std::forward<F>(f))]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        promise->set_value();
      } else {
        promise->set_value(fn());
      }
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  });
  return future;
}

template <class T>
Result<T, TaskError> block_on(std::future<T> future) {
  try {
    if constexpr (std::is_void_v<T>) {
      future.get();
      return Result<T, TaskError>();
    } else {
      return Result<T, TaskError>(future.get());
    }
  } catch (...) {
    return fail(TaskError{detail::describe_exception(std::current_exception())});
  }
}

template <class F>
auto run_here(F&& f) -> Result<std::invoke_result_t<std::decay_t<F>&>, TaskError> {
  using R = std::invoke_result_t<std::decay_t<F>&>;
  try {
    if constexpr (std::is_void_v<R>) {
      f();
      return Result<R, TaskError>();
    } else {
      return Result<R, TaskError>(f());
    }
  } catch (...) {
    return fail(TaskError{detail::describe_exception(std::current_exception())});
  }
}

}  // namespace platform
