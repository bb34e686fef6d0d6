#include "document-store/received.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>

#include "document-store/cbor.h"
#include "document-store/create.h"
#include "document-store/delete_restore.h"
#include "document-store/edit.h"
#include "document-store/envelope.h"
#include "document-store/json_form.h"
#include "document-store/operators.h"
#include "document-store/permission_eval.h"
#include "document-store/render.h"
#include "document-store/versions.h"
#include "platform/runtime.h"

namespace ds {

using platform::fail;

namespace {

// An integer time from 0 to INT64_MAX; anything else none. A time past
// kMaxRecordTime is logged and judged (judge_edit), not refused: a local
// stamp after an edit at the bound lands there, and every peer must take it.
std::optional<int64_t> envelope_time(const Document& envelope) {
  const Value* t = envelope.get("time");
  if (!t || !t->is_integer() || t->integer < 0 || t->integer > Int(INT64_MAX)) return std::nullopt;
  return int64_t(t->integer);
}

Bytes envelope_uid(const Document& envelope) {
  const Value* u = envelope.get("uid");
  return u && u->is_bytes() ? u->bytes : Bytes{};
}

// A change whose documents grow this many times while their locks are
// taken gives up rather than chase a tree that keeps changing.
constexpr size_t kMaxLockRounds = 64;

}  // namespace

platform::Result<bool, StoreError> author_signature_verified(DocumentStore& store, const Bytes& author,
                                                             const Hash32& hash, const Bytes& payload,
                                                             const std::vector<SignatureEntry>& signatures) {
  if (!store.verifier || author.empty()) return false;
  std::optional<std::string> unanswered;
  for (const SignatureEntry& s : signatures) {
    if (s.uid != author) continue;
    SignatureCheck check{author, hash, payload, s};
    auto ok = store.verifier->verify(check);
    if (!ok) unanswered = ok.error();
    if (ok && ok.value()) return true;
  }
  if (unanswered) return fail(StoreError::signer("verify: " + *unanswered));
  return false;
}

platform::Result<Judgment, StoreError> judge_edit(DocumentStore& store, const Hash32& root, const Place& place,
                                                  const Document& envelope, int64_t time) {
  auto aside = [](std::string why) { return Judgment{Judgment::Kind::Aside, std::nullopt, std::move(why)}; };
  // Past the bound an edit must continue its prev by one: a local stamp
  // after an edit at the bound does, a time chosen to pin a field does not.
  if (time > kMaxRecordTime && (!place.prev_time || *place.prev_time != time - 1))
    return aside("time past " + std::to_string(kMaxRecordTime) + " that does not continue its prev");
  const Value* update = envelope.get("update");
  if (!update) return aside("edit envelope missing `update`");
  auto plan = parse_update(*update);
  if (!plan) return aside(StoreError(plan.error()).display());
  if (place.parent_deleted) return aside("its parent is in the trash");
  const Document& state = *place.state;
  PermissionContext context = permission_context(store);
  if (place.parent) context.parent = *place.parent;
  const Bytes author = envelope_uid(envelope);
  if (plan->restore) {
    if (!place.deleted) return aside("restore of a document not in the trash");
    if (envelope.prev() != place.deletion) return aside("restore names another deletion than the one that stands");
    // A restore is judged as the deletion of the state it brings back.
    if (store.validation) {
      Document old_view = with_hash(state, root);
      auto violations = check_permission(&old_view, nullptr, state.write_rules(), author, context);
      if (!violations.empty())
        return aside("restore validation failed: " + std::to_string(violations.size()) + " error(s)");
    }
    return Judgment{Judgment::Kind::Restore, std::nullopt, {}};
  }
  if (place.deleted) return aside("the document is in the trash");
  auto applied = apply_update(state, plan.value());
  if (!applied) return aside(StoreError(applied.error()).display());
  std::optional<Document> next = std::move(applied.value());
  if (next) {
    if (auto valid = check_edited_state(store, state, *next); !valid) {
      if (is_passing(valid.error())) return fail(valid.error());
      if (valid.error().kind == StoreError::Kind::SchemaViolation)
        return aside("schema validation failed: " + std::to_string(valid.error().issues.size()) + " error(s)");
      return aside(valid.error().display());
    }
  }
  if (store.validation) {
    Document old_view = with_hash(state, root);
    std::optional<Document> new_view;
    if (next) new_view = with_hash(*next, root);
    auto violations =
        check_permission(&old_view, new_view ? &*new_view : nullptr, state.write_rules(), author, context);
    if (!violations.empty())
      return aside("edit validation failed: " + std::to_string(violations.size()) + " error(s)");
  }
  if (!next) return Judgment{Judgment::Kind::Delete, std::nullopt, {}};
  return Judgment{Judgment::Kind::Apply, std::move(next), {}};
}

void apply_judgment(Replay& r, Judgment judged, const Hash32& hash, int64_t time, const Bytes& author) {
  switch (judged.kind) {
    case Judgment::Kind::Aside: r.aside.emplace_back(hash, std::move(judged.reason)); return;
    case Judgment::Kind::Apply: r.state = std::move(*judged.state); break;
    case Judgment::Kind::Delete:
      r.deleted = true;
      r.deleted_by_entry = hash;
      r.deleted_at = time;
      r.deleted_by = author;
      break;
    case Judgment::Kind::Restore:
      r.deleted = false;
      r.deleted_by_entry = Hash32{};
      r.deleted_at = 0;
      r.deleted_by.clear();
      break;
  }
  r.last_hash = hash;
  r.last_time = time;
}

namespace {

// A parent chain longer than this (or a cycle) is judged against the stored
// parent beyond it, as fetch_parent gives it.
constexpr int kMaxParentDepth = 16;

// Why the parent's rules (the parent given with its hash) refuse a child's
// genesis; none when they let it in.
std::optional<std::string> child_refusal(DocumentStore& store, const Document& doc, const Document& parent) {
  PermissionContext context = permission_context(store);
  context.parent = parent;
  auto violations = check_permission(nullptr, &doc, map_value(), doc.uid().value_or(Bytes{}), context);
  if (violations.empty()) return std::nullopt;
  return "child-doc validation failed: " + std::to_string(violations.size()) + " error(s)";
}

bool before(int64_t time, const Hash32& hash, const LogEntry& e) {
  return e.time < time || (e.time == time && e.hash < hash);
}

// One root's replay, stepped forward entry by entry. A child's cursor holds
// its parent's, advanced to each of its own entries before it is judged, so
// the parent's whole log is replayed once per child replay.
class Cursor {
 public:
  static platform::Result<std::unique_ptr<Cursor>, StoreError> open(DocumentStore& store, const Hash32& root,
                                                                   const LogEntry* pending, int depth, bool steps) {
    auto log = store.persistence->log_for_root(root);
    if (!log) return fail(StoreError(log.error()));
    std::vector<LogEntry> entries = std::move(log.value());
    if (pending && pending->root == root &&
        std::none_of(entries.begin(), entries.end(), [&](const LogEntry& e) { return e.hash == pending->hash; }))
      entries.push_back(*pending);
    entries = replay_order(std::move(entries), root);
    if (entries.empty() || entries.front().prev) return fail(StoreError::not_found());
    auto genesis = decode_cbor(entries.front().cbor);
    if (!genesis) return fail(StoreError(genesis.error()));
    std::unique_ptr<Cursor> c(new Cursor(store, root));
    c->keep_steps_ = steps;
    for (const LogEntry& e : entries) c->times_[e.hash] = e.time;
    c->entries_ = std::move(entries);
    c->r.state = std::move(genesis.value());
    c->r.last_hash = c->entries_.front().hash;
    c->r.last_time = c->entries_.front().time;
    if (steps) c->r.steps.push_back({c->r.last_hash, true, c->r.state});
    if (auto parent = c->r.state.parent(); parent && depth < kMaxParentDepth) {
      auto known = store.persistence->get_log_entry(*parent);
      if (!known) return fail(StoreError(known.error()));
      if (known.value()) {
        auto opened = open(store, *parent, pending, depth + 1, false);
        if (!opened) return fail(opened.error());
        c->parent_ = std::move(opened.value());
        c->parent_root_ = *parent;
      }
    }
    if (c->parent_) {
      // The genesis too is judged against the parent at its place.
      const LogEntry& g = c->entries_.front();
      auto at = c->parent_at(g.time, g.hash);
      if (!at) return fail(at.error());
      std::optional<std::string> why;
      if (at->refused) why = "its parent is kept aside";
      else if (store.validation) why = child_refusal(store, c->r.state, *at->state);
      if (why) {
        c->r.refused = true;
        c->r.aside.emplace_back(g.hash, std::move(*why));
        if (steps) c->r.steps.front().applied = false;
      }
    }
    return c;
  }

  // Judges every entry that sorts before (time, hash).
  platform::Result<void, StoreError> advance_to(int64_t time, const Hash32& hash) {
    while (next_ < entries_.size() && before(time, hash, entries_[next_]))
      if (auto r = step(); !r) return r;
    return {};
  }
  platform::Result<void, StoreError> finish() {
    while (next_ < entries_.size())
      if (auto r = step(); !r) return r;
    return {};
  }
  // The parent as it stands at (time, hash): its state with its hash.
  struct ParentAt {
    std::optional<Document> state;
    bool deleted = false;
    bool refused = false;
  };
  platform::Result<ParentAt, StoreError> parent_at(int64_t time, const Hash32& hash) {
    if (!parent_) return ParentAt{};
    if (auto r = parent_->advance_to(time, hash); !r) return fail(r.error());
    return ParentAt{with_hash(parent_->r.state, parent_root_), parent_->r.deleted, parent_->r.refused};
  }

  Replay r;

 private:
  Cursor(DocumentStore& store, const Hash32& root) : store_(store), root_(root) {}

  platform::Result<void, StoreError> step() {
    const LogEntry& e = entries_[next_++];
    if (r.refused) return keep_aside(e, "its genesis is kept aside");
    auto envelope = decode_cbor(e.cbor);
    if (!envelope) return keep_aside(e, "record does not decode: " + envelope.error().display());
    auto parent = parent_at(e.time, e.hash);
    if (!parent) return fail(parent.error());
    Place place;
    place.state = &r.state;
    place.deleted = r.deleted;
    place.deletion = r.deleted_by_entry;
    place.parent = std::move(parent->state);
    place.parent_deleted = parent->deleted || parent->refused;
    if (e.prev)
      if (auto t = times_.find(*e.prev); t != times_.end()) place.prev_time = t->second;
    auto judged = judge_edit(store_, root_, place, envelope.value(), e.time);
    if (!judged) return fail(judged.error());
    const bool applied = judged->kind != Judgment::Kind::Aside;
    apply_judgment(r, std::move(judged.value()), e.hash, e.time, envelope_uid(envelope.value()));
    if (keep_steps_)
      r.steps.push_back({e.hash, applied, r.deleted ? std::nullopt : std::optional<Document>(r.state)});
    return {};
  }
  platform::Result<void, StoreError> keep_aside(const LogEntry& e, std::string why) {
    r.aside.emplace_back(e.hash, std::move(why));
    if (keep_steps_) r.steps.push_back({e.hash, false, r.deleted ? std::nullopt : std::optional<Document>(r.state)});
    return {};
  }

  DocumentStore& store_;
  Hash32 root_;
  std::vector<LogEntry> entries_;
  std::map<Hash32, int64_t> times_;
  size_t next_ = 1;
  bool keep_steps_ = false;
  std::unique_ptr<Cursor> parent_;
  Hash32 parent_root_{};
};

}  // namespace

const std::string* Replay::aside_reason(const Hash32& hash) const {
  for (const auto& [h, why] : aside)
    if (h == hash) return &why;
  return nullptr;
}

platform::Result<Replay, StoreError> replay_log(DocumentStore& store, const Hash32& root) {
  return replay_log(store, root, nullptr, false);
}

platform::Result<Replay, StoreError> replay_log(DocumentStore& store, const Hash32& root, const LogEntry* pending,
                                                bool steps) {
  auto cursor = Cursor::open(store, root, pending, 0, steps);
  if (!cursor) return fail(cursor.error());
  if (auto r = cursor.value()->finish(); !r) return fail(r.error());
  return std::move(cursor.value()->r);
}

platform::Result<std::optional<GenesisRefusal>, StoreError> judge_child_genesis(
    DocumentStore& store, const Document& doc, const Hash32& hash, int64_t time, const Document* stored,
    const std::optional<int64_t>* last_edit) {
  using Out = std::optional<GenesisRefusal>;
  const std::optional<Hash32> parent = doc.parent();
  if (!parent || !store.validation) return Out{};
  // The parent as stored is its replay at the genesis' place when nothing of
  // its log sorts after it (the usual case); a parent in the trash counts as
  // its trashed state, and the child waits in its trash group.
  if (!stored) {
    auto aside = store.persistence->get_aside_genesis(*parent);
    if (!aside) return fail(StoreError(aside.error()));
    if (!aside.value()) return Out(GenesisRefusal{"Parent document not found: " + hash_hex(*parent), true});
    return Out(GenesisRefusal{"its parent is kept aside", false});
  }
  auto last = last_edit ? PResult<std::optional<int64_t>>(*last_edit) : store.persistence->last_log_time(*parent);
  if (!last) return fail(StoreError(last.error()));
  if (!last.value() || *last.value() < time) {
    if (auto why = child_refusal(store, doc, with_hash(*stored, *parent))) return Out(GenesisRefusal{*why, false});
    return Out{};
  }
  auto cursor = Cursor::open(store, *parent, nullptr, 1, false);
  if (!cursor) {
    if (cursor.error().kind != StoreError::Kind::NotFound) return fail(cursor.error());
    if (auto why = child_refusal(store, doc, with_hash(*stored, *parent))) return Out(GenesisRefusal{*why, false});
    return Out{};
  }
  if (auto r = cursor.value()->advance_to(time, hash); !r) return fail(r.error());
  const Replay& at = cursor.value()->r;
  if (at.refused) return Out(GenesisRefusal{"its parent is kept aside", false});
  if (auto why = child_refusal(store, doc, with_hash(at.state, *parent))) return Out(GenesisRefusal{*why, false});
  return Out{};
}

namespace {

platform::Result<InboundOutcome, StoreError> apply_decoded_edit(DocumentStore& store, const Bytes& bytes,
                                                                const Document& envelope, const Hash32& hash,
                                                                const std::vector<SignatureEntry>& signatures,
                                                                const Bytes& luid) {
  std::optional<Hash32> root = envelope.root();
  const std::optional<Hash32> prev = envelope.prev();
  if (!root) root = prev;
  if (!root) return fail(StoreError::missing_field("root"));
  const int64_t received_at = int64_t(now_millis());
  // The time places the edit in every peer's replay: without one, each
  // receiver would place it by its own clock.
  const std::optional<int64_t> stated_time = envelope_time(envelope);
  if (!stated_time) return InboundOutcome::rejected("edit has no time from 0 to " + std::to_string(INT64_MAX));
  const int64_t time = *stated_time;
  const Bytes uid = envelope_uid(envelope);

  // Every document the change places again is locked, as on the local road;
  // they are known only under the locks, so a set that grows lets them go
  // and takes them again, in hash order. An edit that neither deletes nor
  // restores rarely moves a document below its root: only the root is taken
  // at first, and the whole tree once settle asks for more.
  std::set<Hash32> roots{*root};
  if (const Value* u = envelope.get("update"); u && u->is_map() && (map_get(u->map, "$delete") || map_get(u->map, "$restore"))) {
    auto whole = settle_roots(store, *root);
    if (!whole) return fail(whole.error());
    roots = std::move(whole.value());
  } else if (auto trashed = store.persistence->get_trash(*root); !trashed) {
    return fail(StoreError(trashed.error()));
  } else if (trashed.value()) {
    auto whole = settle_roots(store, *root);
    if (!whole) return fail(whole.error());
    roots = std::move(whole.value());
  }
  for (size_t attempt = 0;; attempt++) {
    RootLocks held = store.lock_roots(roots);
    // Looked up again under the lock: two sessions delivering the same edit
    // both pass the caller's earlier look-up, and applying it twice would
    // repeat its $inc or $push.
    auto known = store.persistence->get_log_entry(hash);
    if (!known) return fail(StoreError(known.error()));
    if (known.value()) return InboundOutcome::already_known();

    // The signer signs the edit's hash with the payload its road names.
    auto payload = signing_payload(*root, time);
    if (!payload) return fail(StoreError(payload.error()));
    auto verified = author_signature_verified(store, uid, hash, payload.value(), signatures);
    if (!verified) return fail(verified.error());
    if (!verified.value()) return InboundOutcome::rejected("edit is not signed by its author");

    // An update that does not parse is refused by every peer whatever it
    // holds: it is not logged.
    const Value* update = envelope.get("update");
    if (!update) return fail(StoreError(OperatorError::invalid("edit envelope missing `update`")));
    auto plan = parse_update(*update);
    if (!plan) return fail(StoreError(plan.error()));
    if (plan->restore && !prev) return InboundOutcome::rejected("restore envelope missing prev (tombstone)");

    // A document in the trash still takes its edits: they are logged and
    // judged at their place, applied once a restore stands before them.
    std::optional<std::string> type;
    auto loaded = store.persistence->get_document(*root);
    if (!loaded) return fail(StoreError(loaded.error()));
    if (loaded.value()) {
      type = loaded.value()->doc.doc_type_string();
    } else {
      auto trashed = store.persistence->get_trash(*root);
      if (!trashed) return fail(StoreError(trashed.error()));
      if (trashed.value()) {
        type = trashed.value()->doc.doc_type_string();
      } else {
        // A genesis kept aside takes its edits as well: they wait with it.
        auto aside = store.persistence->get_aside_genesis(*root);
        if (!aside) return fail(StoreError(aside.error()));
        auto genesis = aside.value() ? store.persistence->get_log_entry(*root)
                                     : PResult<std::optional<LogEntry>>(std::optional<LogEntry>());
        if (!genesis) return fail(StoreError(genesis.error()));
        if (!genesis.value()) return InboundOutcome::rejected("edit references unknown root " + hash_hex(*root));
        type = genesis.value()->doc_type;
      }
    }
    if (!type) return fail(StoreError::missing_field("_type"));

    LogEntry entry;
    entry.hash = hash;
    entry.prev = prev;
    entry.root = *root;
    entry.doc_type = type;
    entry.time = time;
    entry.received_at = received_at;
    entry.cbor = bytes;
    entry.signatures = signatures;

    ChangeBatch batch;
    std::vector<RenderItem> items;
    auto settled = settle(store, held, *root, &entry, time, luid, batch, items, &envelope);
    if (!settled) return fail(settled.error());
    if (const std::set<Hash32>& missing = settled->missing; !missing.empty()) {
      if (attempt >= kMaxLockRounds)
        return fail(StoreError(PersistenceError::backend("the documents below kept changing while their locks were taken")));
      roots.insert(missing.begin(), missing.end());
      auto whole = settle_roots(store, *root);
      if (!whole) return fail(whole.error());
      roots.insert(whole->begin(), whole->end());
      continue;
    }
    const std::optional<std::string> aside = settled->aside;
    if (auto r = store.persistence->commit_change(std::move(batch)); !r) return fail(StoreError(r.error()));
    if (auto r = run_change_hook(std::move(items), store); !r) return fail(r.error());
    if (aside) return InboundOutcome::rejected("kept aside: " + *aside);
    return InboundOutcome::applied();
  }
}

}  // namespace

platform::Result<InboundOutcome, StoreError> check_received_bytes(const Bytes& bytes, Document* out) {
  if (bytes.size() > kMaxStateBytes)
    return InboundOutcome::rejected("record cannot be stored: larger than " + std::to_string(kMaxStateBytes) +
                                    " bytes");
  auto decoded = decode_cbor(bytes);
  if (!decoded) return InboundOutcome::rejected("record does not decode: " + decoded.error().display());
  // What the signature covers must read one way only: no repeated key, no
  // value the stored form would read back differently, nothing over the
  // bounds of a state (which would be refused anyway, after the work).
  if (auto r = check_storable(decoded.value()); !r)
    return InboundOutcome::rejected("record refused: " + r.error().display());
  *out = std::move(decoded.value());
  return InboundOutcome::applied();
}

platform::Result<bool, StoreError> genesis_signatures_verified(DocumentStore& store, const Document& doc,
                                                               const Hash32& hash,
                                                               const std::vector<SignatureEntry>& signatures) {
  const Bytes author = doc.uid().value_or(Bytes{});
  if (!store.verifier || signatures.empty() || author.empty()) return false;
  auto type = doc.doc_type();
  if (!type) return false;
  auto payload = signing_payload(*type, doc.time() ? int64_t(*doc.time()) : 0);
  if (!payload) return false;
  bool by_author = false;
  for (const auto& entry : signatures) {
    SignatureCheck check{entry.uid, hash, payload.value(), entry};
    auto ok = store.verifier->verify(check);
    if (!ok) return fail(StoreError::signer("verify: " + ok.error()));
    if (!ok.value()) return false;
    if (entry.uid == author) by_author = true;
  }
  return by_author;
}

std::vector<platform::Result<bool, StoreError>> genesis_signatures_verified(DocumentStore& store,
                                                                           const std::vector<GenesisSignatures>& all) {
  std::vector<platform::Result<bool, StoreError>> out(all.size(), platform::Result<bool, StoreError>(false));
  if (!store.verifier) return out;
  std::vector<SignatureCheck> checks;
  std::vector<size_t> owner;  // genesis index of each check
  std::vector<bool> by_author(all.size(), false);
  for (size_t g = 0; g < all.size(); g++) {
    const Document& doc = *all[g].doc;
    const Bytes author = doc.uid().value_or(Bytes{});
    if (all[g].signatures->empty() || author.empty()) continue;
    auto type = doc.doc_type();
    if (!type) continue;
    auto payload = signing_payload(*type, doc.time() ? int64_t(*doc.time()) : 0);
    if (!payload) continue;
    for (const auto& entry : *all[g].signatures) {
      checks.push_back(SignatureCheck{entry.uid, all[g].hash, payload.value(), entry});
      owner.push_back(g);
      if (entry.uid == author) by_author[g] = true;
    }
    out[g] = true;
  }
  if (checks.empty()) return out;
  auto answers = store.verifier->verify_many(checks);
  // As one genesis at a time: its first check that fails or is false decides.
  std::vector<bool> decided(all.size(), false);
  for (size_t k = 0; k < checks.size() && k < answers.size(); k++) {
    const size_t g = owner[k];
    if (decided[g]) continue;
    if (!answers[k]) {
      out[g] = fail(StoreError::signer("verify: " + answers[k].error()));
      decided[g] = true;
    } else if (!answers[k].value()) {
      out[g] = false;
      decided[g] = true;
    }
  }
  for (size_t g = 0; g < all.size(); g++)
    if (!decided[g] && out[g] && out[g].value()) out[g] = bool(by_author[g]);
  if (answers.size() < checks.size())
    for (size_t k = answers.size(); k < checks.size(); k++) out[owner[k]] = false;
  return out;
}

platform::Result<ReceivedGenesis, StoreError> prepare_received_genesis(
    DocumentStore& store, const Document& doc, const Hash32& hash, const Bytes& bytes,
    const std::optional<std::vector<SignatureEntry>>& signatures, const Bytes& luid,
    const Persistence::ParentRead* parent_read) {
  auto refuse = [](std::string why) { return ReceivedGenesis{InboundOutcome::rejected(std::move(why)), std::nullopt}; };
  auto type = doc.doc_type();
  if (!type) return refuse("genesis missing _type");
  const std::string type_name(*type);
  if (auto v = store.validate_against_schema(type_name, doc); !v && v.error().kind == StoreError::Kind::SchemaViolation)
    return refuse("inbound genesis schema validation failed: " + std::to_string(v.error().issues.size()) + " error(s)");
  // A child is checked against its parent as stored. A parent in the trash
  // still takes its children (a comment written before its writer saw the
  // deletion): they wait in the parent's trash group and come back with it.
  std::optional<TrashEntry> parent_trash;
  std::optional<Document> parent_live;
  if (auto parent = doc.parent()) {
    auto live = parent_read ? PResult<std::optional<DocumentRow>>(parent_read->live)
                            : store.persistence->get_document(*parent);
    if (!live) return fail(StoreError(live.error()));
    if (live.value()) {
      parent_live = std::move(live.value()->doc);
    } else {
      auto trashed = store.persistence->get_trash(*parent);
      if (!trashed) return fail(StoreError(trashed.error()));
      parent_trash = std::move(trashed.value());
    }
  }
  // The sender's receivedAt only moves its own cursors; stored times are ours.
  const int64_t received_at = int64_t(now_millis());
  const int64_t doc_time = doc.time() ? int64_t(*doc.time()) : received_at;
  // Refused by its parent at its place, a child is logged and kept aside: a
  // change of the parent that arrives later may let it in.
  std::optional<std::string> aside;
  if (doc.parent()) {
    // The parent just read; one that is in neither place is looked for
    // among the kept-aside geneses there.
    const Document* stored = parent_live ? &*parent_live : parent_trash ? &parent_trash->doc : nullptr;
    // The last edit read with a live parent; a trashed one is read again.
    const std::optional<int64_t>* last_edit = parent_read && parent_live ? &parent_read->last_edit : nullptr;
    auto judged = judge_child_genesis(store, doc, hash, doc_time, stored, last_edit);
    if (!judged) return fail(judged.error());
    if (judged.value() && judged.value()->outright) return refuse("child-doc validation failed: " + judged.value()->reason);
    if (judged.value()) aside = std::move(judged.value()->reason);
  }
  auto prepared = prepare_genesis(store, Genesis{doc, hash, bytes, signatures, doc_time, received_at, luid});
  if (!prepared) {
    if (is_passing(prepared.error())) return fail(prepared.error());
    return refuse("inbound genesis refused: " + prepared.error().display());
  }
  if (aside) {
    ChangeBatch& writes = prepared->writes;
    for (auto& [root, row] : writes.put_documents)
      writes.put_aside_geneses.push_back(AsideGenesis{root, *doc.parent(), std::move(row.luid)});
    writes.put_documents.clear();
    prepared->items.clear();
    return ReceivedGenesis{InboundOutcome::rejected("kept aside: " + *aside), std::move(prepared.value())};
  }
  if (parent_trash) {
    ChangeBatch& writes = prepared->writes;
    for (auto& [root, row] : writes.put_documents) {
      TrashEntry t;
      t.root = root;
      t.grp = parent_trash->grp;
      t.doc = std::move(row.doc);
      t.luid = std::move(row.luid);
      t.prev_edit = row.prev_edit;
      t.doc_type = type_name;
      t.deleted_by = parent_trash->deleted_by;
      t.deleted_at = parent_trash->deleted_at;
      writes.put_trash.push_back(std::move(t));
    }
    writes.put_documents.clear();
    prepared->items.clear();  // nothing shows until the parent is restored
  }
  return ReceivedGenesis{InboundOutcome::applied(), std::move(prepared.value())};
}

platform::Result<InboundOutcome, StoreError> decode_received(
    const Bytes& bytes, const Hash32& hash, const std::optional<std::vector<SignatureEntry>>& signatures,
    ReceivedRecord* out) {
  out->hash = hash;
  out->bytes = &bytes;
  out->signatures = &signatures;
  return check_received_bytes(bytes, &out->decoded);
}

namespace {

void count_created(ReceivedBatch& batch, const std::vector<Created>& created) {
  for (Created c : created) {
    if (c == Created::Stored) batch.landed++;
    if (c == Created::Failed) batch.failed++;
  }
}

}  // namespace

platform::Result<std::optional<CommittedGeneses>, StoreError> ReceivedBatch::commit_waiting(DocumentStore& store) {
  if (auto r = wait_rendered(); !r) return fail(r.error());
  if (geneses.empty()) return std::optional<CommittedGeneses>();
  writes++;
  std::vector<PreparedGenesis> all;
  all.swap(geneses);
  pending.clear();
  const size_t count = all.size();
  auto committed = commit_documents(store, std::move(all));
  if (!committed) {
    failed += count;
    return fail(committed.error());
  }
  return std::optional<CommittedGeneses>(std::move(committed.value()));
}

platform::Result<void, StoreError> ReceivedBatch::flush(DocumentStore& store) {
  auto committed = commit_waiting(store);
  if (!committed) return fail(committed.error());
  if (!committed.value()) return {};
  const size_t count = committed.value()->out.size();
  auto created = render_committed(store, std::move(*committed.value()));
  if (!created) {
    failed += count;
    return fail(created.error());
  }
  count_created(*this, created.value());
  return {};
}

platform::Result<void, StoreError> ReceivedBatch::flush_render_later(DocumentStore& store) {
  auto committed = commit_waiting(store);
  if (!committed) return fail(committed.error());
  if (!committed.value()) return {};
  rendering.task = platform::spawn_blocking(
      [&store, c = std::make_shared<CommittedGeneses>(std::move(*committed.value())), done = on_rendered]() mutable {
        struct Done {
          const std::function<void()>& done;
          ~Done() {
            if (done) done();
          }
        } at_end{done};
        return render_committed(store, std::move(*c));
      });
  return {};
}

platform::Result<void, StoreError> ReceivedBatch::wait_rendered() {
  if (!rendering.task.valid()) return {};
  auto joined = platform::block_on(std::move(rendering.task));
  // A render that never ran leaves its rows marked: start-up renders them.
  if (!joined) {
    failed++;
    return fail(StoreError::render_handler("render: " + joined.error().message));
  }
  if (!*joined) {
    failed++;
    return fail(std::move(*joined).error());
  }
  count_created(*this, joined->value());
  return {};
}

bool ReceivedBatch::holds(const Hash32& hash) const { return pending.count(hash) != 0; }

namespace {

// A batch reads the bans once; a record alone asks for its root.
platform::Result<bool, StoreError> is_banned(DocumentStore& store, const Hash32& root, ReceivedBatch* batch) {
  if (!batch) {
    auto banned = store.persistence->is_banned(root);
    if (!banned) return fail(StoreError(banned.error()));
    return banned.value();
  }
  if (!batch->bans) {
    auto listed = store.persistence->list_bans();
    if (!listed) return fail(StoreError(listed.error()));
    batch->bans.emplace(listed.value().begin(), listed.value().end());
  }
  return batch->bans->count(root) != 0;
}

InboundOutcome banned_root(const Hash32& root) {
  return InboundOutcome::rejected("root " + to_hex(root) + " is banned on this node");
}

}  // namespace

platform::Result<InboundOutcome, StoreError> receive_decoded(DocumentStore& store, ReceivedRecord& record,
                                                             const Bytes& luid, ReceivedBatch* batch) {
  static const std::optional<std::vector<SignatureEntry>> unsigned_record;
  static const std::vector<SignatureEntry> none;
  const std::optional<std::vector<SignatureEntry>>& signatures =
      record.signatures ? *record.signatures : unsigned_record;
  const Document& doc = record.decoded;
  const Hash32& hash = record.hash;

  if (const std::optional<Hash32> prev = doc.prev()) {
    if (batch)
      if (auto flushed = batch->flush(store); !flushed) return fail(flushed.error());
    const Hash32 root = doc.root().value_or(*prev);
    auto banned = is_banned(store, root, batch);
    if (!banned) return fail(banned.error());
    if (banned.value()) return banned_root(root);
    auto r = apply_decoded_edit(store, *record.bytes, doc, hash, signatures ? *signatures : none, luid);
    if (batch) batch->writes++;
    if (!r && !is_passing(r.error())) return InboundOutcome::rejected("inbound edit refused: " + r.error().display());
    if (batch && r && r.value().kind == InboundOutcome::Kind::Applied) batch->landed++;
    return r;
  }

  // A second copy in the same reply: the first one waits to be created.
  if (batch && batch->holds(hash)) return InboundOutcome::already_known();
  // A child is checked against its parent as stored: a parent still waiting
  // in the batch is written first, or the child would be refused for good.
  if (batch && doc.parent() && (batch->holds(*doc.parent()) || (doc.root() && batch->holds(*doc.root())))) {
    if (auto flushed = batch->flush(store); !flushed) return fail(flushed.error());
    // What was read for the record is older than what was just written.
    record.logged.reset();
    record.parent = nullptr;
  }
  const Hash32 root = doc.root().value_or(hash);
  // With a batch nothing is written here: the flush takes the locks and
  // writes only what is not logged by then.
  std::optional<RootLock> held;
  if (!batch) {
    held.emplace(store.lock_root_for_injection(root));
    // Read before the lock: read again under it.
    record.logged.reset();
    record.parent = nullptr;
  }
  // Only a logged record is complete; a stored document without its log row
  // is a genesis that failed half-way and is taken again.
  if (record.logged) {
    if (*record.logged) return InboundOutcome::already_known();
  } else {
    auto logged = store.persistence->get_log_entry(hash);
    if (!logged) return fail(StoreError(logged.error()));
    if (logged.value()) return InboundOutcome::already_known();
  }
  auto banned = is_banned(store, root, batch);
  if (!banned) return fail(banned.error());
  if (banned.value()) return banned_root(root);
  if (!doc.doc_type()) return InboundOutcome::rejected("genesis missing _type");
  auto verified = record.verified ? std::move(*record.verified)
                                  : genesis_signatures_verified(store, doc, hash, signatures ? *signatures : none);
  if (!verified) return fail(verified.error());
  if (!verified.value()) return InboundOutcome::rejected("invalid signature");
  // A child reads its parent as stored now, not as it stood when checked ahead.
  auto prepared = record.ready && !doc.parent()
                      ? std::move(*record.ready)
                      : prepare_received_genesis(store, doc, hash, *record.bytes, signatures, luid, record.parent);
  if (!prepared) return fail(prepared.error());
  if (!prepared->prepared) return prepared->outcome;
  if (batch) {
    batch->pending.insert(hash);
    batch->geneses.push_back(std::move(*prepared->prepared));
    return prepared->outcome;
  }
  if (auto r = create_prepared(store, std::move(*prepared->prepared)); !r) {
    if (is_passing(r.error())) return fail(r.error());
    return InboundOutcome::rejected("inbound genesis refused: " + r.error().display());
  }
  return prepared->outcome;
}

platform::Result<InboundOutcome, StoreError> receive_record(DocumentStore& store, const Bytes& bytes,
                                                            const std::optional<std::vector<SignatureEntry>>& signatures,
                                                            const Bytes& luid) {
  ReceivedRecord record;
  auto checked = decode_received(bytes, sha256_digest(bytes), signatures, &record);
  if (!checked || checked.value().kind != InboundOutcome::Kind::Applied) return checked;
  return receive_decoded(store, record, luid);
}

platform::Result<InboundOutcome, StoreError> apply_received_edit(DocumentStore& store, const Bytes& bytes,
                                                                 const std::vector<SignatureEntry>& signatures,
                                                                 const Bytes& luid) {
  Document envelope;
  auto checked = check_received_bytes(bytes, &envelope);
  if (!checked || checked.value().kind != InboundOutcome::Kind::Applied) return checked;
  const Hash32 hash = sha256_digest(bytes);
  auto r = apply_decoded_edit(store, bytes, envelope, hash, signatures, luid);
  // Whatever would fail the same way on every delivery is a refusal, so the
  // sender's cursor moves past it; only passing causes are errors.
  if (!r && !is_passing(r.error())) return InboundOutcome::rejected("inbound edit refused: " + r.error().display());
  return r;
}

}  // namespace ds
