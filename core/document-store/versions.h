// Reads for inspection: one stored document, and a document's whole history
// rebuilt from its edit log by the judged replay its row is.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "document-store/errors.h"
#include "document-store/persistence.h"
#include "document-store/store.h"
#include "document-store/value.h"
#include "platform/result.h"

namespace ds {

struct VersionHistory {
  Document original;                     // the genesis
  uint64_t edit_count = 0;               // entries after the genesis, before paging
  std::vector<std::optional<Document>> states;  // newest first; none while deleted
  std::vector<LogEntry> edits;           // newest first, paged like states
  std::vector<std::optional<std::string>> aside;  // per edit: why it was kept aside
};

// The stored document without its luid and prev_edit, or none.
platform::Result<std::optional<Document>, StoreError> store_get_document(DocumentStore& store, const Hash32& hash);

// The judged replay of the root's log (replay_log): the states the row went
// through, one per entry (an entry kept aside leaves the state before it,
// and says why in `aside`), none while the document stands deleted. None
// when the root has no log entries.
platform::Result<std::optional<VersionHistory>, StoreError> inspect_versions(DocumentStore& store, const Hash32& root,
                                                                             uint64_t limit, uint64_t offset);

// The order in which a root's log is replayed: the genesis first (the entry
// without `prev`, preferring the one whose hash is the root), then the others
// by time and, among equal times, by hash, so that every node replays the same
// set of entries the same way whatever order they arrived in. An author-chosen
// time never puts an edit before the genesis.
std::vector<LogEntry> replay_order(std::vector<LogEntry> entries, const Hash32& root);

}  // namespace ds
