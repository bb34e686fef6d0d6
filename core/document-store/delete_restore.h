// Delete and restore: a $delete moves the document and every document below
// it in the `parent` tree into the trash under one group (the hash of the
// deletion's envelope); a $restore, naming any document of a group, brings
// the whole group back.
#pragma once

#include <vector>

#include "document-store/edit.h"
#include "document-store/errors.h"
#include "document-store/render.h"
#include "document-store/store.h"
#include "platform/result.h"

namespace ds {

// Trashes `root` after its descendants (depth first, post-order) and appends
// their render items. A document without a row is already gone. A `parent`
// cycle, a self-parent included, is walked once.
platform::Result<void, StoreError> trash_subtree(DocumentStore& store, const Hash32& root, const Hash32& group,
                                                 std::vector<RenderItem>& items, const Bytes& deleted_by,
                                                 int64_t deleted_at);

// The deletion road after its tombstone is logged.
platform::Result<EditOutcome, StoreError> finish_deletion(DocumentStore& store, const Hash32& root,
                                                          const Hash32& group, const Bytes& author, int64_t time);

// Brings every trashed document of `group` back and appends its render
// items. The row of the tombstone's root gets `restore_hash` as prev_edit;
// the others keep theirs. Returns the restored roots.
platform::Result<std::vector<Hash32>, StoreError> restore_trash_group(DocumentStore& store, const Hash32& group,
                                                                      const Hash32& restore_hash,
                                                                      const Bytes& restored_by, int64_t time,
                                                                      std::vector<RenderItem>& items);

// The restore road: `target` names any document of the deleted group.
platform::Result<EditOutcome, StoreError> restore_document(DocumentStore& store, const Hash32& target,
                                                           const Bytes& author);

}  // namespace ds
