/*
 * Pairs roots reported from two sides and queues them for pulling ahead of the main run. match
 * returns a root once both sides have named it, push queues it, take hands out groups and pulled
 * records success. left_to_run then reads the outcome from offered_.
 */
#include "quor-sdk/sync/sync_early.h"

#include <algorithm>

namespace quor {

std::vector<ds::Hash32> EarlyPulls::match(const std::vector<ds::Hash32>& roots, bool listed) {
  std::vector<ds::Hash32> out;
  std::lock_guard<std::mutex> lock(mu_);
  for (const ds::Hash32& r : roots) {
    if (auto it = offered_.find(r); it != offered_.end()) {
      // Named again once offered: what the walk saw later may have come
      // after the early pull asked.
      if (listed) it->second = State::Relisted;
      continue;
    }
    auto& mine = listed ? listed_ : landed_;
    auto& other = listed ? landed_ : listed_;
    // The erase is both test and removal: after listing 1 and 2, landing 1 offers it while 2 stays
    // in listed_.
    if (!other.erase(r)) {
      mine.insert(r);
      continue;
    }
    mine.erase(r);
    offered_.emplace(r, State::Offered);
    out.push_back(r);
  }
  return out;
}

void EarlyPulls::push(const std::vector<ds::Hash32>& roots) {
  if (roots.empty()) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Roots dropped here stay Offered, so left_to_run still reports them.
    if (closed_ || stopped_) return;
    ready_.insert(ready_.end(), roots.begin(), roots.end());
  }
  // Waiters may want different group sizes, so waking just one could pick a lane whose n is not
  // met.
  cv_.notify_all();
}

std::vector<ds::Hash32> EarlyPulls::take(size_t n) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return stopped_ || closed_ || ready_.size() >= n; });
  std::vector<ds::Hash32> out;
  if (stopped_) return out;
  const size_t count = std::min(n, ready_.size());
  out.assign(ready_.begin(), ready_.begin() + long(count));
  ready_.erase(ready_.begin(), ready_.begin() + long(count));
  return out;
}

// A root relisted during its pull keeps that state, so the run pulls it again.
void EarlyPulls::pulled(const std::vector<ds::Hash32>& roots) {
  std::lock_guard<std::mutex> lock(mu_);
  for (const ds::Hash32& r : roots)
    if (auto it = offered_.find(r); it != offered_.end() && it->second == State::Offered) it->second = State::Pulled;
}

void EarlyPulls::close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

void EarlyPulls::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
    ready_.clear();
  }
  cv_.notify_all();
}

bool EarlyPulls::left_to_run(const ds::Hash32& root) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = offered_.find(root);
  return it == offered_.end() || it->second != State::Pulled;
}

}  // namespace quor
