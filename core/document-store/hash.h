// Content hashes and signature entries.
//
// A document's content hash is SHA-256 over the canonical CBOR of its hashable
// entries (all but _id, signed, hash and luid), so entry order never matters.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "document-store/errors.h"
#include "document-store/value.h"
#include "platform/result.h"

namespace ds {

Hash32 sha256_digest(std::span<const uint8_t> bytes);
// Canonical bytes of the document's hashable entries.
platform::Result<Bytes, CodecError> hashable_view(const Document& doc);
platform::Result<Hash32, CodecError> content_hash(const Document& doc);

// The root of the document a received edit belongs to: its 32-byte `root`,
// else its 32-byte `prev`, else (a genesis) SHA-256 of the bytes as received.
platform::Result<Hash32, StoreError> parse_received_edit(std::span<const uint8_t> raw);

// One element of a `signed` list.
struct SignatureEntry {
  Bytes uid;
  std::string algo;
  Bytes sign;
  std::optional<Bytes> signer_id;  // key "signerId"
  std::optional<Bytes> claim;
  bool operator==(const SignatureEntry&) const = default;
};

// Map of uid, algo, sign, then signerId and claim only when present.
Value encode_signed(const SignatureEntry& e);
// A `signed` list as a CBOR array of encode_signed maps.
Value encode_signed_list(const std::vector<SignatureEntry>& list);
// Stored bytes of a `signed` list; non-map elements and mistyped fields are skipped.
platform::Result<std::vector<SignatureEntry>, PersistenceError> decode_signed(
    std::span<const uint8_t> bytes);

}  // namespace ds
