/*
 * Keeps pull cursors in memory, in one guarded map whose string key joins uid, root and peer.
 */
#include "quor-sdk/sync/sync_cursors.h"

#include "document-store/json_form.h"

namespace quor {

namespace {
std::string cursor_key(const ds::Bytes& uid, const ds::Hash32& root, const std::string& peer) {
  // Hex contains no colon, so the first two separators stay unambiguous even when peer has one.
  return ds::to_hex(uid) + ":" + ds::to_hex(root) + ":" + peer;
}
}  // namespace

uint64_t MemoryCursorStore::get(const ds::Bytes& uid, const ds::Hash32& root, const std::string& peer) {
  auto c = platform::lock_or_throw(cursors_);
  auto it = c->find(cursor_key(uid, root, peer));
  // A triple never set reads as 0.
  return it == c->end() ? 0 : it->second;
}

void MemoryCursorStore::set(const ds::Bytes& uid, const ds::Hash32& root, const std::string& peer, uint64_t since) {
  auto c = platform::lock_or_throw(cursors_);
  (*c)[cursor_key(uid, root, peer)] = since;
}

}  // namespace quor
