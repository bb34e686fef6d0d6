// Delete and restore: a $delete moves the document and every document below
// it in the `parent` tree into the trash under one group (the hash of the
// deletion's envelope); a $restore, naming any document of a group, brings
// the whole group back.
//
// The writes of a deletion or a restore are gathered into a ChangeBatch with
// the change's log entry and committed in one transaction.
#pragma once

#include <utility>
#include <vector>

#include "document-store/edit.h"
#include "document-store/errors.h"
#include "document-store/persistence.h"
#include "document-store/render.h"
#include "document-store/store.h"
#include "platform/result.h"

namespace ds {

// `root` and the documents below it, depth first, post-order (children before
// their parent), with their rows. A document without a row is already gone:
// nothing when `root` has none. A `parent` cycle, a self-parent included, is
// walked once.
using Subtree = std::vector<std::pair<Hash32, DocumentRow>>;
platform::Result<Subtree, StoreError> collect_subtree(DocumentStore& store, const Hash32& root);

// Adds the moves of a subtree into the trash to `batch`, and their render items.
platform::Result<void, StoreError> add_trash(DocumentStore& store, const Subtree& subtree, const Hash32& group,
                                             const Bytes& deleted_by, int64_t deleted_at, ChangeBatch& batch,
                                             std::vector<RenderItem>& items);

// Collects the subtree of `root` and moves it into the trash in one
// transaction, appending its render items.
platform::Result<void, StoreError> trash_subtree(DocumentStore& store, const Hash32& root, const Hash32& group,
                                                 std::vector<RenderItem>& items, const Bytes& deleted_by,
                                                 int64_t deleted_at);

// The restore road: `target` names any document of the deleted group. The
// restore is logged and placed like a received one (settle): the group's
// documents come back as their replays give them.
platform::Result<EditOutcome, StoreError> restore_document(DocumentStore& store, const Hash32& target,
                                                           const Bytes& author);

}  // namespace ds
