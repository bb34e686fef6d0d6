/*
 * Builds the maps logged for a change or a restore, and turns such a map into a log entry with its
 * hash, its bytes and, when the store has a signer, a signature. An envelope from change_envelope
 * or restore_envelope is passed to record_change, which reads root, prev, type and time back out
 * of it instead of taking them as arguments. The payload given to the signer is rebuilt from that
 * same root and time, so entry and payload agree.
 */
#include "document-store/envelope.h"

#include "document-store/cbor.h"

namespace ds {

using platform::fail;

namespace {

Value hash_bytes(const Hash32& h) { return bytes_value(Bytes(h.begin(), h.end())); }

// The entry the change must carry for `name`: the new value when it is new or
// differs from the old one.
void carry_if_changed(Document& env, std::string_view name, const Document& old_doc, const Document& new_state) {
  const Value* nv = new_state.get(name);
  if (!nv) return;
  const Value* ov = old_doc.get(name);
  // Equality is on the whole value: changing b from 2 to 3 in {"a":1,"b":2} carries {"a":1,"b":3},
  // not just b.
  if (ov && *ov == *nv) return;
  env.set(name, *nv);
}

Document envelope_head(const Hash32& root, const Hash32& prev, const Bytes& uid, int64_t time) {
  Document env;
  env.set("root", hash_bytes(root));
  env.set("prev", hash_bytes(prev));
  env.set("uid", bytes_value(uid));
  env.set("time", int_value(time));
  return env;
}

}  // namespace

Document change_envelope(const Hash32& root, const Hash32& prev, const Bytes& uid, int64_t time,
                         const Document& old_doc, const Document* new_state, const Value& update) {
  Document env = envelope_head(root, prev, uid, time);
  // The type comes from the old document, so a change that alters the type is still logged under
  // the former one.
  if (auto t = old_doc.doc_type()) env.set_type(std::string(*t));
  env.set("update", update);
  if (new_state) {
    carry_if_changed(env, "share", old_doc, *new_state);
    carry_if_changed(env, "write", old_doc, *new_state);
  } else if (const Value* share = old_doc.get("share")) {
    // A null new_state is a deletion. There is nothing to compare with, so the old share is
    // carried although it did not change; write is not.
    env.set("share", *share);
  }
  return env;
}

Document restore_envelope(const Hash32& root, const Hash32& group, const Bytes& uid, int64_t time,
                          const std::optional<std::string>& doc_type) {
  // The group hash takes the prev slot, so record_change later reports it as the entry's prev.
  Document env = envelope_head(root, group, uid, time);
  if (doc_type) env.set_type(*doc_type);
  env.set("update", map_value({{text_value("$restore"), bool_value(true)}}));
  return env;
}

platform::Result<Bytes, CodecError> signing_payload(std::string_view type_name, int64_t time) {
  Document p;
  p.entries().reserve(3);
  p.set("intent", text_value("create"));
  p.set("type", text_value(std::string(type_name)));
  p.set("time", int_value(time));
  return canonical_cbor_bytes(p);
}

platform::Result<Bytes, CodecError> signing_payload(const Hash32& root, int64_t time) {
  Document p;
  p.set("intent", text_value("edit"));
  p.set("root", hash_bytes(root));
  p.set("time", int_value(time));
  return canonical_cbor_bytes(p);
}

platform::Result<LogEntry, StoreError> record_change(DocumentStore& store, const Document& envelope,
                                                     const Bytes& author, int64_t received_at) {
  auto hash = content_hash(envelope);
  if (!hash) return fail(StoreError(hash.error()));
  auto bytes = hashable_view(envelope);
  if (!bytes) return fail(StoreError(bytes.error()));

  LogEntry entry;
  entry.hash = hash.value();
  // A missing root becomes the all-zero hash, whereas a missing prev stays empty.
  entry.root = envelope.get_hash("root").value_or(Hash32{});
  entry.prev = envelope.get_hash("prev");
  if (auto t = envelope.doc_type()) entry.doc_type = std::string(*t);
  const Value* time = envelope.get("time");
  // An absent or non-integer time becomes 0, and that 0 also goes into the signing payload below.
  entry.time = time && time->is_integer() ? int64_t(time->integer) : 0;
  entry.received_at = received_at;
  entry.cbor = std::move(bytes.value());

  if (store.signer) {
    auto payload = signing_payload(entry.root, entry.time);
    if (!payload) return fail(StoreError(payload.error()));
    auto sig = store.signer->sign(author, entry.hash, payload.value());
    if (!sig) return fail(StoreError::signer(sig.error()));
    SignatureEntry s = std::move(sig.value());
    // A claim supplied by the signer is kept; otherwise the payload it was given is stored beside
    // the signature.
    if (!s.claim) s.claim = payload.value();
    entry.signatures = std::vector<SignatureEntry>{std::move(s)};
  }
  return entry;
}

}  // namespace ds
