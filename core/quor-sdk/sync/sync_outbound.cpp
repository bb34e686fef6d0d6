/*
 * Passes encoded frames from many senders to one consumer under a single mutex. ready_ wakes the
 * consumer for items, wake() and close, and room_ wakes senders held back by bytes_. Each change
 * to items_ adjusts bytes_ under the same lock, so the two agree whenever a waiter looks.
 */
#include "quor-sdk/sync/sync_outbound.h"

namespace quor {

bool OutboundQueue::send(PeerRecord peer, ds::Bytes bytes) {
  std::lock_guard<std::mutex> l(mu_);
  if (closed_) return false;
  bytes_ += bytes.size();
  items_.emplace_back(std::move(peer), std::move(bytes));
  ready_.notify_one();
  return true;
}

bool OutboundQueue::wait_for_item(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> l(mu_);
  ready_.wait_for(l, limit, [&] { return closed_ || woken_ || !items_.empty(); });
  // Reset under the lock, so one wake ends one wait and does not make the following ones return
  // early.
  woken_ = false;
  return !items_.empty();
}

void OutboundQueue::wake() {
  std::lock_guard<std::mutex> l(mu_);
  woken_ = true;
  ready_.notify_all();
}

std::optional<std::pair<PeerRecord, ds::Bytes>> OutboundQueue::try_recv() {
  std::lock_guard<std::mutex> l(mu_);
  consumer_ = std::this_thread::get_id();
  if (items_.empty()) return std::nullopt;
  auto item = std::move(items_.front());
  items_.pop_front();
  bytes_ -= item.second.size();
  // Senders may wait with different limits, so all of them check again.
  room_.notify_all();
  return item;
}

bool OutboundQueue::wait_for_room(size_t limit, std::chrono::milliseconds max) {
  std::unique_lock<std::mutex> l(mu_);
  if (consumer_ == std::this_thread::get_id()) return true;
  return room_.wait_for(l, max, [&] { return closed_ || bytes_ <= limit; });
}

size_t OutboundQueue::queued_bytes() {
  std::lock_guard<std::mutex> l(mu_);
  return bytes_;
}

void OutboundQueue::close() {
  std::lock_guard<std::mutex> l(mu_);
  closed_ = true;
  // Frames still queued are dropped, not drained, and bytes_ goes to 0 with them.
  items_.clear();
  bytes_ = 0;
  ready_.notify_all();
  room_.notify_all();
}

}  // namespace quor
