#include "document-store/edit.h"

#include <optional>
#include <set>
#include <string>

#include "document-store/delete_restore.h"
#include "document-store/envelope.h"
#include "document-store/received.h"
#include "document-store/update/filter.h"
#include "document-store/permission_eval.h"

namespace ds {

using platform::fail;

namespace {

// A deletion whose subtree grows this many times while it takes the locks
// gives up rather than chase a tree that keeps changing.
constexpr size_t kMaxLockRounds = 64;

// The target hash: the first Eq predicate on `hash`.
platform::Result<Hash32, StoreError> target_hash(const Filter& filter) {
  for (const FilterPredicate& p : filter) {
    if (p.kind != FilterPredicate::Kind::Eq || p.field != "hash") continue;
    if (!p.value.is_bytes() || p.value.bytes.size() != 32)
      return fail(StoreError(FilterError::invalid("edit filter 'hash' must be 32 bytes, got " + diagnostic(p.value))));
    Hash32 h;
    std::copy(p.value.bytes.begin(), p.value.bytes.end(), h.begin());
    return h;
  }
  return fail(StoreError(FilterError::invalid("edit filter must contain a 'hash' predicate")));
}

// The root a target names: itself when it has a row, else the root of the
// logged change it is the hash of.
platform::Result<Hash32, StoreError> find_root(DocumentStore& store, const Hash32& target) {
  auto row = store.persistence->get_document(target);
  if (!row) return fail(StoreError(row.error()));
  if (row.value()) return target;
  auto entry = store.persistence->get_log_entry(target);
  if (!entry) return fail(StoreError(entry.error()));
  if (!entry.value()) return fail(StoreError::not_found());
  return entry.value()->root;
}

// Render items of a stored edit. A change of `_type` removes the document
// from its old type's tables before it enters the new one's.
platform::Result<std::vector<RenderItem>, StoreError> edit_render_items(DocumentStore& store, const Hash32& root,
                                                                        const Document& old_doc,
                                                                        const Document& new_state, int64_t time,
                                                                        const Bytes& author) {
  std::vector<RenderItem> before, temporal;
  const auto old_type = old_doc.doc_type_string();
  const auto new_type = new_state.doc_type_string();
  if (old_type && old_type == new_type) {
    auto t = temporal_changes(store.registry.type_meta(*old_type), root, &old_doc, &new_state, time, author);
    if (!t) return fail(t.error());
    temporal = std::move(t.value());
  } else {
    if (old_type) {
      before.push_back(RenderItem::remove(*old_type, root));
      auto t = temporal_removals(store.registry.type_meta(*old_type), root, &old_doc, time, author);
      if (!t) return fail(t.error());
      for (auto& item : t.value()) before.push_back(std::move(item));
    }
    if (new_type) {
      auto t = temporal_changes(store.registry.type_meta(*new_type), root, nullptr, &new_state, time, author);
      if (!t) return fail(t.error());
      temporal = std::move(t.value());
    }
  }
  if (!new_type) return before;

  TimeFieldName created_at, updated_at;
  if (auto info = store.registry.get_type(*new_type)) {
    created_at = info->created_at;
    updated_at = info->updated_at;
  }
  std::vector<RenderItem> items = std::move(before);
  items.push_back(RenderItem::upsert(render_flat(new_state, created_at, updated_at, uint64_t(time), author), root,
                                     *new_type));
  for (auto& item : temporal) items.push_back(std::move(item));
  return items;
}

}  // namespace

platform::Result<int64_t, StoreError> change_time(DocumentStore& store, const Hash32& head) {
  const int64_t now = int64_t(now_millis());
  auto entry = store.persistence->get_log_entry(head);
  if (!entry) return fail(StoreError(entry.error()));
  if (!entry.value() || entry.value()->time < now) return now;
  // Past kMaxRecordTime there are 2^40 stamps left, one per local edit.
  if (entry.value()->time == INT64_MAX) return fail(StoreError::invalid_shape("no time left after the head edit"));
  return entry.value()->time + 1;
}

platform::Result<void, StoreError> run_change_hook(std::vector<RenderItem> items, DocumentStore& store) {
  if (items.empty() || !store.renderer) return {};
  auto r = store.renderer->render(items);
  if (!r) return fail(StoreError::render_handler(r.error()));
  return {};
}

platform::Result<EditOutcome, StoreError> edit_document(DocumentStore& store, Filter filter,
                                                        const UpdatePlan& caller_plan, Bytes author) {
  auto target = target_hash(filter);
  if (!target) return fail(target.error());
  if (caller_plan.restore) {
    if (caller_plan.delete_)
      return fail(StoreError(OperatorError::invalid("$restore and $delete are mutually exclusive")));
    return restore_document(store, target.value(), author);
  }

  auto found = find_root(store, target.value());
  if (!found) return fail(found.error());
  const Hash32 root = found.value();

  // Held until the change is stored and rendered: a second edit of the same
  // root must start from this one's state, or it would log the same prev and
  // store a state without this change. A deletion also holds the root lock
  // of every document it moves to the trash, so no edit of a child lands
  // after the child's state was read for the trash. The subtree is known
  // only under the locks: when it holds a document not locked yet, the locks
  // are let go and taken again with it, in hash order.
  std::set<Hash32> roots{root};
  for (size_t attempt = 0;; attempt++) {
    RootLocks held = store.lock_roots(roots);
    auto loaded = store.persistence->get_document(root);
    if (!loaded) return fail(StoreError(loaded.error()));
    if (!loaded.value()) return fail(StoreError::not_found());  // deleted meanwhile
    const DocumentRow row = std::move(*loaded.value());
    const Document& doc = row.doc;

    auto bindings = match_edit_filter(doc, filter);
    if (!bindings) return fail(StoreError(bindings.error()));
    auto bound = bind_positional_paths(caller_plan, bindings.value());
    if (!bound) return fail(StoreError(bound.error()));
    const UpdatePlan& plan = bound.value() ? *bound.value() : caller_plan;

    auto applied = apply_update(doc, plan);
    if (!applied) return fail(StoreError(applied.error()));
    const std::optional<Document>& new_state = applied.value();
    if (new_state) {
      if (auto v = check_edited_state(store, doc, *new_state); !v) return fail(v.error());
    }

    if (store.validation) {
      Document old_view = with_hash(doc, root);
      std::optional<Document> new_view;
      if (new_state) new_view = with_hash(*new_state, root);
      auto violations = check_permission(&old_view, new_view ? &*new_view : nullptr, doc.write_rules(), author,
                                         permission_context(store));
      if (!violations.empty()) return fail(StoreError::write_rule_violation(std::move(violations)));
    }

    Subtree subtree;
    if (!new_state) {
      auto collected = collect_subtree(store, root);
      if (!collected) return fail(collected.error());
      subtree = std::move(collected.value());
      bool unlocked = false;
      for (const auto& entry : subtree)
        if (!held.holds(entry.first)) unlocked = roots.insert(entry.first).second || unlocked;
      if (unlocked) {
        if (attempt >= kMaxLockRounds)
          return fail(StoreError::invalid_shape("delete: the subtree kept changing while its locks were taken"));
        continue;
      }
    }

    const Hash32 prev = row.prev_edit.value_or(root);
    auto stamped = change_time(store, prev);
    if (!stamped) return fail(stamped.error());
    const int64_t time = stamped.value();
    Document envelope = change_envelope(root, prev, author, time, doc, new_state ? &*new_state : nullptr,
                                        update_to_cbor(plan));
    auto entry = record_change(store, envelope, author, time);
    if (!entry) return fail(entry.error());
    const Hash32 hash = entry->hash;

    auto later = store.persistence->last_log_time(root);
    if (!later) return fail(StoreError(later.error()));

    // The log entry, the row and the trash commit together.
    ChangeBatch batch;
    batch.log = std::move(entry.value());
    std::vector<RenderItem> items;
    if (new_state) {
      batch.put_documents.emplace_back(root, DocumentRow{*new_state, row.luid, hash});
      auto rendered = edit_render_items(store, root, doc, *new_state, time, author);
      if (!rendered) return fail(rendered.error());
      items = std::move(rendered.value());
    } else {
      if (auto r = add_trash(store, subtree, hash, author, time, batch, items); !r) return fail(r.error());
      // The deleted root's head is now its deletion, as its replay says.
      for (TrashEntry& t : batch.put_trash)
        if (t.root == root) t.prev_edit = hash;
    }
    // Entries after this one, the root's and its children's, are judged again
    // at their place, now that it stands before them.
    bool again = later.value() && *later.value() >= time;
    if (!again && new_state) {
      auto below = store.persistence->children_since(root, time);
      if (!below) return fail(StoreError(below.error()));
      again = !below->empty();
    }
    if (auto r = store.persistence->commit_change(std::move(batch)); !r) return fail(StoreError(r.error()));
    if (auto r = run_change_hook(std::move(items), store); !r) return fail(r.error());
    if (again) {
      held = RootLocks();
      if (auto r = settle_again(store, root, time); !r) return fail(r.error());
    }
    return EditOutcome{!new_state, hash};
  }
}

}  // namespace ds
