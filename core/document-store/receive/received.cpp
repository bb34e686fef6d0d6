#include "document-store/received.h"

#include <algorithm>
#include <set>

#include "document-store/cbor.h"
#include "document-store/create.h"
#include "document-store/delete_restore.h"
#include "document-store/edit.h"
#include "document-store/envelope.h"
#include "document-store/json_form.h"
#include "document-store/operators.h"
#include "document-store/permission_eval.h"
#include "document-store/receive/received_restore.h"
#include "document-store/render.h"
#include "document-store/versions.h"

namespace ds {

using platform::fail;

namespace {

// An integer time from 0 to kMaxRecordTime; anything else none.
std::optional<int64_t> envelope_time(const Document& envelope) {
  const Value* t = envelope.get("time");
  if (!t || !t->is_integer() || t->integer < 0 || t->integer > Int(kMaxRecordTime)) return std::nullopt;
  return int64_t(t->integer);
}

Bytes envelope_uid(const Document& envelope) {
  const Value* u = envelope.get("uid");
  return u && u->is_bytes() ? u->bytes : Bytes{};
}

platform::Result<std::vector<RenderItem>, StoreError> live_render_items(DocumentStore& store, const std::string& type,
                                                                        const Hash32& root, const Document& old_state,
                                                                        const Document& new_state, int64_t time,
                                                                        const Bytes& uid, const Bytes& luid) {
  TimeFieldName created_at, updated_at;
  if (auto info = store.registry.get_type(type)) {
    created_at = info->created_at;
    updated_at = info->updated_at;
  }
  std::vector<RenderItem> items;
  items.push_back(RenderItem::upsert(render_flat(new_state, created_at, updated_at, uint64_t(time), luid), root, type));
  auto temporal = temporal_changes(store.registry.type_meta(type), root, &old_state, &new_state, time, uid);
  if (!temporal) return fail(temporal.error());
  for (auto& item : temporal.value()) items.push_back(std::move(item));
  return items;
}

// A received deletion whose subtree grows this many times while it takes
// the locks gives up rather than chase a tree that keeps changing.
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

platform::Result<Judgment, StoreError> judge_edit(DocumentStore& store, const Hash32& root, const Document& state,
                                                  const Document& envelope) {
  auto aside = [](std::string why) { return Judgment{Judgment::Kind::Aside, std::nullopt, std::move(why)}; };
  const Value* update = envelope.get("update");
  if (!update) return aside("edit envelope missing `update`");
  auto plan = parse_update(*update);
  if (!plan) return aside(StoreError(plan.error()).display());
  if (plan->restore) return Judgment{Judgment::Kind::Restore, std::nullopt, {}};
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
    auto violations = check_permission(&old_view, new_view ? &*new_view : nullptr, state.write_rules(),
                                       envelope_uid(envelope), permission_context(store));
    if (!violations.empty())
      return aside("edit validation failed: " + std::to_string(violations.size()) + " error(s)");
  }
  if (!next) return Judgment{Judgment::Kind::Delete, std::nullopt, {}};
  return Judgment{Judgment::Kind::Apply, std::move(next), {}};
}

namespace {

platform::Result<Replay, StoreError> replay_entries(DocumentStore& store, std::vector<LogEntry> log,
                                                    const Hash32& root) {
  std::vector<LogEntry> entries = replay_order(std::move(log), root);
  if (entries.empty() || entries.front().prev) return fail(StoreError::not_found());

  auto genesis = decode_cbor(entries.front().cbor);
  if (!genesis) return fail(StoreError(genesis.error()));
  Replay r;
  r.state = std::move(genesis.value());
  r.last_hash = entries.front().hash;
  r.last_time = entries.front().time;
  for (size_t i = 1; i < entries.size(); i++) {
    const LogEntry& e = entries[i];
    auto envelope = decode_cbor(e.cbor);
    if (!envelope) {
      r.aside.emplace_back(e.hash, "record does not decode: " + envelope.error().display());
      continue;
    }
    auto judged = judge_edit(store, root, r.state, envelope.value());
    if (!judged) return fail(judged.error());
    switch (judged->kind) {
      case Judgment::Kind::Aside: r.aside.emplace_back(e.hash, std::move(judged->reason)); continue;
      case Judgment::Kind::Apply: r.state = std::move(*judged->state); break;
      case Judgment::Kind::Delete:
        if (!r.deleted) {
          r.deleted_by_entry = e.hash;
          r.deleted_at = e.time;
        }
        r.deleted = true;
        break;
      case Judgment::Kind::Restore: r.deleted = false; break;
    }
    r.last_hash = e.hash;
    r.last_time = e.time;
  }
  return r;
}

}  // namespace

const std::string* Replay::aside_reason(const Hash32& hash) const {
  for (const auto& [h, why] : aside)
    if (h == hash) return &why;
  return nullptr;
}

platform::Result<Replay, StoreError> replay_log(DocumentStore& store, const Hash32& root) {
  auto log = store.persistence->log_for_root(root);
  if (!log) return fail(StoreError(log.error()));
  return replay_entries(store, std::move(log.value()), root);
}

platform::Result<Replay, StoreError> replay_log(DocumentStore& store, const Hash32& root, const LogEntry& pending) {
  auto log = store.persistence->log_for_root(root);
  if (!log) return fail(StoreError(log.error()));
  std::vector<LogEntry> entries = std::move(log.value());
  if (std::none_of(entries.begin(), entries.end(), [&](const LogEntry& e) { return e.hash == pending.hash; }))
    entries.push_back(pending);
  return replay_entries(store, std::move(entries), root);
}

namespace {

platform::Result<InboundOutcome, StoreError> apply_decoded_edit(DocumentStore& store, Bytes bytes,
                                                                const Document& envelope, const Hash32& hash,
                                                                std::vector<SignatureEntry> signatures,
                                                                const Bytes& luid) {
  std::optional<Hash32> root = envelope.root();
  const std::optional<Hash32> prev = envelope.prev();
  if (!root) root = prev;
  if (!root) return fail(StoreError::missing_field("root"));
  const int64_t received_at = int64_t(now_millis());
  // The time places the edit in every peer's replay: without one, each
  // receiver would place it by its own clock.
  const std::optional<int64_t> stated_time = envelope_time(envelope);
  if (!stated_time)
    return InboundOutcome::rejected("edit has no time from 0 to " + std::to_string(kMaxRecordTime));
  const int64_t time = *stated_time;
  const Bytes uid = envelope_uid(envelope);

  // A deletion (direct or by replay) also holds the lock of every document
  // it trashes, as the local road does; the subtree is known only under the
  // locks, so a subtree with a document not locked yet lets them go and
  // takes them again with it, in hash order.
  std::set<Hash32> roots{*root};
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
    if (plan->restore)
      return apply_received_restore(store, hash, envelope, *root, received_at, std::move(bytes),
                                    std::move(signatures));

    auto loaded = store.persistence->get_document(*root);
    if (!loaded) return fail(StoreError(loaded.error()));
    if (!loaded.value()) return InboundOutcome::rejected("edit references unknown root " + hash_hex(*root));
    const DocumentRow row = std::move(*loaded.value());
    const auto type_view = row.doc.doc_type();
    if (!type_view) return fail(StoreError::missing_field("_type"));
    const std::string type(*type_view);

    LogEntry entry;
    entry.hash = hash;
    entry.prev = prev;
    entry.root = *root;
    entry.doc_type = type;
    entry.time = time;
    entry.received_at = received_at;
    entry.cbor = bytes;
    entry.signatures = signatures;

    // Every edit is judged against the replayed state just before its place
    // in (time, hash) order. An edit later than everything logged has the
    // stored row (the replay so far) before it; any other is placed by
    // replaying the whole log with it.
    auto last = store.persistence->last_log_time(*root);
    if (!last) return fail(StoreError(last.error()));
    const bool last_in_order = !last.value() || time > *last.value();

    Document state;
    int64_t update_time = time;
    Hash32 head = hash;
    std::optional<Hash32> trash_group;
    int64_t deleted_at = time;
    std::optional<std::string> aside;
    if (last_in_order) {
      auto judged = judge_edit(store, *root, row.doc, envelope);
      if (!judged) return fail(judged.error());
      switch (judged->kind) {
        case Judgment::Kind::Apply: state = std::move(*judged->state); break;
        case Judgment::Kind::Delete: trash_group = hash; break;
        case Judgment::Kind::Aside:
        case Judgment::Kind::Restore: aside = std::move(judged->reason); break;
      }
    } else {
      auto replayed = replay_log(store, *root, entry);
      if (!replayed) return fail(replayed.error());
      Replay& r = replayed.value();
      if (const std::string* why = r.aside_reason(hash)) aside = *why;
      if (r.deleted) {
        // The group is the deletion that stands, so a restore naming that
        // tombstone finds it.
        trash_group = r.deleted_by_entry;
        deleted_at = r.deleted_at;
      } else {
        state = std::move(r.state);
        update_time = r.last_time;
        head = r.last_hash;
      }
    }

    ChangeBatch batch;
    std::vector<RenderItem> items;
    if (last_in_order && aside) {
      // Kept aside: logged (and so served to peers) without changing the
      // state; judged again whenever an earlier edit arrives.
    } else if (trash_group) {
      auto subtree = collect_subtree(store, *root);
      if (!subtree) return fail(subtree.error());
      bool unlocked = false;
      for (const auto& e : subtree.value())
        if (!held.holds(e.first)) unlocked = roots.insert(e.first).second || unlocked;
      if (unlocked) {
        if (attempt >= kMaxLockRounds)
          return fail(StoreError(PersistenceError::backend("delete: the subtree kept changing while its locks were taken")));
        continue;
      }
      if (auto r = add_trash(store, subtree.value(), *trash_group, uid, deleted_at, batch, items); !r)
        return fail(r.error());
    } else {
      batch.put_documents.emplace_back(*root, DocumentRow{state, row.luid, head});
      auto rendered = live_render_items(store, type, *root, row.doc, state, update_time, uid, luid);
      if (!rendered) return fail(rendered.error());
      items = std::move(rendered.value());
    }
    batch.log = std::move(entry);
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
    const std::optional<std::vector<SignatureEntry>>& signatures, const Bytes& luid) {
  auto refuse = [](std::string why) { return ReceivedGenesis{InboundOutcome::rejected(std::move(why)), std::nullopt}; };
  auto type = doc.doc_type();
  if (!type) return refuse("genesis missing _type");
  const std::string type_name(*type);
  if (auto v = store.validate_against_schema(type_name, doc); !v && v.error().kind == StoreError::Kind::SchemaViolation)
    return refuse("inbound genesis schema validation failed: " + std::to_string(v.error().issues.size()) + " error(s)");
  // A child is checked against its parent as stored.
  if (store.validation && doc.parent()) {
    auto violations =
        check_permission(nullptr, &doc, map_value(), doc.uid().value_or(Bytes{}), permission_context(store));
    if (!violations.empty())
      return refuse("child-doc validation failed: " + std::to_string(violations.size()) + " error(s)");
  }
  // The sender's receivedAt only moves its own cursors; stored times are ours.
  const int64_t received_at = int64_t(now_millis());
  const int64_t doc_time = doc.time() ? int64_t(*doc.time()) : received_at;
  auto prepared = prepare_genesis(store, Genesis{doc, hash, bytes, signatures, doc_time, received_at, luid});
  if (!prepared) {
    if (is_passing(prepared.error())) return fail(prepared.error());
    return refuse("inbound genesis refused: " + prepared.error().display());
  }
  return ReceivedGenesis{InboundOutcome::applied(), std::move(prepared.value())};
}

platform::Result<InboundOutcome, StoreError> receive_record(DocumentStore& store, const Bytes& bytes,
                                                            const std::optional<std::vector<SignatureEntry>>& signatures,
                                                            const Bytes& luid) {
  Document doc;
  auto checked = check_received_bytes(bytes, &doc);
  if (!checked || checked.value().kind != InboundOutcome::Kind::Applied) return checked;
  const Hash32 hash = sha256_digest(bytes);
  static const std::vector<SignatureEntry> none;
  if (doc.prev()) {
    auto r = apply_decoded_edit(store, bytes, doc, hash, signatures.value_or(none), luid);
    if (!r && !is_passing(r.error())) return InboundOutcome::rejected("inbound edit refused: " + r.error().display());
    return r;
  }

  const Hash32 root = doc.root().value_or(hash);
  RootLock held = store.lock_root_for_injection(root);
  // Only a logged record is complete; a stored document without its log row
  // is a genesis that failed half-way and is taken again.
  auto logged = store.persistence->get_log_entry(hash);
  if (!logged) return fail(StoreError(logged.error()));
  if (logged.value()) return InboundOutcome::already_known();
  auto banned = store.persistence->is_banned(root);
  if (!banned) return fail(StoreError(banned.error()));
  if (banned.value()) return InboundOutcome::rejected("root " + to_hex(root) + " is banned on this node");
  auto verified = genesis_signatures_verified(store, doc, hash, signatures.value_or(none));
  if (!verified) return fail(verified.error());
  if (!verified.value()) return InboundOutcome::rejected("invalid signature");
  auto prepared = prepare_received_genesis(store, doc, hash, bytes, signatures, luid);
  if (!prepared) return fail(prepared.error());
  if (!prepared->prepared) return prepared->outcome;
  if (auto r = create_prepared(store, std::move(*prepared->prepared)); !r) {
    if (is_passing(r.error())) return fail(r.error());
    return InboundOutcome::rejected("inbound genesis refused: " + r.error().display());
  }
  return InboundOutcome::applied();
}

platform::Result<InboundOutcome, StoreError> apply_received_edit(DocumentStore& store, Bytes bytes,
                                                                 std::vector<SignatureEntry> signatures,
                                                                 const Bytes& luid) {
  Document envelope;
  auto checked = check_received_bytes(bytes, &envelope);
  if (!checked || checked.value().kind != InboundOutcome::Kind::Applied) return checked;
  const Hash32 hash = sha256_digest(bytes);
  auto r = apply_decoded_edit(store, std::move(bytes), envelope, hash, std::move(signatures), luid);
  // Whatever would fail the same way on every delivery is a refusal, so the
  // sender's cursor moves past it; only passing causes are errors.
  if (!r && !is_passing(r.error())) return InboundOutcome::rejected("inbound edit refused: " + r.error().display());
  return r;
}

}  // namespace ds
