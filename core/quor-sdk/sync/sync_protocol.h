// The sync protocol server: "signals", "document.discover", "document.pull",
// "document.pull.roots", "document.changes", "document.held" and
// "document.find" on the protocol's RpcServer.
//
// Each document request is answered for the peer that session_peers names
// under the request's session: its luid is the local identity of the
// connection, its ruid the viewer. Which documents a peer may see is the
// store's peer query (SyncStoreOps).
//
// Discover and pull are paged: with an options map holding "page": true
// (discover [since, opts], pull [root, since, opts]) the reply is one page
// {"records": SyncRecord list, "next": cursor, "more": bool}, at most
// SyncOptions::page; the asker asks again from "next" while "more" holds.
// A failing query is then answered with error 500. The older form without
// the option is answered with the whole list while it stays under
// kSyncWholeReplyBytes, else with error 413 (never a frame past the cap); a
// failing query there gets an empty list.
//
// "document.changes" [since, {"page": true}] answers one page
// {"roots": [hash ...], "named": [hash ...], "next", "more"} of the roots the
// asker may see that hold changes after `since` (ds::peer_changes_page).
// "document.held" [[root ...]] (at most kSyncMostHeldAsked) answers the list
// of those roots this node holds and the asker may see. "document.pull.roots"
// [[[root, since, genesis held?] ...]] (at most kSyncMostPullRoots) answers
// {"pulls": [{"root", "records", "next", "more"} ...]}: each root's pull
// page in the order asked, while the bounds of one page (SyncOptions::page)
// last for them all; the roots left out are asked again. A root whose third
// element is true is answered without its genesis, which the asker holds. Each answers a
// failing query with error 500.
#pragma once

#include <memory>
#include <string>

#include "document-store/store.h"
#include "quor-sdk/sync/sync.h"
#include "quor-sdk/sync/sync_options.h"
#include "quor-sdk/sync/sync_servers.h"

namespace quor {

// The most an unpaged reply's records may count (ds::page_cost), leaving room
// under the 4 MiB frame cap for the envelope and the peer.send wrapping.
inline constexpr size_t kSyncWholeReplyBytes = size_t(3) << 20;
inline constexpr size_t kSyncMostHeldAsked = 8192;
inline constexpr size_t kSyncMostPullRoots = 1024;
inline constexpr const char* kSyncTooLargeText = "reply would pass the frame cap: ask with {\"page\": true}";

// Builds the SyncState and registers the four methods on the server of
// `name`. Handlers run as tasks on the runtime.
std::shared_ptr<SyncState> register_sync_methods(ServerRegistry& registry, const std::string& name,
                                                 std::shared_ptr<ds::DocumentStore> store, SyncOptions options,
                                                 std::shared_ptr<SessionPeers> session_peers);

// "since" as the methods read it: an integer 0 .. 2^64-1, else 0.
uint64_t since_arg(const ds::Value* v);

}  // namespace quor
