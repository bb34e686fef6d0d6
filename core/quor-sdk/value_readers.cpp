/*
 * Turns received values into typed C++ ones, or into an error text naming what was found instead.
 * The value readers check the kind, most of them after stripping tags with untagged, and word a
 * kind mismatch through invalid_type and describe_value. The argument readers build on one
 * another: arg_at checks bounds, arg_required says why nothing was there, arg_bytes checks the
 * kind and arg_hash32 the length. PeerRecord::from_value applies the value readers field by field.
 * Nothing is kept between calls, so they can come in any order.
 */
#include "quor-sdk/value_readers.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "document-store/json_form.h"
#include "platform/quote.h"

namespace quor {

using platform::fail;

namespace {

// NaN is the one value unequal to itself, hence the first test. Finite numbers get the shortest
// digits that read back to the same double (1.5 gives "1.5"), which fit well within 64 characters.
std::string float_text(double d) {
  if (d != d) return "NaN";
  if (d == 1.0 / 0.0) return "inf";
  if (d == -1.0 / 0.0) return "-inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}

// -2^63, worked out in ds::Int because the shift would overflow a signed 64-bit integer.
constexpr ds::Int kMinI64 = -(ds::Int(1) << 63);

}  // namespace

std::string describe_value(const ds::Value& v) {
  using K = ds::Value::Kind;
  const std::string kind = ds::kind_name(v, ds::KindWords::Decoder);
  switch (v.kind) {
    case K::Integer:
      // Only the low end loses its digits: -2^64 reads "large integer", while 2^64-1 is still
      // printed in full.
      if (v.integer < kMinI64) return "large " + kind;
      return kind + " `" + ds::int_to_string(v.integer) + "`";
    case K::Float: return kind + " `" + float_text(v.number) + "`";
    case K::Text: return kind + " " + platform::quote_text(v.text);
    case K::Bool: return kind + " `" + (v.boolean ? "true" : "false") + "`";
    default: return kind;
  }
}

std::string invalid_type(const ds::Value& found, const std::string& expected) {
  return "invalid type: " + describe_value(found) + ", expected " + expected;
}

const ds::Value& untagged(const ds::Value& v) {
  // The result refers into `v`, so it must not outlive it. A tag with an empty array has no inner
  // value to step to; the loop stops there and the caller sees a tag.
  const ds::Value* p = &v;
  while (p->is_tag() && !p->array.empty()) p = &p->tag_inner();
  return *p;
}

platform::Result<std::string, std::string> value_as_text(const ds::Value& v) {
  const ds::Value& u = untagged(v);
  // The text describes the value inside the tags, not the outer tag.
  if (!u.is_text()) return fail(invalid_type(u, "str"));
  return u.text;
}

platform::Result<ds::Bytes, std::string> value_as_bytes(const ds::Value& v) {
  const ds::Value& u = untagged(v);
  if (!u.is_bytes()) return fail(invalid_type(u, "bytes"));
  return u.bytes;
}

platform::Result<bool, std::string> value_as_bool(const ds::Value& v) {
  const ds::Value& u = untagged(v);
  if (!u.is_bool()) return fail(invalid_type(u, "bool"));
  return u.boolean;
}

platform::Result<uint64_t, std::string> value_as_u64(const ds::Value& v) {
  if (v.is_integer()) {
    // Checked before the cast, which would otherwise wrap -1 to 2^64-1.
    if (v.integer < 0 || v.integer > ds::Int(UINT64_MAX)) return fail(invalid_type(v, "u64"));
    return static_cast<uint64_t>(v.integer);
  }
  // The tag is inspected rather than stripped, because without it a bignum is just bytes and its
  // sign is lost.
  if (v.is_tag() && (v.tag == 2 || v.tag == 3) && !v.array.empty()) {
    const ds::Value& content = v.tag_inner();
    if (!content.is_bytes()) return fail(invalid_type(content, "bytes"));
    // Leading zeros are skipped only until 16 bytes remain, as many as the 128-bit `n` can hold.
    // Twenty bytes give start 4; seventeen nonzero bytes skip none and are refused.
    size_t start = 0;
    while (content.bytes.size() - start > 16 && content.bytes[start] == 0) start++;
    if (content.bytes.size() - start > 16) return fail(std::string("bigint too large"));
    // A negative bignum stands for -1 - n, so none fits. The size test comes first, so an overlong
    // one reads "bigint too large".
    if (v.tag == 3) return fail(invalid_type(v, "u64"));
    unsigned __int128 n = 0;
    // Most significant byte first: 00 00 05 gives 5.
    for (size_t i = start; i < content.bytes.size(); i++) n = (n << 8) | content.bytes[i];
    if (n > UINT64_MAX) return fail(invalid_type(v, "u64"));
    return static_cast<uint64_t>(n);
  }
  return fail(invalid_type(v, "(big)int"));
}

platform::Result<ds::Hash32, std::string> value_as_hash(const ds::Value& v) {
  // Tags are not removed here, so tagged bytes are refused. The size test also keeps the copy
  // within `h`.
  if (v.is_bytes() && v.bytes.size() == 32) {
    ds::Hash32 h;
    std::copy(v.bytes.begin(), v.bytes.end(), h.begin());
    return h;
  }
  if (v.is_text())
    if (auto h = ds::hash_from_hex(v.text)) return *h;
  return fail(std::string("hash must be 32 bytes or 64 hex digits"));
}

const ds::Value* arg_at(const ds::Value& args, size_t index) {
  if (!args.is_array() || index >= args.array.size()) return nullptr;
  // Points into `args`, so it is valid only while that array stays alive and unchanged.
  return &args.array[index];
}

const ds::Value* arg_map(const ds::Value& args, size_t index) {
  const ds::Value* v = arg_at(args, index);
  return v && v->is_map() ? v : nullptr;
}

platform::Result<const ds::Value*, std::string> arg_required(const ds::Value& args, size_t index) {
  // Tested here because arg_at returns nullptr both for a non-array and for a short array, and the
  // two need different texts.
  if (!args.is_array()) return fail("args must be an array (arg " + std::to_string(index) + ")");
  const ds::Value* v = arg_at(args, index);
  if (!v) return fail("missing argument at index " + std::to_string(index));
  return v;
}

platform::Result<ds::Bytes, std::string> arg_bytes(const ds::Value& args, size_t index) {
  auto v = arg_required(args, index);
  if (!v) return fail(v.error());
  // Unlike value_as_bytes this does not look through tags: tagged bytes are refused with "got
  // tag".
  if (!(*v)->is_bytes())
    return fail("arg " + std::to_string(index) + ": expected bytes, got " + ds::kind_name(**v));
  return (*v)->bytes;
}

platform::Result<ds::Hash32, std::string> arg_hash32(const ds::Value& args, size_t index) {
  auto b = arg_bytes(args, index);
  if (!b) return fail(b.error());
  if (b->size() != 32)
    return fail("arg " + std::to_string(index) + ": hash must be 32 bytes, got " + std::to_string(b->size()));
  ds::Hash32 h;
  std::copy(b->begin(), b->end(), h.begin());
  return h;
}

platform::Result<ds::Document, std::string> arg_document(const ds::Value& args, size_t index) {
  auto v = arg_required(args, index);
  if (!v) return fail(v.error());
  auto doc = ds::Document::from_value(**v);
  if (!doc) return fail("arg " + std::to_string(index) + ": document: " + ds::DocumentError::not_a_map().diagnostic());
  return std::move(*doc);
}

std::string hex_bytes(std::span<const uint8_t> bytes) { return ds::to_hex(bytes); }

platform::Result<PeerRecord, std::string> PeerRecord::from_value(const ds::Value& value, bool online_required) {
  const ds::Value& m = untagged(value);
  if (!m.is_map()) return fail(invalid_type(m, "map"));
  // The order carries meaning: 0 to 3 are the byte fields in the order of `slots`, 4 is protocol
  // and 5 is online.
  static const char* const names[] = {"luid", "ruid", "rhid", "rsid", "protocol", "online"};
  bool seen[6] = {};
  PeerRecord rec;
  for (const auto& e : m.map) {
    const ds::Value& key = untagged(e.key);
    // Comes before the unknown-key skip, so a key that is not text fails the whole record.
    if (!key.is_text()) return fail(invalid_type(key, "str"));
    int field = -1;
    for (int i = 0; i < 6; i++)
      if (key.text == names[i]) field = i;
    if (field < 0) continue;  // unknown keys are passed over
    if (seen[field]) return fail("duplicate field `" + key.text + "`");
    seen[field] = true;
    if (field < 4) {
      auto b = value_as_bytes(e.value);
      if (!b) return fail(b.error());
      ds::Bytes* slots[4] = {&rec.luid, &rec.ruid, &rec.rhid, &rec.rsid};
      *slots[field] = std::move(b).value();
    } else if (field == 4) {
      auto t = value_as_text(e.value);
      if (!t) return fail(t.error());
      rec.protocol = std::move(t).value();
    } else {
      auto b = value_as_bool(e.value);
      if (!b) return fail(b.error());
      rec.online = *b;
    }
  }
  // Reports the first gap in `names` order: with luid and protocol both absent, the text names
  // luid.
  for (int i = 0; i < 6; i++)
    if (!seen[i] && (i < 5 || online_required)) return fail("missing field `" + std::string(names[i]) + "`");
  return rec;
}

std::string peer_key(const PeerRecord& p) {
  // Hex digits never include the separators and protocol comes last, so different ids or protocols
  // cannot run together into one key.
  return hex_bytes(p.luid) + ">" + hex_bytes(p.ruid) + "@" + hex_bytes(p.rhid) + "/" + hex_bytes(p.rsid) + "/" +
         p.protocol;
}

}  // namespace quor
