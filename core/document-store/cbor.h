// Canonical CBOR: the byte form that every hash and signature covers.
//
// Map entries are ordered by the bytes of their keys' own encodings (bytewise,
// a prefix first), recursively; lengths and integers take their shortest form;
// floats the shortest of half, single and double that keeps the exact bits;
// everything has a definite length. The decoder accepts any well-formed item
// and refuses, with a clear error, truncated or malformed input, invalid UTF-8
// in text and nesting deeper than MAX_DECODE_DEPTH.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "document-store/errors.h"
#include "document-store/value.h"
#include "platform/result.h"

namespace ds {

inline constexpr size_t MAX_ENCODED_SIZE = 16777216;  // 16 MiB; exactly this is accepted
inline constexpr size_t MAX_DECODE_DEPTH = 256;

// Every map reordered at every depth; nothing added, removed or merged.
Value canonicalize_cbor(Value v);
// Stable sort of one map's entries by the encodings of their keys.
void sort_cbor_map_entries(Map& entries);
// Canonical bytes of v, or Encode / PayloadTooLarge.
platform::Result<Bytes, CodecError> canonical_cbor_bytes(const Value& v);
platform::Result<Bytes, CodecError> canonical_cbor_bytes(const Document& d);
// Plain encoding of v as it is (no reordering, no size limit); used to compare keys.
Bytes encode_key_bytes(const Value& v);
// Appends the shortest head of an item of `major` type with argument `arg`
// (a length, a count, a tag or an unsigned value).
void append_cbor_head(Bytes& out, uint8_t major, uint64_t arg);

// Reads one item; bytes after it are not examined. The error is the reader's
// description ("syntax error at offset 3: ...").
platform::Result<Value, std::string> decode_cbor_item(std::span<const uint8_t> bytes);
// Reads one item that must be a map: Cbor("decode: ...") or NotAMap otherwise.
platform::Result<Document, DocumentError> decode_cbor(std::span<const uint8_t> bytes);

// Counts of decode_cbor and sha256_digest calls, for tests that show how
// often a road decodes and hashes what it is given. One counter for the
// whole process, none by default; count_codec_calls(nullptr) stops.
struct CodecCounts {
  std::atomic<uint64_t> decodes{0};
  std::atomic<uint64_t> hashes{0};
};
void count_codec_calls(CodecCounts* counts);
CodecCounts* codec_counts();  // the counter installed, or null

}  // namespace ds
