// The local-store methods of the web interface: "document.get" (one stored
// document as the edit forms read it), "trash.list" and "trash.restore"
// (deletion groups kept for restoring) and "document.purge" (removal from
// this node only, with no edit that a peer would see).
//
// One task per request; each answers exactly once. A restore is an edit: it
// goes through the store's write rules, is signed and logged, and reaches
// peers like any other ("peer.notify" after it). A purge writes no edit.
//
// Codes: 400 argument errors, 404 nothing stored under the hash, 500 store
// failures, whose text (a refused write rule among them) follows the
// method's name.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "document-store/errors.h"
#include "document-store/hash.h"
#include "document-store/store.h"
#include "document-store/value.h"
#include "platform/result.h"
#include "quor-app-base/services.h"
#include "quor-app-base/signal_bus.h"
#include "quor-sdk/rpc_server.h"

namespace appbase {

void register_local_endpoints(const std::shared_ptr<quor::RpcServer>& server, std::shared_ptr<Services> services,
                              std::shared_ptr<SignalBus> bus);

// {hash, type, uid, write, share, parent (each when present), user fields}.
ds::Value document_map(const ds::Hash32& hash, const ds::Document& doc);

// Removes the document, every document below it in the `parent` tree, their
// trash entries and their edit logs from this node, and their rendered rows.
// Returns the removed roots (empty when nothing was stored under `root`).
platform::Result<std::vector<ds::Hash32>, ds::StoreError> purge_subtree(ds::DocumentStore& store,
                                                                        const ds::Hash32& root);

// Every document row, trash entry and edit log of this node's store, and the
// rendered rows of the documents; bans stay. Returns how many roots went.
platform::Result<uint64_t, ds::StoreError> purge_all_documents(ds::DocumentStore& store);

}  // namespace appbase
