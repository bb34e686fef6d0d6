#include "quor-core/identity/verify_batch.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "quor-core/base/status.h"
#include "quor-core/identity/signing.h"

namespace {

// Below this a batch is not worth waking the helpers for.
constexpr size_t kSpreadMin = 8;

void check_one(quor_verify_job* j) {
  j->ok = quor_identity_verify_pubkey(j->pubkey, j->data, j->data_len, j->claim, j->claim_len, j->sig) == QUOR_OK;
}

// The helper threads and the one batch they work on. batch_lock is held by
// the caller whose batch it is, for the whole batch; state_lock guards the
// fields below it.
struct verify_pool {
  std::mutex batch_lock;
  std::mutex state_lock;
  std::condition_variable work_ready;
  std::condition_variable work_done;
  quor_verify_job* jobs = nullptr;
  size_t count = 0;
  std::atomic<size_t> next{0};
  uint64_t generation = 0;
  size_t helpers_busy = 0;
  std::vector<std::thread> threads;

  explicit verify_pool(size_t helpers) {
    for (size_t i = 0; i < helpers; i++) threads.emplace_back([this] { run(); });
  }

  void drain() {
    for (size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) check_one(&jobs[i]);
  }

  void run() {
    uint64_t seen = 0;
    for (;;) {
      {
        std::unique_lock<std::mutex> g(state_lock);
        work_ready.wait(g, [&] { return generation != seen; });
        seen = generation;
      }
      drain();
      {
        std::lock_guard<std::mutex> g(state_lock);
        helpers_busy--;
      }
      work_done.notify_one();
    }
  }

  void check(quor_verify_job* batch, size_t n) {
    {
      std::lock_guard<std::mutex> g(state_lock);
      jobs = batch;
      count = n;
      next.store(0);
      helpers_busy = threads.size();
      generation++;
    }
    work_ready.notify_all();
    drain();
    std::unique_lock<std::mutex> g(state_lock);
    work_done.wait(g, [&] { return helpers_busy == 0; });
    jobs = nullptr;
    count = 0;
  }
};

// Made once and never freed: a core thread may still be checking while the
// process ends, and the helpers only ever wait for work.
verify_pool& pool() {
  static verify_pool* p = new verify_pool(quor_verify_batch_helpers());
  return *p;
}

}  // namespace

size_t quor_verify_batch_helpers() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores <= 1 ? 0 : cores - 1 < 3 ? cores - 1 : 3;
}

void quor_verify_batch(quor_verify_job* jobs, size_t n) {
  if (n >= kSpreadMin && quor_verify_batch_helpers() > 0) {
    verify_pool& p = pool();
    std::unique_lock<std::mutex> held(p.batch_lock, std::try_to_lock);
    if (held.owns_lock()) return p.check(jobs, n);
  }
  for (size_t i = 0; i < n; i++) check_one(&jobs[i]);
}
