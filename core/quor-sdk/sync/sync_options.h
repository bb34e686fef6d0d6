// The options document sync starts with.
#pragma once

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
struct SyncOptions {
  // (local uid) -> the roots this identity follows.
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
