// The one set of typed readers over received CBOR values (peer and core
// messages, and the arguments of every RPC method), and the records built
// with them.
//
// The value readers accept exactly the forms listed and otherwise return
// "invalid type: {found}, expected {word}", where found is describe_value of
// what was there ("integer `1`", "string \"x\"", "map", ...). The argument
// readers name the argument's index in their texts; a method answers those
// texts with code 400.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "document-store/errors.h"
#include "document-store/value.h"
#include "platform/result.h"

namespace quor {

// "integer `5`", "large integer", "byte array", "floating point `1.5`",
// "string \"x\"", "boolean `true`", "null", "tag", "sequence", "map"
// (ds::kind_name's Decoder words, with the value where it is short).
std::string describe_value(const ds::Value& v);
std::string invalid_type(const ds::Value& found, const std::string& expected);
// The value inside any number of tags.
const ds::Value& untagged(const ds::Value& v);

// Tags around the value are removed first.
platform::Result<std::string, std::string> value_as_text(const ds::Value& v);   // expects "str"
platform::Result<ds::Bytes, std::string> value_as_bytes(const ds::Value& v);    // expects "bytes"
platform::Result<bool, std::string> value_as_bool(const ds::Value& v);          // expects "bool"
// An integer 0 .. 2^64-1, or a positive bignum (tag 2) that fits; tags are
// not removed. "bigint too large" past 16 significant bytes.
platform::Result<uint64_t, std::string> value_as_u64(const ds::Value& v);

// A 32-byte hash given as bytes or as 64 hex digits (either case); else
// "hash must be 32 bytes or 64 hex digits".
platform::Result<ds::Hash32, std::string> value_as_hash(const ds::Value& v);

// ---- Method arguments: one array of positional values ----

// The argument at `index`, or nullptr when `args` is no array or is shorter.
const ds::Value* arg_at(const ds::Value& args, size_t index);
// The map at `index` (an options map), or nullptr when there is none.
const ds::Value* arg_map(const ds::Value& args, size_t index);
// The argument at `index`: "args must be an array (arg {index})",
// "missing argument at index {index}".
platform::Result<const ds::Value*, std::string> arg_required(const ds::Value& args, size_t index);
// Those texts, then "arg {index}: expected bytes, got {kind}" (ds::kind_name).
platform::Result<ds::Bytes, std::string> arg_bytes(const ds::Value& args, size_t index);
// arg_bytes, then "arg {index}: hash must be 32 bytes, got {n}".
platform::Result<ds::Hash32, std::string> arg_hash32(const ds::Value& args, size_t index);
// arg_required, then "arg {index}: document: NotAMap" for any other value than a map.
platform::Result<ds::Document, std::string> arg_document(const ds::Value& args, size_t index);

// Lower-case hex, two digits per byte.
std::string hex_bytes(std::span<const uint8_t> bytes);

// A peer application as the core describes it in peer notices and frames.
struct PeerRecord {
  ds::Bytes luid;  // local identity
  ds::Bytes ruid;  // remote identity
  ds::Bytes rhid;  // remote core's host id
  ds::Bytes rsid;  // remote application's service id
  std::string protocol;
  bool online = false;

  // Fails with a reader's text, "duplicate field `{}`" or "missing field `{}`";
  // unknown keys are passed over. Without `online_required`, a map without
  // "online" decodes with online false (the peer map of a frame that the
  // core delivers between two local applications carries no such flag).
  static platform::Result<PeerRecord, std::string> from_value(const ds::Value& v, bool online_required = true);
  bool operator==(const PeerRecord&) const = default;
};

// "{luid}>{ruid}@{rhid}/{rsid}/{protocol}" with the ids in lower-case hex;
// `online` is not part of it.
std::string peer_key(const PeerRecord& peer);

}  // namespace quor
