/*
 * Computes the SHA-256 hashes that identify documents and translates signature entries to and from
 * CBOR values. A content hash runs from the document's hashable entries through canonical CBOR to
 * the digest, so the order of entries does not matter, whereas a received edit without root or
 * prev is hashed over its raw bytes. Signature encoding leaves key order to a later canonical
 * step, and decoding passes over elements and fields it cannot use.
 */
#include "document-store/hash.h"

#include <mbedtls/sha256.h>

#include "document-store/cbor.h"

namespace ds {

Hash32 sha256_digest(std::span<const uint8_t> bytes) {
  // Counting happens only while a counter set is installed. Relaxed order is enough because no
  // other data is published through the counter.
  if (CodecCounts* counts = codec_counts()) counts->hashes.fetch_add(1, std::memory_order_relaxed);
  Hash32 out{};
  mbedtls_sha256_context ctx;
  mbedtls_sha256_init(&ctx);
  // With in-memory input and a valid context these calls cannot fail.
  mbedtls_sha256_starts_ret(&ctx, 0);
  mbedtls_sha256_update_ret(&ctx, bytes.data(), bytes.size());
  mbedtls_sha256_finish_ret(&ctx, out.data());
  mbedtls_sha256_free(&ctx);
  return out;
}

platform::Result<Bytes, CodecError> hashable_view(const Document& doc) {
  return canonical_cbor_bytes(map_value(hashable_entries(doc.entries())));
}

platform::Result<Hash32, CodecError> content_hash(const Document& doc) {
  auto bytes = hashable_view(doc);
  if (!bytes) return platform::fail(std::move(bytes).error());
  return sha256_digest(*bytes);
}

// Finds the root hash an edit belongs to: its root, else its prev, else the digest of the edit
// itself. That digest must cover raw and not a re-encoding, because the sender's bytes need not be
// canonical and would then hash differently.
platform::Result<Hash32, StoreError> parse_received_edit(std::span<const uint8_t> raw) {
  auto doc = decode_cbor(raw);
  if (!doc) return platform::fail(StoreError(std::move(doc).error()));
  if (auto root = doc->root()) return *root;
  if (auto prev = doc->prev()) return *prev;
  return sha256_digest(raw);
}

Value encode_signed(const SignatureEntry& e) {
  Value m = map_value();
  m.map.reserve(5);
  m.map.push_back({text_value("uid"), bytes_value(e.uid)});
  m.map.push_back({text_value("algo"), text_value(e.algo)});
  m.map.push_back({text_value("sign"), bytes_value(e.sign)});
  // An absent optional adds no key at all, so the map has three to five entries and decodes back
  // to an absent optional.
  if (e.signer_id) m.map.push_back({text_value("signerId"), bytes_value(*e.signer_id)});
  if (e.claim) m.map.push_back({text_value("claim"), bytes_value(*e.claim)});
  return m;
}

Value encode_signed_list(const std::vector<SignatureEntry>& list) {
  Value a = array_value();
  a.array.reserve(list.size());
  for (const SignatureEntry& e : list) a.array.push_back(encode_signed(e));
  return a;
}

platform::Result<std::vector<SignatureEntry>, PersistenceError> decode_signed(std::span<const uint8_t> bytes) {
  auto item = decode_cbor_item(bytes);
  if (!item) return platform::fail(PersistenceError::backend("decode signed: " + item.error()));
  if (!item->is_array()) return platform::fail(PersistenceError::backend("signed not array"));
  std::vector<SignatureEntry> out;
  for (const Value& el : item->array) {
    // An element that is not a map is dropped, so the result can be shorter than the array and
    // positions may shift.
    if (!el.is_map()) continue;
    SignatureEntry e;
    for (const MapEntry& kv : el.map) {
      if (!kv.key.is_text()) continue;
      const std::string& k = kv.key.text;
      const Value& v = kv.value;
      // Name and type must both match. A repeated key takes the later value of the right type, and
      // a mistyped repeat leaves the earlier one in place.
      if (k == "uid" && v.is_bytes()) e.uid = v.bytes;
      else if (k == "algo" && v.is_text()) e.algo = v.text;
      else if (k == "sign" && v.is_bytes()) e.sign = v.bytes;
      else if (k == "claim" && v.is_bytes()) e.claim = v.bytes;
      else if (k == "signerId" && v.is_bytes()) e.signer_id = v.bytes;
    }
    // Added even when no field matched: an empty map yields a default entry, so callers must not
    // assume uid or sign is filled.
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace ds
