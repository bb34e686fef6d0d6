/*
 * Moves a document and its descendants by `parent` to the trash, and brings such a group back.
 * Deletion walks the stored rows children first, then turns them into one batch of trash entries
 * and row deletions plus a list of render removals, which trash_subtree leaves to its caller.
 * Restoring goes from the named document to its group, to the log entry of that deletion and on to
 * its root. It then settles the root under locks, starting again with more locks when the set held
 * proves too small.
 */
#include "document-store/delete_restore.h"

#include <set>

#include "document-store/edit.h"
#include "document-store/envelope.h"
#include "document-store/operators.h"
#include "document-store/permission_eval.h"
#include "document-store/received.h"

namespace ds {

using platform::fail;

namespace {

// Attempts count from 0 and the limit is tested only when roots are still missing, so pass 65 is
// the last one and can still succeed.
constexpr size_t kMaxLockRounds = 64;

// The removal of one trashed document from its type's tables.
platform::Result<void, StoreError> trash_render_items(DocumentStore& store, const Hash32& root, const DocumentRow& row,
                                                      int64_t deleted_at, std::vector<RenderItem>& items) {
  const auto type = row.doc.doc_type_string();
  // Without a type there are no tables to remove the document from, so this is a success with no
  // items.
  if (!type) return {};
  auto removals = temporal_removals(store.registry.type_meta(*type), root, &row.doc, deleted_at, row.luid);
  if (!removals) return fail(removals.error());
  items.push_back(RenderItem::remove(*type, root));
  for (auto& item : removals.value()) items.push_back(std::move(item));
  return {};
}

// One document of the walk: its row and the children still to visit.
struct Pending {
  Hash32 root;
  DocumentRow row;
  std::vector<Hash32> children;
  // Index of the first child not yet visited; once it equals the number of children, the document
  // itself is due.
  size_t next = 0;
};

// Loads a document and lists its children; nothing when it has no row.
platform::Result<std::optional<Pending>, StoreError> visit(DocumentStore& store, const Hash32& root) {
  auto loaded = store.persistence->get_document(root);
  if (!loaded) return fail(StoreError(loaded.error()));
  if (!loaded.value()) return std::optional<Pending>{};
  auto children = store.persistence->query_documents(
      eq({}, "parent", bytes_value(Bytes(root.begin(), root.end()))));
  if (!children) return fail(StoreError(children.error()));
  Pending p{root, std::move(*loaded.value()), {}, 0};
  // Keeps only the hashes. Each child's row is loaded when the walk reaches it, so the rows of all
  // siblings are not held at once.
  for (const auto& child : children.value()) p.children.push_back(child.first);
  return std::optional<Pending>(std::move(p));
}

}  // namespace

platform::Result<Subtree, StoreError> collect_subtree(DocumentStore& store, const Hash32& root) {
  // Depth first and post-order, with an explicit stack: a long `parent` chain
  // from a peer must not exhaust the thread's stack. A document met again lies
  // on a `parent` cycle (a self-parent included) and is handled once, by the
  // visit that reached it first.
  Subtree out;
  std::set<Hash32> visited{root};
  std::vector<Pending> stack;
  auto first = visit(store, root);
  if (!first) return fail(first.error());
  if (!first.value()) return out;  // already gone
  stack.push_back(std::move(*first.value()));
  while (!stack.empty()) {
    // A reference into the vector, which push_back may reallocate: `top` must not be used after a
    // push.
    Pending& top = stack.back();
    if (top.next < top.children.size()) {
      const Hash32 child = top.children[top.next++];
      if (!visited.insert(child).second) continue;
      auto loaded = visit(store, child);
      if (!loaded) return fail(loaded.error());
      // A child whose row went away after it was listed is passed over without an error.
      if (loaded.value()) stack.push_back(std::move(*loaded.value()));
      continue;
    }
    // Reached once the children are done. For R with children A and B, and C under A, the result
    // is C, A, B, R if A is listed first.
    out.emplace_back(top.root, std::move(top.row));
    stack.pop_back();
  }
  return out;
}

// Only fills `batch` and `items`. After an error both may hold part of the subtree, so the caller
// must drop them.
platform::Result<void, StoreError> add_trash(DocumentStore& store, const Subtree& subtree, const Hash32& group,
                                             const Bytes& deleted_by, int64_t deleted_at, ChangeBatch& batch,
                                             std::vector<RenderItem>& items) {
  for (const auto& [root, row] : subtree) {
    TrashEntry entry;
    entry.root = root;
    // Shared by the whole subtree, and must be the hash of the deletion's log entry:
    // restore_document looks it up in the log to find the root.
    entry.grp = group;
    entry.doc = row.doc;
    entry.luid = row.luid;
    entry.prev_edit = row.prev_edit;
    entry.doc_type = row.doc.doc_type_string();
    entry.deleted_by = deleted_by;
    entry.deleted_at = deleted_at;
    batch.put_trash.push_back(std::move(entry));
    // In the same batch as the trash entry, so the document leaves one place as it enters the
    // other.
    batch.delete_documents.push_back(root);
    if (auto r = trash_render_items(store, root, row, deleted_at, items); !r) return r;
  }
  return {};
}

// Does not run the render hook: `items` describes removals that are true only once this has
// succeeded.
platform::Result<void, StoreError> trash_subtree(DocumentStore& store, const Hash32& root, const Hash32& group,
                                                 std::vector<RenderItem>& items, const Bytes& deleted_by,
                                                 int64_t deleted_at) {
  auto subtree = collect_subtree(store, root);
  if (!subtree) return fail(subtree.error());
  ChangeBatch batch;
  if (auto r = add_trash(store, subtree.value(), group, deleted_by, deleted_at, batch, items); !r) return r;
  if (auto r = store.persistence->commit_change(std::move(batch)); !r) return fail(StoreError(r.error()));
  return {};
}

platform::Result<EditOutcome, StoreError> restore_document(DocumentStore& store, const Hash32& target,
                                                           const Bytes& author) {
  auto named = store.persistence->get_trash(target);
  if (!named) return fail(StoreError(named.error()));
  if (!named.value()) return fail(StoreError::not_found());
  const Hash32 group = named.value()->grp;
  auto tomb = store.persistence->get_log_entry(group);
  if (!tomb) return fail(StoreError(tomb.error()));
  if (!tomb.value()) return fail(StoreError::not_found());
  // Any document of the group may be named, but the restore is made at the top of the deletion.
  const Hash32 top_root = tomb.value()->root;

  // Serialised with edits of the root and of the group's documents, which
  // come back with it; a restore that lost the race finds the group gone.
  auto first = settle_roots(store, top_root);
  if (!first) return fail(first.error());
  std::set<Hash32> roots = std::move(first.value());
  for (size_t attempt = 0;; attempt++) {
    // Released at the end of each pass, so a retry takes the larger set from scratch instead of
    // adding to locks it holds. What was read under the old locks is read again.
    RootLocks held = store.lock_roots(roots);
    auto top = store.persistence->get_trash(top_root);
    if (!top) return fail(StoreError(top.error()));
    // The group is compared as well, since the root may have been restored and deleted again under
    // another group before the locks were taken.
    if (!top.value() || top.value()->grp != group) return fail(StoreError::not_found());
    const Document top_doc = top.value()->doc;

    if (store.validation) {
      // A copy that carries the root as its `hash`; `top_doc` keeps its stored form. The check
      // gets an old state and no new one, and the trashed document's own write rules decide.
      Document old_view = with_hash(top_doc, top_root);
      auto violations = check_permission(&old_view, nullptr, top_doc.write_rules(), author, permission_context(store));
      if (!violations.empty()) return fail(StoreError::write_rule_violation(std::move(violations)));
    }

    // After the deletion it undoes, the last edit applied while deleted.
    auto stamped = change_time(store, group);
    if (!stamped) return fail(stamped.error());
    const int64_t time = stamped.value();
    Document envelope = restore_envelope(top_root, group, author, time, top_doc.doc_type_string());
    auto entry = record_change(store, envelope, author, time);
    if (!entry) return fail(entry.error());
    const Hash32 hash = entry->hash;

    ChangeBatch batch;
    std::vector<RenderItem> items;
    auto settled = settle(store, held, top_root, &entry.value(), time, Bytes{}, batch, items);
    if (!settled) return fail(settled.error());
    if (!settled->missing.empty()) {
      if (attempt >= kMaxLockRounds)
        return fail(StoreError::invalid_shape("restore: the group kept changing while its locks were taken"));
      // The set only grows: with {A} held and {B} missing, the next pass locks {A, B}. This pass's
      // batch and items are dropped uncommitted.
      roots.insert(settled->missing.begin(), settled->missing.end());
      continue;
    }
    // A restore that would be set aside is refused before the commit, so its batch is never
    // written.
    if (settled->aside) return fail(StoreError::invalid_shape("restore cannot stand: " + *settled->aside));
    if (auto r = store.persistence->commit_change(std::move(batch)); !r) return fail(StoreError(r.error()));
    // Runs after the commit, so the renderer finds the restored rows in the store. An error here
    // is returned with the commit left standing.
    if (auto r = run_change_hook(std::move(items), store); !r) return fail(r.error());
    return EditOutcome{false, hash};
  }
}

}  // namespace ds
