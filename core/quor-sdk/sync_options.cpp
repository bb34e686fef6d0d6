/*
 * Keeps the small pieces of state that sync shares: in-memory pull cursors, a queue of outgoing
 * payloads and one RPC server per name. Cursors and queue are each used under their own lock. The
 * queue hands payloads out in the order they were sent, until it is closed.
 */
#include "quor-sdk/sync_options.h"

#include <cstdlib>

#include "document-store/json_form.h"

namespace quor {

namespace {
// Hex holds no colon, so the first two colons always end uid and root, whatever `peer` contains.
std::string cursor_key(const ds::Bytes& uid, const ds::Hash32& root, const std::string& peer) {
  return ds::to_hex(uid) + ":" + ds::to_hex(root) + ":" + peer;
}
}  // namespace

// An unknown cursor reads as 0, the same as one stored as 0.
uint64_t MemoryCursorStore::get(const ds::Bytes& uid, const ds::Hash32& root, const std::string& peer) {
  auto c = cursors_.lock();
  if (!c) throw PoisonedLock(c.error().message);
  auto it = (*c)->find(cursor_key(uid, root, peer));
  return it == (*c)->end() ? 0 : it->second;
}

void MemoryCursorStore::set(const ds::Bytes& uid, const ds::Hash32& root, const std::string& peer, uint64_t since) {
  auto c = cursors_.lock();
  if (!c) throw PoisonedLock(c.error().message);
  (**c)[cursor_key(uid, root, peer)] = since;
}

bool OutboundQueue::send(PeerRecord peer, ds::Bytes bytes) {
  std::lock_guard<std::mutex> l(mu_);
  if (closed_) return false;
  items_.emplace_back(std::move(peer), std::move(bytes));
  return true;
}

// Never waits: nullopt means empty now, closed or not.
std::optional<std::pair<PeerRecord, ds::Bytes>> OutboundQueue::try_recv() {
  std::lock_guard<std::mutex> l(mu_);
  if (items_.empty()) return std::nullopt;
  auto item = std::move(items_.front());
  items_.pop_front();
  return item;
}

// Drops what is still queued; later sends return false.
void OutboundQueue::close() {
  std::lock_guard<std::mutex> l(mu_);
  closed_ = true;
  items_.clear();
}

std::shared_ptr<RpcServer> ServerRegistry::server_for(const std::string& name) {
  auto& slot = servers_[name];
  if (!slot) slot = std::make_shared<RpcServer>();
  return slot;
}

std::shared_ptr<RpcServer> ServerRegistry::find(const std::string& name) const {
  auto it = servers_.find(name);
  return it == servers_.end() ? nullptr : it->second;
}

// Read once, at the first call; even an empty value enables logging.
bool sync_log_enabled() {
  static const bool enabled = std::getenv("QUOR_SYNC_LOG") != nullptr;
  return enabled;
}

}  // namespace quor
