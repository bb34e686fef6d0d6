// The document store's operations as sync calls them: the peer queries the
// protocol server answers with and the received-edit road, and what became
// of one received record.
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

// What became of one received record.
struct InjectOutcome {
  enum class Kind { Applied, Duplicate, Skipped };
  Kind kind = Kind::Applied;
  std::string cause;  // Skipped
  static InjectOutcome applied() { return {Kind::Applied, {}}; }
  static InjectOutcome duplicate() { return {Kind::Duplicate, {}}; }
  static InjectOutcome skipped(std::string why) { return {Kind::Skipped, std::move(why)}; }
};

// The store's peer queries and its received-edit road, as sync calls them.
// Sync keeps no selection or edit application of its own: start-up fills
// these with the document store's operations.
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
  // A received edit (not a genesis) whose signature by its author has been
  // verified: (store, bytes, signatures, local uid).
  std::function<platform::Result<InjectOutcome, ds::StoreError>(ds::DocumentStore&, const ds::Bytes&,
                                                                 const std::vector<ds::SignatureEntry>&,
                                                                 const ds::Bytes&)>
      apply_edit;
};

// The document store's own peer queries and received-edit road; fields
// already set are kept (tests put failing stand-ins there).
SyncStoreOps with_store_defaults(SyncStoreOps ops);

}  // namespace quor
