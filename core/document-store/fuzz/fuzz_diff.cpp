// Two documents from CBOR through the save diff: applying the update to the
// first must give the second's content whenever both are plain data (text
// keys, no repeated keys, no NaN) and the save accepts them (it refuses a
// changed top-level key holding a dot), and must never crash.
#include <cmath>
#include <cstdlib>

#include "document-store/cbor.h"
#include "document-store/diff.h"

namespace {

bool plain(const ds::Value& v) {
  switch (v.kind) {
    case ds::Value::Kind::Float: return !std::isnan(v.number);
    case ds::Value::Kind::Tag: return false;
    case ds::Value::Kind::Array:
      for (const ds::Value& e : v.array)
        if (!plain(e)) return false;
      return true;
    case ds::Value::Kind::Map:
      for (size_t i = 0; i < v.map.size(); ++i) {
        const ds::MapEntry& e = v.map[i];
        if (!e.key.is_text()) return false;
        if (ds::map_get(v.map, e.key.text) != &e.value) return false;  // a repeated key
        if (!plain(e.value)) return false;
      }
      return true;
    default: return true;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto v = ds::decode_cbor_item(std::span<const uint8_t>(data, size));
  if (!v || !v->is_array() || v->array.size() != 2) return 0;
  const ds::Value& a = v->array[0];
  const ds::Value& b = v->array[1];
  if (!a.is_map() || !b.is_map()) return 0;
  auto plan = ds::save_update(a, b);
  if (!plan || !plan.value() || !plain(a) || !plain(b)) return 0;
  auto next = ds::apply_update(*ds::Document::from_value(a), **plan);
  if (!next || !next.value()) abort();
  auto got = ds::canonical_cbor_bytes(ds::canonicalize_cbor(next.value()->value()));
  auto want = ds::canonical_cbor_bytes(ds::canonicalize_cbor(b));
  if (got && want && got.value() != want.value()) abort();
  return 0;
}
