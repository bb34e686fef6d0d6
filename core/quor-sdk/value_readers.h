// Typed readers over received CBOR values, and the records built with them.
//
// Each reader accepts exactly the forms listed and otherwise returns
// "invalid type: {found}, expected {word}", where found is describe_value of
// what was there ("integer `1`", "string \"x\"", "map", ...).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "document-store/value.h"
#include "platform/result.h"

namespace quor {

// "integer `5`", "large integer", "byte array", "floating point `1.5`",
// "string \"x\"", "boolean `true`", "null", "tag", "sequence", "map".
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
