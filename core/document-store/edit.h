// The local edit road: the one operation by which this node changes a stored
// document (an edit, a $delete or a $restore).
//
// Find the document by the filter's `hash` (its root or the hash of any change
// logged for it), match the filter and bind positional paths, apply the
// update, validate the new state, check the old state's write rules, record
// the change as a signed envelope in the edit log, store the new state (or
// trash the subtree, or restore a trash group) and render the change.
//
// The change's log entry, its new row and its trash changes are committed in
// one ds.db transaction, after every check: a refused edit writes nothing,
// and a crash leaves either the whole change or none of it. Only a failing
// renderer reports an error for a change that is stored. Edits of one root
// are serialised by the store's per-root lock, which received edits share,
// so no change is lost to another edit that read the same state; a deletion
// holds the lock of every document it trashes.
#pragma once

#include <cstdint>
#include <vector>

#include "document-store/errors.h"
#include "document-store/operators.h"
#include "document-store/persistence.h"
#include "document-store/render.h"
#include "document-store/store.h"
#include "platform/result.h"

namespace ds {

struct EditOutcome {
  bool tombstone = false;  // the change deleted the document
  Hash32 hash{};           // the change's envelope hash, its log key
};

platform::Result<EditOutcome, StoreError> edit_document(DocumentStore& store, Filter filter,
                                                        const UpdatePlan& plan, Bytes author);

// The time a received record may carry and still pin nothing: a later one
// applies only where it continues its prev by one millisecond (judge_edit),
// which leaves 2^40 local stamps after an edit at the bound.
inline constexpr int64_t kMaxRecordTime = INT64_MAX - (int64_t(1) << 40);

// The time of a local change made on the state whose last applied edit is
// `head` (the row's prev_edit, or the root): this node's clock, but never
// earlier than one past head's time, so that it sorts after the state it was
// made on, in the writer's row, in its own replay and on every peer (a peer
// whose clock runs fast cannot undo it). Entries kept aside do not move it.
platform::Result<int64_t, StoreError> change_time(DocumentStore& store, const Hash32& head);

// Hands a non-empty list to the store's renderer; RenderHandler on its failure.
platform::Result<void, StoreError> run_change_hook(std::vector<RenderItem> items, DocumentStore& store);

}  // namespace ds
