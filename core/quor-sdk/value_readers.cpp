#include "quor-sdk/value_readers.h"

#include <charconv>
#include <cstdio>

#include "document-store/json_form.h"
#include "platform/quote.h"

namespace quor {

using platform::fail;

namespace {


std::string float_text(double d) {
  if (d != d) return "NaN";
  if (d == 1.0 / 0.0) return "inf";
  if (d == -1.0 / 0.0) return "-inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}

constexpr ds::Int kMinI64 = -(ds::Int(1) << 63);

}  // namespace

std::string describe_value(const ds::Value& v) {
  using K = ds::Value::Kind;
  switch (v.kind) {
    case K::Integer:
      if (v.integer < kMinI64) return "large integer";
      return "integer `" + ds::int_to_string(v.integer) + "`";
    case K::Bytes: return "byte array";
    case K::Float: return "floating point `" + float_text(v.number) + "`";
    case K::Text: return "string " + platform::quote_text(v.text);
    case K::Bool: return std::string("boolean `") + (v.boolean ? "true" : "false") + "`";
    case K::Null: return "null";
    case K::Tag: return "tag";
    case K::Array: return "sequence";
    case K::Map: return "map";
  }
  return "unknown";
}

std::string invalid_type(const ds::Value& found, const std::string& expected) {
  return "invalid type: " + describe_value(found) + ", expected " + expected;
}

const ds::Value& untagged(const ds::Value& v) {
  const ds::Value* p = &v;
  while (p->is_tag() && !p->array.empty()) p = &p->tag_inner();
  return *p;
}

platform::Result<std::string, std::string> value_as_text(const ds::Value& v) {
  const ds::Value& u = untagged(v);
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
    if (v.integer < 0 || v.integer > ds::Int(UINT64_MAX)) return fail(invalid_type(v, "u64"));
    return static_cast<uint64_t>(v.integer);
  }
  if (v.is_tag() && (v.tag == 2 || v.tag == 3) && !v.array.empty()) {
    const ds::Value& content = v.tag_inner();
    if (!content.is_bytes()) return fail(invalid_type(content, "bytes"));
    size_t start = 0;
    while (content.bytes.size() - start > 16 && content.bytes[start] == 0) start++;
    if (content.bytes.size() - start > 16) return fail(std::string("bigint too large"));
    if (v.tag == 3) return fail(invalid_type(v, "u64"));
    unsigned __int128 n = 0;
    for (size_t i = start; i < content.bytes.size(); i++) n = (n << 8) | content.bytes[i];
    if (n > UINT64_MAX) return fail(invalid_type(v, "u64"));
    return static_cast<uint64_t>(n);
  }
  return fail(invalid_type(v, "(big)int"));
}

std::string hex_bytes(std::span<const uint8_t> bytes) { return ds::to_hex(bytes); }

platform::Result<PeerRecord, std::string> PeerRecord::from_value(const ds::Value& value, bool online_required) {
  const ds::Value& m = untagged(value);
  if (!m.is_map()) return fail(invalid_type(m, "map"));
  static const char* const names[] = {"luid", "ruid", "rhid", "rsid", "protocol", "online"};
  bool seen[6] = {};
  PeerRecord rec;
  for (const auto& e : m.map) {
    const ds::Value& key = untagged(e.key);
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
  for (int i = 0; i < 6; i++)
    if (!seen[i] && (i < 5 || online_required)) return fail("missing field `" + std::string(names[i]) + "`");
  return rec;
}

std::string peer_key(const PeerRecord& p) {
  return hex_bytes(p.luid) + ">" + hex_bytes(p.ruid) + "@" + hex_bytes(p.rhid) + "/" + hex_bytes(p.rsid) + "/" +
         p.protocol;
}

}  // namespace quor
