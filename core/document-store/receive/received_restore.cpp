/*
 * Applies a restore envelope that arrived from elsewhere: it checks that the envelope names a
 * deletion the root may be restored from, then logs it and brings the trashed group back.
 * Rejections are returned as an outcome with a reason, while storage and hook failures travel as
 * StoreError. All checks run before the batch is built, so a rejected envelope writes nothing
 * here.
 */
#include "document-store/receive/received_restore.h"

#include <algorithm>

#include "document-store/delete_restore.h"
#include "document-store/edit.h"
#include "document-store/permission_eval.h"

namespace ds {

using platform::fail;

namespace {

// A missing or non-bytes uid becomes empty bytes, which then go into the permission check like any
// other uid.
Bytes envelope_uid(const Document& envelope) {
  const Value* u = envelope.get("uid");
  return u && u->is_bytes() ? u->bytes : Bytes{};
}

// A time that is absent, not an integer or negative yields the fallback, which the caller sets to
// the receive time.
int64_t envelope_time_or(const Document& envelope, int64_t fallback) {
  const Value* t = envelope.get("time");
  if (!t || !t->is_integer() || t->integer < 0 || t->integer > Int(UINT64_MAX)) return fallback;
  return int64_t(uint64_t(t->integer));
}

// A restore may bring back only the group its own root was deleted in: the
// tombstone, when logged here, is an edit of this root, and the root's trash
// row (when it has one) belongs to that group as its top, not as a child
// swept along by an ancestor's deletion.
platform::Result<bool, StoreError> own_group(DocumentStore& store, const Hash32& root, const Hash32& tombstone,
                                             const std::optional<TrashEntry>& trashed) {
  auto tomb = store.persistence->get_log_entry(tombstone);
  if (!tomb) return fail(StoreError(tomb.error()));
  // A tombstone that is not in the log is no reason to refuse; the trash row then has to settle
  // the question.
  if (tomb.value() && tomb.value()->root != root) return false;
  if (!trashed) return true;
  if (trashed->grp != tombstone) return false;
  if (tomb.value()) return true;
  auto parent = trashed->doc.parent();
  if (!parent) return true;
  // With no logged tombstone to name the root, the parent decides: if it sits in the same trash
  // group, this root was deleted along with it and cannot be restored alone.
  auto group = store.persistence->trash_by_group(tombstone);
  if (!group) return fail(StoreError(group.error()));
  return std::none_of(group->begin(), group->end(), [&](const TrashEntry& t) { return t.root == *parent; });
}

}  // namespace

platform::Result<InboundOutcome, StoreError> apply_received_restore(DocumentStore& store, const Hash32& hash,
                                                                    const Document& envelope, const Hash32& root,
                                                                    int64_t received_at, Bytes bytes,
                                                                    std::vector<SignatureEntry> signatures) {
  const std::optional<Hash32> tombstone = envelope.prev();
  if (!tombstone) return InboundOutcome::rejected("restore envelope missing prev (tombstone)");
  const int64_t time = envelope_time_or(envelope, received_at);
  const Bytes uid = envelope_uid(envelope);

  auto current = store.persistence->get_document(root);
  if (!current) return fail(StoreError(current.error()));
  auto trashed = store.persistence->get_trash(root);
  if (!trashed) return fail(StoreError(trashed.error()));
  std::optional<Document> base;
  // The live document wins over the trash row as the source of write rules and type.
  if (current.value())
    base = current.value()->doc;
  else if (trashed.value())
    base = trashed.value()->doc;
  if (!base) return InboundOutcome::rejected("restore references unknown root " + hash_hex(root));

  auto own = own_group(store, root, *tombstone, trashed.value());
  if (!own) return fail(own.error());
  if (!own.value()) return InboundOutcome::rejected("restore names a deletion group of another root");

  if (store.validation) {
    Document old_view = with_hash(*base, root);
    auto violations = check_permission(&old_view, nullptr, base->write_rules(), uid, permission_context(store));
    if (!violations.empty())
      return InboundOutcome::rejected("restore validation failed: " + std::to_string(violations.size()) +
                                      " error(s)");
  }

  LogEntry entry;
  entry.hash = hash;
  entry.prev = tombstone;
  entry.root = root;
  entry.doc_type = base->doc_type_string();
  entry.time = time;
  entry.received_at = received_at;
  entry.cbor = std::move(bytes);
  entry.signatures = std::move(signatures);

  // The log entry and the return of the group commit together.
  ChangeBatch batch;
  batch.log = std::move(entry);
  std::vector<RenderItem> items;
  // A root with no trash row has nothing to bring back, so only the log entry is committed and
  // items stays empty.
  if (trashed.value()) {
    auto restored = restore_trash_group(store, *tombstone, hash, uid, time, batch, items);
    if (!restored) return fail(restored.error());
  }
  if (auto r = store.persistence->commit_change(std::move(batch)); !r) return fail(StoreError(r.error()));
  // The hook runs after the commit, so it is never told of a change that failed to store; an error
  // from it does not undo the commit.
  if (auto r = run_change_hook(std::move(items), store); !r) return fail(r.error());
  return InboundOutcome::applied();
}

}  // namespace ds
