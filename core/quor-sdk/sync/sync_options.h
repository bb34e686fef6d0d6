// The options document sync starts with.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "document-store/errors.h"
#include "document-store/peer_query.h"
#include "document-store/value.h"
#include "quor-sdk/sync/sync_cursors.h"
#include "quor-sdk/sync/sync_store_ops.h"
#include "quor-sdk/value_readers.h"

namespace quor {

class RpcClient;
// An answer of SyncOptions::followed_since.
struct FollowedRoots {
  std::vector<ds::Hash32> roots;
  uint64_t mark = 0;  // passed back as `since` next time
};

struct SyncOptions {
  // The roots this identity follows, asked so that a pull run costs what
  // changed: (local uid, since) -> those followed after `since`, a mark of an
  // earlier answer (0: every root), with the mark to pass next; and (local
  // uid, roots) -> those of `roots` it follows now. A run looks up the roots
  // the peer's changes name and goes through the roots followed since its
  // last clean run with that peer.
  std::function<FollowedRoots(const ds::Bytes&, uint64_t)> followed_since;
  std::function<std::vector<ds::Hash32>(const ds::Bytes&, const std::vector<ds::Hash32>&)> followed_among;
  // The simple form, used when the two above are not set: (local uid) -> every
  // root this identity follows, asked on each run.
  std::function<std::vector<ds::Hash32>(const ds::Bytes&)> roots_provider;
  std::shared_ptr<SyncCursorStore> progress;  // null: memory only
  std::function<void(bool)> on_changed;
  std::function<void(const PeerRecord&, std::shared_ptr<RpcClient>)> on_peer_online;
  std::function<void(const PeerRecord&)> on_peer_offline;
  SyncStoreOps store_ops;
  // What one page of a paged discover or pull reply may hold.
  ds::PageLimits page;
};

}  // namespace quor
