#include "quor-sdk/sync/sync_inject.h"

#include <cstdio>

#include "document-store/cbor.h"
#include "document-store/create.h"
#include "document-store/envelope.h"
#include "document-store/hash.h"
#include "document-store/json_form.h"
#include "document-store/permission_eval.h"
#include "document-store/render.h"

namespace quor {

using platform::fail;

namespace {

// Every signature verifies, and one of them is the author's. A verifier that
// could not answer (its core is away) is an error, not a bad signature.
platform::Result<bool, ds::StoreError> signatures_verified(ds::DocumentStore& store, const ds::Bytes& author,
                                                           const ds::Hash32& hash, const ds::Bytes& payload,
                                                           const std::vector<ds::SignatureEntry>& signatures) {
  if (!store.verifier || signatures.empty() || author.empty()) return false;
  bool by_author = false;
  for (const auto& entry : signatures) {
    ds::SignatureCheck check{entry.uid, hash, payload, entry};
    auto ok = store.verifier->verify(check);
    if (!ok) return fail(ds::StoreError::signer("verify: " + ok.error()));
    if (!ok.value()) return false;
    if (entry.uid == author) by_author = true;
  }
  return by_author;
}

platform::Result<InjectOutcome, ds::StoreError> apply_genesis(ds::DocumentStore& store, const ds::Document& doc,
                                                              const ds::Hash32& hash, const SyncRecord& record,
                                                              const ds::Bytes& uid, int64_t received_at,
                                                              ReceivedBatch* batch) {
  auto type = doc.doc_type();
  if (!type) return InjectOutcome::skipped("genesis missing _type");
  const std::string type_name(*type);
  if (auto v = store.validate_against_schema(type_name, doc); !v) {
    if (v.error().kind == ds::StoreError::Kind::SchemaViolation)
      return InjectOutcome::skipped("inbound genesis schema validation failed: " +
                                    std::to_string(v.error().issues.size()) + " error(s)");
  }
  if (store.validation && doc.parent()) {
    auto violations = ds::check_permission(nullptr, &doc, ds::map_value(), doc.uid().value_or(ds::Bytes{}),
                                           ds::permission_context(store));
    if (!violations.empty())
      return InjectOutcome::skipped("child-doc validation failed: " + std::to_string(violations.size()) +
                                    " error(s)");
  }
  const int64_t doc_time = doc.time() ? int64_t(*doc.time()) : received_at;

  ds::Genesis genesis{doc, hash, record.data, record.signatures, doc_time, received_at, uid};
  auto refused = [](const ds::StoreError& e) -> platform::Result<InjectOutcome, ds::StoreError> {
    if (e.kind == ds::StoreError::Kind::InvalidShape)
      return InjectOutcome::skipped("inbound genesis refused: " + e.display());
    return fail(e);
  };
  if (batch) {
    auto prepared = ds::prepare_genesis(store, std::move(genesis));
    if (!prepared) return refused(prepared.error());
    batch->pending.insert(hash);
    batch->geneses.push_back(std::move(prepared.value()));
    return InjectOutcome::applied();
  }
  if (auto created = ds::create_document(store, std::move(genesis)); !created) return refused(created.error());
  return InjectOutcome::applied();
}

}  // namespace

platform::Result<void, ds::StoreError> ReceivedBatch::flush(ds::DocumentStore& store) {
  if (geneses.empty()) return {};
  std::vector<ds::PreparedGenesis> all;
  all.swap(geneses);
  pending.clear();
  const size_t count = all.size();
  auto created = ds::create_documents(store, std::move(all));
  if (!created) {
    failed += count;
    return fail(created.error());
  }
  for (ds::Created c : created.value()) {
    if (c == ds::Created::Stored) landed++;
    if (c == ds::Created::Failed) failed++;
  }
  return {};
}

bool ReceivedBatch::holds(const ds::Hash32& hash) const { return pending.count(hash) != 0; }

platform::Result<ds::Hash32, ds::StoreError> inject_lock_key(const ds::Bytes& data) {
  return ds::parse_received_edit(data);
}

namespace {

// apply_inbound for a record whose hash is known to be that of its bytes.
platform::Result<InjectOutcome, ds::StoreError> apply_hashed(ds::DocumentStore& store, const SyncStoreOps& ops,
                                                             const SyncRecord& record, const ds::Hash32& hash,
                                                             const ds::Bytes& uid, ReceivedBatch* batch) {
  auto decoded = ds::decode_cbor(record.data);
  if (!decoded) return fail(ds::StoreError(decoded.error()));
  const ds::Document& doc = decoded.value();
  const std::optional<ds::Hash32> prev = doc.prev();
  const bool is_edit = prev.has_value();
  // The lock key of inject_lock_key, from the one decoding.
  const ds::Hash32 key = doc.root().value_or(prev.value_or(hash));
  static const std::vector<ds::SignatureEntry> none;
  const auto& sigs = record.signatures ? *record.signatures : none;
  if (is_edit && batch) {
    if (auto flushed = batch->flush(store); !flushed) return fail(flushed.error());
  }
  // A second copy in the same reply: the first one waits to be created.
  if (!is_edit && batch && batch->holds(hash)) return InjectOutcome::duplicate();

  // The edit road takes the root's lock itself (it is the same lock as
  // local edits) and checks the author's signature under it.
  std::optional<ds::RootLock> held;
  if (!is_edit) held.emplace(store.lock_root_for_injection(key));

  // Only a logged record is complete; a stored document without its log row
  // is a genesis that failed half-way and is taken again.
  auto logged = store.persistence->get_log_entry(hash);
  if (!logged) return fail(ds::StoreError(logged.error()));
  if (logged.value()) return InjectOutcome::duplicate();

  const ds::Hash32 root = doc.root().value_or(is_edit ? key : hash);
  auto banned = store.persistence->is_banned(root);
  if (!banned) return fail(ds::StoreError(banned.error()));
  if (banned.value()) return InjectOutcome::skipped("root " + ds::to_hex(root) + " is banned on this node");

  if (is_edit) {
    if (!ops.apply_edit) return InjectOutcome::skipped("received edits are not applied on this node");
    auto applied = ops.apply_edit(store, record.data, sigs, uid);
    if (batch && applied && applied.value().kind == InjectOutcome::Kind::Applied) batch->landed++;
    return applied;
  }

  auto type = doc.doc_type();
  if (!type) return InjectOutcome::skipped("genesis missing _type");
  auto payload = ds::signing_payload(*type, doc.time() ? int64_t(*doc.time()) : 0);
  if (!payload) return fail(ds::StoreError(payload.error()));
  auto verified = signatures_verified(store, doc.uid().value_or(ds::Bytes{}), hash, payload.value(), sigs);
  if (!verified) return fail(verified.error());
  if (!verified.value()) return InjectOutcome::skipped("invalid signature");

  // The sender's receivedAt only moves its own cursors; stored times are ours.
  return apply_genesis(store, doc, hash, record, uid, int64_t(ds::now_millis()), batch);
}

}  // namespace

platform::Result<InjectOutcome, ds::StoreError> apply_inbound(ds::DocumentStore& store, const SyncStoreOps& ops,
                                                              const SyncRecord& record, const ds::Bytes& uid,
                                                              ReceivedBatch* batch) {
  return apply_hashed(store, ops, record, ds::sha256_digest(record.data), uid, batch);
}

std::optional<ds::Hash32> gap_root(ds::DocumentStore& store, const SyncRecord& record) {
  auto decoded = ds::decode_cbor(record.data);
  if (!decoded) return std::nullopt;
  const std::optional<ds::Hash32> prev = decoded.value().prev();
  if (!prev) return std::nullopt;
  // A failing look-up is no proof of a hole: the next pull asks again.
  auto held = store.persistence->get_log_entry(*prev);
  if (!held || held.value()) return std::nullopt;
  return decoded.value().root().value_or(*prev);
}

InjectResult inject_record(ds::DocumentStore& store, const SyncStoreOps& ops, const SyncRecord& record,
                           const ds::Bytes& uid, ReceivedBatch* batch) {
  if (ds::sha256_digest(record.data) != record.hash) {
    if (sync_log_enabled())
      std::fprintf(stderr, "[sync] refused %s: data does not match its hash\n",
                   ds::to_hex(record.hash).substr(0, 12).c_str());
    return InjectResult::Refused;
  }
  auto r = apply_hashed(store, ops, record, record.hash, uid, batch);
  if (!r) {
    std::fprintf(stderr, "[sync] inject failed: %s\n", r.error().display().c_str());
    return InjectResult::Failed;
  }
  switch (r.value().kind) {
    case InjectOutcome::Kind::Applied: return InjectResult::Applied;
    case InjectOutcome::Kind::Duplicate: return InjectResult::Held;
    case InjectOutcome::Kind::Skipped: break;
  }
  if (sync_log_enabled())
    std::fprintf(stderr, "[sync] refused %s: %s\n", ds::to_hex(record.hash).substr(0, 12).c_str(),
                 r.value().cause.c_str());
  return InjectResult::Refused;
}

}  // namespace quor
