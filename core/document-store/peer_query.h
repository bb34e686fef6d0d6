// The store's reads on behalf of a remote peer: discover, pull and find.
//
// Each builds the viewer's ShareContext, selects candidate documents, keeps
// those stored under the session's local identity that resolve_share allows
// for the viewer (trashed descendants included), and returns the edit-log
// entries of the kept documents that this node received after `since`.
// A storage failure is returned as the error; a failed read returns no
// partial list.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "document-store/errors.h"
#include "document-store/persistence.h"
#include "document-store/share_resolution.h"
#include "document-store/store.h"
#include "platform/result.h"

namespace ds {

// The viewer's context: its user token "user_<hex>", the membership tokens
// of every group document that lists it, the store's share resolver, parent
// loader and token source. The viewer of a peer request must be a 32-byte
// uid; the one-byte wildcard is for local callers only.
platform::Result<ShareContext, StoreError> store_peer_query(DocumentStore& store, std::span<const uint8_t> viewer);

// Every document shared with the viewer through `share.users`, through
// `share.self` (its author or its own hash), public without a parent, or lying
// in the trash with a `users` or `self` share; each once, by received_at (stable).
platform::Result<std::vector<LogEntry>, StoreError> peer_discover(DocumentStore& store,
                                                                  std::span<const uint8_t> viewer,
                                                                  std::span<const uint8_t> local_uid, int64_t since);

struct PullOptions {
  std::optional<std::string> type;  // keep only entries of exactly this doc_type
  std::optional<uint64_t> limit;    // keep the oldest `limit` entries
};

// The root (live or trashed) and its visible descendants, live and trashed.
// Nothing at all when the viewer may not see the root.
platform::Result<std::vector<LogEntry>, StoreError> peer_pull(DocumentStore& store, const Hash32& root, int64_t since,
                                                              std::span<const uint8_t> viewer,
                                                              std::span<const uint8_t> local_uid,
                                                              const PullOptions& options);

// The visible documents of a type by one author, grouped by document in query
// order, each group in received_at order.
platform::Result<std::vector<LogEntry>, StoreError> peer_find(DocumentStore& store, const std::string& type_name,
                                                              std::span<const uint8_t> author, int64_t since,
                                                              std::span<const uint8_t> viewer,
                                                              std::span<const uint8_t> local_uid);

}  // namespace ds
