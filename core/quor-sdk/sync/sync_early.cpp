#include "quor-sdk/sync/sync_early.h"

#include <algorithm>

namespace quor {

std::vector<ds::Hash32> EarlyPulls::match(const std::vector<ds::Hash32>& roots, bool listed) {
  std::vector<ds::Hash32> out;
  std::lock_guard<std::mutex> lock(mu_);
  for (const ds::Hash32& r : roots) {
    if (listed) {
      // Named again once offered: what the walk saw later may have come
      // after the early pull asked.
      if (offered_.count(r)) {
        relisted_.insert(r);
        continue;
      }
      listed_.insert(r);
      if (!landed_.count(r)) continue;
    } else {
      if (!landed_.insert(r).second || !listed_.count(r) || offered_.count(r)) continue;
    }
    offered_.insert(r);
    out.push_back(r);
  }
  return out;
}

void EarlyPulls::push(const std::vector<ds::Hash32>& roots) {
  if (roots.empty()) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_ || stopped_) return;
    ready_.insert(ready_.end(), roots.begin(), roots.end());
  }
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

void EarlyPulls::pulled(const std::vector<ds::Hash32>& roots) {
  std::lock_guard<std::mutex> lock(mu_);
  done_.insert(roots.begin(), roots.end());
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
  return !done_.count(root) || relisted_.count(root);
}

}  // namespace quor
