// Placing a root and the documents below it where their replays put them:
// the one road by which a logged change reaches a row or a trash row.
#include <set>

#include "document-store/cbor.h"
#include "document-store/delete_restore.h"
#include "document-store/edit.h"
#include "document-store/permission_eval.h"
#include "document-store/received.h"
#include "document-store/render.h"

namespace ds {

using platform::fail;

namespace {

// Where a document sits in the trash: its group and who deleted it when.
struct TrashPlace {
  Hash32 grp{};
  Bytes by;
  int64_t at = 0;
};

Bytes author_of(const Document* envelope) {
  if (!envelope) return {};
  const Value* u = envelope->get("uid");
  return u && u->is_bytes() ? u->bytes : Bytes{};
}

platform::Result<std::vector<RenderItem>, StoreError> live_render_items(DocumentStore& store, const Hash32& root,
                                                                        const Document* old_state,
                                                                        const Document& new_state, int64_t time,
                                                                        const Bytes& uid, const Bytes& luid) {
  const auto type = new_state.doc_type_string();
  if (!type) return std::vector<RenderItem>{};
  TimeFieldName created_at, updated_at;
  if (auto info = store.registry.get_type(*type)) {
    created_at = info->created_at;
    updated_at = info->updated_at;
  }
  std::vector<RenderItem> items;
  items.push_back(RenderItem::upsert(render_flat(new_state, created_at, updated_at, uint64_t(time), luid), root, *type));
  auto temporal = temporal_changes(store.registry.type_meta(*type), root, old_state, &new_state, time, uid);
  if (!temporal) return fail(temporal.error());
  for (auto& item : temporal.value()) items.push_back(std::move(item));
  return items;
}

platform::Result<std::vector<RenderItem>, StoreError> trash_render_items(DocumentStore& store, const Hash32& root,
                                                                         const DocumentRow& row, int64_t at) {
  std::vector<RenderItem> items;
  const auto type = row.doc.doc_type_string();
  if (!type) return items;
  auto removals = temporal_removals(store.registry.type_meta(*type), root, &row.doc, at, row.luid);
  if (!removals) return fail(removals.error());
  items.push_back(RenderItem::remove(*type, root));
  for (auto& item : removals.value()) items.push_back(std::move(item));
  return items;
}

// The trash place of a document's parent when the parent is in the trash.
platform::Result<std::optional<TrashPlace>, StoreError> parent_trash(DocumentStore& store, const Document& doc) {
  const auto parent = doc.parent();
  if (!parent) return std::optional<TrashPlace>{};
  auto row = store.persistence->get_document(*parent);
  if (!row) return fail(StoreError(row.error()));
  if (row.value()) return std::optional<TrashPlace>{};
  auto trashed = store.persistence->get_trash(*parent);
  if (!trashed) return fail(StoreError(trashed.error()));
  if (!trashed.value()) return std::optional<TrashPlace>{};
  return std::optional<TrashPlace>(TrashPlace{trashed.value()->grp, trashed.value()->deleted_by,
                                              trashed.value()->deleted_at});
}

class Settler {
 public:
  // `envelope` is pending's decoding, when the caller has it; else it is
  // decoded once here.
  Settler(DocumentStore& store, const RootLocks& held, const LogEntry* pending, int64_t since, const Bytes& luid,
          ChangeBatch& batch, std::vector<RenderItem>& items, const Document* envelope)
      : store_(store), held_(held), pending_(pending), since_(since), luid_(luid), batch_(batch), items_(items) {
    if (pending && !envelope) {
      if (auto decoded = decode_cbor(pending->cbor)) {
        own_envelope_ = std::move(decoded.value());
        envelope = &*own_envelope_;
      } else {
        envelope_error_ = StoreError(decoded.error());
      }
    }
    envelope_ = envelope;
    author_ = author_of(envelope_);
  }

  platform::Result<void, StoreError> place(const Hash32& h, const std::optional<TrashPlace>& parent_place,
                                           bool top) {
    if (!visited_.insert(h).second) return {};  // a `parent` cycle
    if (!held_.holds(h)) {
      out.missing.insert(h);
      return {};
    }
    auto row = store_.persistence->get_document(h);
    if (!row) return fail(StoreError(row.error()));
    std::optional<TrashEntry> trashed;
    std::optional<AsideGenesis> waiting;  // a genesis kept aside
    if (!row.value()) {
      auto t = store_.persistence->get_trash(h);
      if (!t) return fail(StoreError(t.error()));
      trashed = std::move(t.value());
    }
    if (!row.value() && !trashed) {
      auto a = store_.persistence->get_aside_genesis(h);
      if (!a) return fail(StoreError(a.error()));
      if (!a.value()) return {};  // not held here
      waiting = std::move(a.value());
    }
    const std::optional<DocumentRow>& live = row.value();
    const Bytes own_luid = live ? live->luid : trashed ? trashed->luid : waiting->luid;
    const Bytes& render_luid = top && !luid_.empty() ? luid_ : own_luid;

    auto replayed = top && live ? in_order(h, *live) : platform::Result<std::optional<Replay>, StoreError>(std::nullopt);
    if (!replayed) return fail(replayed.error());
    replayed_in_order_ = replayed.value().has_value();
    if (!replayed.value()) {
      auto full = replay_log(store_, h, pending_);
      if (full) {
        replayed.value() = std::move(full.value());
      } else if (full.error().kind == StoreError::Kind::NotFound) {
        if (waiting) return {};
        auto kept = without_genesis(h, live, trashed, top);
        if (!kept) return fail(kept.error());
        replayed.value() = std::move(kept.value());
      } else {
        return fail(full.error());
      }
    }
    const Replay& r = *replayed.value();
    // A row stored without prev_edit names its genesis; it keeps that form.
    const std::optional<Hash32> stored_prev = live ? live->prev_edit : trashed ? trashed->prev_edit : h;
    const std::optional<Hash32> prev_edit =
        !stored_prev && r.last_hash == h ? std::nullopt : std::optional<Hash32>(r.last_hash);
    if (top && pending_)
      if (const std::string* why = r.aside_reason(pending_->hash)) out.aside = *why;

    if (r.refused) {
      if (waiting) return {};  // stays aside, and nothing below it has a row
      // Its parent refuses its genesis now: its row or trash row goes, and
      // so do the rows below it, whose parent it was.
      if (live) {
        auto removed = trash_render_items(store_, h, *live, r.last_time);
        if (!removed) return fail(removed.error());
        for (auto& item : removed.value()) items_.push_back(std::move(item));
        batch_.delete_documents.push_back(h);
      } else {
        batch_.delete_trash.push_back(h);
      }
      if (const auto parent = r.state.parent()) batch_.put_aside_geneses.push_back(AsideGenesis{h, *parent, own_luid});
      auto below = all_children(h, trashed);
      if (!below) return fail(below.error());
      for (const Hash32& c : below.value())
        if (auto p = place(c, std::nullopt, false); !p) return p;
      return {};
    }

    std::optional<TrashPlace> target;
    if (r.deleted)
      target = TrashPlace{r.deleted_by_entry, r.deleted_by, r.deleted_at};
    else if (parent_place)
      target = parent_place;

    if (!target) {
      DocumentRow next{r.state, own_luid, prev_edit};
      if (live) {
        if (*live != next) {
          auto rendered = live_render_items(store_, h, &live->doc, r.state, r.last_time, author_, render_luid);
          if (!rendered) return fail(rendered.error());
          for (auto& item : rendered.value()) items_.push_back(std::move(item));
          batch_.put_documents.emplace_back(h, std::move(next));
        }
      } else {
        // Back from the trash (the deletion archived its temporal rows,
        // members among them, so they are inserted afresh) or let in.
        auto rendered = live_render_items(store_, h, nullptr, r.state, r.last_time, author_, render_luid);
        if (!rendered) return fail(rendered.error());
        for (auto& item : rendered.value()) items_.push_back(std::move(item));
        if (waiting) batch_.delete_aside_geneses.push_back(h);
        else batch_.delete_trash.push_back(h);
        batch_.put_documents.emplace_back(h, std::move(next));
      }
    } else {
      TrashEntry next;
      next.root = h;
      next.grp = target->grp;
      next.doc = r.state;
      next.luid = own_luid;
      next.prev_edit = prev_edit;
      next.doc_type = r.state.doc_type_string();
      next.deleted_by = target->by;
      next.deleted_at = target->at;
      if (live) {
        auto removed = trash_render_items(store_, h, *live, target->at);
        if (!removed) return fail(removed.error());
        for (auto& item : removed.value()) items_.push_back(std::move(item));
        batch_.delete_documents.push_back(h);
        batch_.put_trash.push_back(std::move(next));
      } else if (waiting) {
        batch_.delete_aside_geneses.push_back(h);
        batch_.put_trash.push_back(std::move(next));
      } else if (*trashed != next) {
        batch_.put_trash.push_back(std::move(next));
      }
    }

    // Below: every child when the document changed place; else only those
    // whose judgments the change can move (an entry at or after it). A
    // document staying in the trash moves none: its children's edits are
    // kept aside there whatever it holds.
    const bool moved = live.has_value() == target.has_value() ||
                       (target && trashed && trashed->grp != target->grp);
    if (!moved && target) return {};
    // An entry kept aside at the end of the log changed no state of the root.
    if (!moved && top && pending_ && pending_->root == h && out.aside && r.last_hash != pending_->hash &&
        replayed_in_order_)
      return {};
    std::vector<Hash32> children;
    if (moved) {
      auto below = all_children(h, trashed);
      if (!below) return fail(below.error());
      children = std::move(below.value());
    } else {
      // A live document's children, in the trash under their own deletion
      // too: a change of its rules can judge their deletion again.
      auto below = store_.persistence->children_since(h, since_);
      if (!below) return fail(StoreError(below.error()));
      children = std::move(below.value());
    }
    for (const Hash32& c : children)
      if (auto p = place(c, target, false); !p) return p;
    return {};
  }

  Settled out;

 private:
  // Every document below h: its rows, and in its trash group its children there.
  platform::Result<std::vector<Hash32>, StoreError> all_children(const Hash32& h,
                                                                 const std::optional<TrashEntry>& trashed) {
    std::vector<Hash32> children;
    auto below = store_.persistence->query_documents(eq({}, "parent", bytes_value(Bytes(h.begin(), h.end()))));
    if (!below) return fail(StoreError(below.error()));
    for (const auto& child : below.value()) children.push_back(child.first);
    if (trashed) {
      auto group = store_.persistence->trash_by_group(trashed->grp);
      if (!group) return fail(StoreError(group.error()));
      for (const TrashEntry& t : group.value())
        if (t.root != h && t.doc.parent() == h) children.push_back(t.root);
    }
    return children;
  }

  // A document whose log holds no genesis (a row stored by other means)
  // stands as stored; a change of its own is judged against that.
  platform::Result<Replay, StoreError> without_genesis(const Hash32& h, const std::optional<DocumentRow>& live,
                                                       const std::optional<TrashEntry>& trashed, bool top) {
    Replay r;
    r.state = live ? live->doc : trashed->doc;
    r.last_hash = (live ? live->prev_edit : trashed->prev_edit).value_or(h);
    if (trashed) {
      auto tomb = store_.persistence->get_log_entry(trashed->grp);
      if (!tomb) return fail(StoreError(tomb.error()));
      if (tomb.value() && tomb.value()->root == h) {
        r.deleted = true;
        r.deleted_by_entry = trashed->grp;
        r.deleted_at = trashed->deleted_at;
        r.deleted_by = trashed->deleted_by;
      }
    }
    if (!top || !pending_ || pending_->root != h) return r;
    Place place;
    place.state = &r.state;
    place.deleted = r.deleted;
    place.deletion = r.deleted_by_entry;
    if (!envelope_) return fail(*envelope_error_);
    auto judged = judge_edit(store_, h, place, *envelope_, pending_->time);
    if (!judged) return fail(judged.error());
    apply_judgment(r, std::move(judged.value()), pending_->hash, pending_->time, author_);
    return r;
  }

  // The direct road: an entry later than everything logged for a live root
  // (and for its parent, which is then its stored row) meets the stored row,
  // which is the replay so far. None when the whole log must be replayed.
  platform::Result<std::optional<Replay>, StoreError> in_order(const Hash32& h, const DocumentRow& live) {
    using Out = std::optional<Replay>;
    if (!pending_ || pending_->root != h) return Out{};
    auto last = store_.persistence->last_log_time(h);
    if (!last) return fail(StoreError(last.error()));
    if (last.value() && *last.value() >= pending_->time) return Out{};
    Place place;
    place.state = &live.doc;
    if (auto parent = live.doc.parent()) {
      auto parent_last = store_.persistence->last_log_time(*parent);
      if (!parent_last) return fail(StoreError(parent_last.error()));
      if (parent_last.value() && *parent_last.value() >= pending_->time) return Out{};
      auto parent_row = store_.persistence->get_document(*parent);
      if (!parent_row) return fail(StoreError(parent_row.error()));
      if (parent_last.value() && !parent_row.value()) return Out{};  // in the trash: the replay says how
      if (parent_row.value()) place.parent = with_hash(parent_row.value()->doc, *parent);
    }
    if (pending_->prev) {
      auto prev = store_.persistence->get_log_entry(*pending_->prev);
      if (!prev) return fail(StoreError(prev.error()));
      if (prev.value()) place.prev_time = prev.value()->time;
    }
    if (!envelope_) return fail(*envelope_error_);
    auto judged = judge_edit(store_, h, place, *envelope_, pending_->time);
    if (!judged) return fail(judged.error());
    Replay r;
    r.state = live.doc;
    r.last_hash = live.prev_edit.value_or(h);
    r.last_time = pending_->time;
    apply_judgment(r, std::move(judged.value()), pending_->hash, pending_->time, author_);
    return Out(std::move(r));
  }

  DocumentStore& store_;
  const RootLocks& held_;
  const LogEntry* pending_;
  int64_t since_;
  const Bytes& luid_;
  std::optional<Document> own_envelope_;
  std::optional<StoreError> envelope_error_;
  const Document* envelope_ = nullptr;  // pending's decoding
  Bytes author_;
  ChangeBatch& batch_;
  std::vector<RenderItem>& items_;
  std::set<Hash32> visited_;
  bool replayed_in_order_ = false;  // the root took the direct road
};

}  // namespace

platform::Result<Settled, StoreError> settle(DocumentStore& store, const RootLocks& held, const Hash32& root,
                                             const LogEntry* pending, int64_t since, const Bytes& luid,
                                             ChangeBatch& batch, std::vector<RenderItem>& items,
                                             const Document* envelope) {
  auto row = store.persistence->get_document(root);
  if (!row) return fail(StoreError(row.error()));
  std::optional<Document> doc;
  if (row.value()) {
    doc = row.value()->doc;
  } else {
    auto t = store.persistence->get_trash(root);
    if (!t) return fail(StoreError(t.error()));
    if (t.value()) doc = t.value()->doc;
  }
  std::optional<TrashPlace> above;
  if (doc) {
    auto p = parent_trash(store, *doc);
    if (!p) return fail(p.error());
    above = std::move(p.value());
  }
  Settler settler(store, held, pending, since, luid, batch, items, envelope);
  if (auto r = settler.place(root, above, true); !r) return fail(r.error());
  if (pending) batch.log = *pending;
  return std::move(settler.out);
}

platform::Result<std::set<Hash32>, StoreError> settle_roots(DocumentStore& store, const Hash32& root) {
  std::set<Hash32> roots{root};
  auto subtree = collect_subtree(store, root);
  if (!subtree) return fail(subtree.error());
  for (const auto& e : subtree.value()) roots.insert(e.first);
  auto trashed = store.persistence->get_trash(root);
  if (!trashed) return fail(StoreError(trashed.error()));
  if (trashed.value()) {
    auto group = store.persistence->trash_by_group(trashed.value()->grp);
    if (!group) return fail(StoreError(group.error()));
    for (const TrashEntry& t : group.value()) roots.insert(t.root);
  }
  return roots;
}

platform::Result<void, StoreError> settle_again(DocumentStore& store, const Hash32& root, int64_t since) {
  auto first = settle_roots(store, root);
  if (!first) return fail(first.error());
  std::set<Hash32> roots = std::move(first.value());
  for (size_t attempt = 0;; attempt++) {
    RootLocks held = store.lock_roots(roots);
    ChangeBatch batch;
    std::vector<RenderItem> items;
    auto settled = settle(store, held, root, nullptr, since, Bytes{}, batch, items);
    if (!settled) return fail(settled.error());
    if (!settled->missing.empty()) {
      if (attempt >= 64)
        return fail(StoreError(PersistenceError::backend("the documents below kept changing while their locks were taken")));
      roots.insert(settled->missing.begin(), settled->missing.end());
      continue;
    }
    if (batch.put_documents.empty() && batch.put_trash.empty() && batch.delete_trash.empty() &&
        batch.delete_documents.empty())
      return {};
    if (auto r = store.persistence->commit_change(std::move(batch)); !r) return fail(StoreError(r.error()));
    return run_change_hook(std::move(items), store);
  }
}

namespace {

// Whether a stored row or trash row is what the replay gives: the same
// state and head, in the trash exactly when the replay or its parent's is.
platform::Result<bool, StoreError> stored_as_replayed(DocumentStore& store, const Hash32& h, const Replay& r) {
  auto row = store.persistence->get_document(h);
  if (!row) return fail(StoreError(row.error()));
  std::optional<TrashEntry> trashed;
  if (!row.value()) {
    auto t = store.persistence->get_trash(h);
    if (!t) return fail(StoreError(t.error()));
    if (!t.value()) {
      if (r.refused) return true;  // kept aside
      auto waiting = store.persistence->get_aside_genesis(h);
      if (!waiting) return fail(StoreError(waiting.error()));
      return !waiting.value();  // not held; kept aside, it should not be
    }
    trashed = std::move(t.value());
  }
  if (r.refused) return false;
  const Document& doc = row.value() ? row.value()->doc : trashed->doc;
  const std::optional<Hash32>& head = row.value() ? row.value()->prev_edit : trashed->prev_edit;
  if (head.value_or(h) != r.last_hash) return false;
  auto stored = canonical_cbor_bytes(doc);
  auto replayed = canonical_cbor_bytes(r.state);
  if (!stored || !replayed || stored.value() != replayed.value()) return false;
  if (r.deleted) return trashed && trashed->grp == r.deleted_by_entry;
  if (!trashed) return true;
  // Not deleted itself: in the trash only under its parent's deletion.
  auto tomb = store.persistence->get_log_entry(trashed->grp);
  if (!tomb) return fail(StoreError(tomb.error()));
  return !tomb.value() || tomb.value()->root != h;
}

// Every root that has a log entry, read a page at a time by arrival.
platform::Result<std::set<Hash32>, StoreError> logged_roots(DocumentStore& store) {
  std::set<Hash32> roots;
  constexpr size_t kPage = 4096;
  for (int64_t since = INT64_MIN;;) {
    auto page = store.persistence->roots_after(since, INT64_MAX, kPage);
    if (!page) return fail(StoreError(page.error()));
    if (!page.value()) break;
    for (const auto& [root, at] : *page.value()) {
      roots.insert(root);
      since = at;
    }
    if (page.value()->size() < kPage) return roots;
  }
  // An engine without an order over all roots: its rows and trash.
  auto rows = store.persistence->query_documents({});
  if (!rows) return fail(StoreError(rows.error()));
  for (const auto& r : rows.value()) roots.insert(r.first);
  auto trash = store.persistence->list_trash();
  if (!trash) return fail(StoreError(trash.error()));
  for (const TrashEntry& t : trash.value()) roots.insert(t.root);
  return roots;
}

constexpr const char* kReplayPass = "rows_are_replays";

}  // namespace

platform::Result<size_t, StoreError> settle_stored_rows(DocumentStore& store) {
  auto done = store.persistence->pass_done(kReplayPass);
  if (!done) return fail(StoreError(done.error()));
  if (done.value()) return size_t(0);
  auto roots = logged_roots(store);
  if (!roots) return fail(roots.error());
  size_t settled = 0;
  for (const Hash32& h : roots.value()) {
    auto replayed = replay_log(store, h);
    if (!replayed) {
      if (replayed.error().kind == StoreError::Kind::NotFound) continue;  // no genesis: stands as stored
      return fail(replayed.error());
    }
    auto same = stored_as_replayed(store, h, replayed.value());
    if (!same) return fail(same.error());
    if (same.value()) continue;
    if (auto r = settle_again(store, h, INT64_MIN); !r) return fail(r.error());
    settled++;
  }
  if (auto r = store.persistence->mark_pass_done(kReplayPass); !r) return fail(StoreError(r.error()));
  return settled;
}

}  // namespace ds
