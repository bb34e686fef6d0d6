// The document store's peer queries as sync's protocol server calls them.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "document-store/errors.h"
#include "document-store/peer_query.h"
#include "document-store/persistence.h"
#include "document-store/store.h"
#include "platform/result.h"

namespace quor {

// The store's peer queries, as sync calls them. Sync keeps no selection of
// its own: start-up fills these with the document store's operations.
// Received records take the store's one road (ds::receive_decoded).
struct SyncStoreOps {
  using Entries = platform::Result<std::vector<ds::LogEntry>, ds::StoreError>;
  // (store, viewer ruid, local luid, since)
  std::function<Entries(ds::DocumentStore&, std::span<const uint8_t>, std::span<const uint8_t>, int64_t)> discover;
  // One page of discover: (store, viewer ruid, local luid, since, upto,
  // limits). Left unset while `discover` is set, it cuts discover's list.
  std::function<platform::Result<ds::PeerPage, ds::StoreError>(ds::DocumentStore&, std::span<const uint8_t>,
                                                               std::span<const uint8_t>, int64_t, int64_t,
                                                               const ds::PageLimits&)>
      discover_page;
  // One page of pull: (store, root, since, upto, viewer, luid, type filter,
  // limit, limits). Left unset while `pull` is set, it cuts pull's list.
  std::function<platform::Result<ds::PeerPage, ds::StoreError>(
      ds::DocumentStore&, const ds::Hash32&, int64_t, int64_t, std::span<const uint8_t>, std::span<const uint8_t>,
      const std::optional<std::string>&, const std::optional<uint64_t>&, const ds::PageLimits&)>
      pull_page;
  // The pages of many roots in one request: (store, roots with their
  // cursors, upto, viewer, luid, limits). Unset when pull_page was given:
  // the request then asks pull_page root by root.
  std::function<platform::Result<std::vector<ds::RootPage>, ds::StoreError>(
      ds::DocumentStore&, const std::vector<ds::RootAsk>&, int64_t, std::span<const uint8_t>,
      std::span<const uint8_t>, const ds::PageLimits&)>
      pull_roots_page;
  // One page of the documents changed after a cursor that the viewer may
  // see: (store, viewer ruid, local luid, since, upto, limits).
  std::function<platform::Result<ds::ChangesPage, ds::StoreError>(ds::DocumentStore&, std::span<const uint8_t>,
                                                                  std::span<const uint8_t>, int64_t, int64_t,
                                                                  const ds::PageLimits&)>
      changes_page;
  // Which of the roots this store holds (live or trashed) and the viewer may
  // see: (store, viewer ruid, local luid, roots, stamp).
  std::function<platform::Result<std::vector<ds::Hash32>, ds::StoreError>(
      ds::DocumentStore&, std::span<const uint8_t>, std::span<const uint8_t>, const std::vector<ds::Hash32>&, int64_t)>
      held;
  // (store, root, since, viewer, luid, type filter, limit)
  std::function<Entries(ds::DocumentStore&, const ds::Hash32&, int64_t, std::span<const uint8_t>,
                        std::span<const uint8_t>, const std::optional<std::string>&, const std::optional<uint64_t>&)>
      pull;
  // (store, type, author uid, since, viewer, luid)
  std::function<Entries(ds::DocumentStore&, const std::string&, std::span<const uint8_t>, int64_t,
                        std::span<const uint8_t>, std::span<const uint8_t>)>
      find;
};

// The document store's own peer queries; fields
// already set are kept (tests put failing stand-ins there).
SyncStoreOps with_store_defaults(SyncStoreOps ops);

}  // namespace quor
