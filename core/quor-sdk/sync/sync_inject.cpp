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
                                                              const ds::Bytes& uid, int64_t received_at) {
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
  if (auto created = ds::create_document(store, std::move(genesis)); !created) {
    if (created.error().kind == ds::StoreError::Kind::InvalidShape)
      return InjectOutcome::skipped("inbound genesis refused: " + created.error().display());
    return fail(created.error());
  }
  return InjectOutcome::applied();
}

}  // namespace

platform::Result<ds::Hash32, ds::StoreError> inject_lock_key(const ds::Bytes& data) {
  return ds::parse_received_edit(data);
}

platform::Result<InjectOutcome, ds::StoreError> apply_inbound(ds::DocumentStore& store, const SyncStoreOps& ops,
                                                              const SyncRecord& record, const ds::Bytes& uid) {
  auto key = inject_lock_key(record.data);
  if (!key) return fail(key.error());
  auto decoded = ds::decode_cbor(record.data);
  if (!decoded) return fail(ds::StoreError(decoded.error()));
  const ds::Document& doc = decoded.value();
  const bool is_edit = doc.prev().has_value();
  static const std::vector<ds::SignatureEntry> none;
  const auto& sigs = record.signatures ? *record.signatures : none;
  const ds::Hash32 hash = ds::sha256_digest(record.data);

  // The edit road takes the root's lock itself (it is the same lock as
  // local edits) and checks the author's signature under it.
  std::optional<ds::RootLock> held;
  if (!is_edit) held.emplace(store.lock_root_for_injection(key.value()));

  auto logged = store.persistence->get_log_entry(hash);
  if (!logged) return fail(ds::StoreError(logged.error()));
  if (logged.value()) return InjectOutcome::duplicate();

  const ds::Hash32 root = doc.root().value_or(is_edit ? key.value() : hash);
  auto banned = store.persistence->is_banned(root);
  if (!banned) return fail(ds::StoreError(banned.error()));
  if (banned.value()) return InjectOutcome::skipped("root " + ds::to_hex(root) + " is banned on this node");

  if (is_edit) {
    if (!ops.apply_edit) return InjectOutcome::skipped("received edits are not applied on this node");
    return ops.apply_edit(store, record.data, sigs, uid);
  }

  auto type = doc.doc_type();
  if (!type) return InjectOutcome::skipped("genesis missing _type");
  auto payload = ds::signing_payload(*type, doc.time() ? int64_t(*doc.time()) : 0);
  if (!payload) return fail(ds::StoreError(payload.error()));
  auto verified = signatures_verified(store, doc.uid().value_or(ds::Bytes{}), hash, payload.value(), sigs);
  if (!verified) return fail(verified.error());
  if (!verified.value()) return InjectOutcome::skipped("invalid signature");

  // The sender's receivedAt only moves its own cursors; stored times are ours.
  return apply_genesis(store, doc, hash, record, uid, int64_t(ds::now_millis()));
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
                           const ds::Bytes& uid) {
  if (ds::sha256_digest(record.data) != record.hash) {
    if (sync_log_enabled())
      std::fprintf(stderr, "[sync] refused %s: data does not match its hash\n",
                   ds::to_hex(record.hash).substr(0, 12).c_str());
    return InjectResult::Refused;
  }
  // Only a logged record is complete; a stored document without its log row
  // is a genesis that failed half-way and is taken again.
  if (auto logged = store.persistence->get_log_entry(record.hash); logged && logged.value())
    return InjectResult::Held;
  auto r = apply_inbound(store, ops, record, uid);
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
