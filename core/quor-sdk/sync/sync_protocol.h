// The sync protocol server: "signals", "document.discover", "document.pull"
// and "document.find" on the protocol's RpcServer.
//
// Each document request is answered for the peer that session_peers names
// under the request's session: its luid is the local identity of the
// connection, its ruid the viewer. Which documents a peer may see is the
// store's peer query (SyncStoreOps); a failing query is answered with an
// empty list. Replies are SyncRecord lists.
#pragma once

#include <memory>
#include <string>

#include "document-store/store.h"
#include "quor-sdk/sync/sync.h"
#include "quor-sdk/sync/sync_options.h"

namespace quor {

// Builds the SyncState and registers the four methods on the server of
// `name`. Handlers run as tasks on the runtime.
std::shared_ptr<SyncState> register_sync_methods(ServerRegistry& registry, const std::string& name,
                                                 std::shared_ptr<ds::DocumentStore> store, SyncOptions options,
                                                 std::shared_ptr<SessionPeers> session_peers);

// "since" as the methods read it: an integer 0 .. 2^64-1, else 0.
uint64_t since_arg(const ds::Value* v);

}  // namespace quor
