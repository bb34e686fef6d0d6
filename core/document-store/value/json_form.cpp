#include "document-store/json_form.h"

#include <cmath>
#include <string_view>
#include <unordered_set>

namespace ds {

namespace {

// Outside JSON can nest without bound; our conversion recurses, so it stops
// at the same depth the CBOR reader allows.
constexpr size_t MAX_JSON_DEPTH = 256;

using platform::fail;
using Json = nlohmann::json;

ConversionError too_deep() {
  return ConversionError::json("nesting exceeds " + std::to_string(MAX_JSON_DEPTH) + " levels");
}

// Refuses what from_json would not read back: nesting past its depth and a
// map that has the byte-string form's shape.
platform::Result<Json, ConversionError> to_json(const Value& v, size_t depth) {
  switch (v.kind) {
    case Value::Kind::Integer:
      if (v.integer >= 0 && v.integer <= Int(UINT64_MAX)) return Json(uint64_t(v.integer));
      if (v.integer < 0 && v.integer >= Int(INT64_MIN)) return Json(int64_t(v.integer));
      return Json(double(v.integer));
    case Value::Kind::Bytes: {
      Json o = Json::object();
      o["__buf"] = to_hex(v.bytes);
      return o;
    }
    case Value::Kind::Float:
      if (!std::isfinite(v.number)) return Json(nullptr);
      return Json(v.number);
    case Value::Kind::Text: return Json(v.text);
    case Value::Kind::Bool: return Json(v.boolean);
    case Value::Kind::Null: return Json(nullptr);
    case Value::Kind::Tag: return fail(ConversionError::unsupported("tag " + std::to_string(v.tag)));
    case Value::Kind::Array: {
      if (depth >= MAX_JSON_DEPTH) return fail(too_deep());
      Json a = Json::array();
      for (const Value& e : v.array) {
        auto j = to_json(e, depth + 1);
        if (!j) return j;
        a.push_back(std::move(*j));
      }
      return a;
    }
    case Value::Kind::Map: {
      if (depth >= MAX_JSON_DEPTH) return fail(too_deep());
      Json o = Json::object();
      for (const MapEntry& e : v.map) {
        if (!e.key.is_text()) return fail(ConversionError::non_text_key(diagnostic(e.key)));
        auto j = to_json(e.value, depth + 1);
        if (!j) return j;
        o[e.key.text] = std::move(*j);  // a repeated key keeps the later value
      }
      if (o.size() == 1 && o.begin().key() == "__buf" && o.begin()->is_string())
        return fail(ConversionError::unsupported("a map whose only key is \"__buf\" with a text value"));
      return o;
    }
  }
  return fail(ConversionError::unsupported("value"));
}

platform::Result<Value, ConversionError> from_json(const Json& j, size_t depth) {
  switch (j.type()) {
    case Json::value_t::null: return null_value();
    case Json::value_t::boolean: return bool_value(j.get<bool>());
    case Json::value_t::number_integer: return int_value(Int(j.get<int64_t>()));
    case Json::value_t::number_unsigned: return int_value(Int(j.get<uint64_t>()));
    case Json::value_t::number_float: return float_value(j.get<double>());
    case Json::value_t::string: return text_value(j.get<std::string>());
    case Json::value_t::array: {
      if (depth >= MAX_JSON_DEPTH) return fail(too_deep());
      Value a = array_value();
      a.array.reserve(j.size());
      for (const Json& e : j) {
        auto v = from_json(e, depth + 1);
        if (!v) return v;
        a.array.push_back(std::move(*v));
      }
      return a;
    }
    case Json::value_t::object: {
      if (j.size() == 1) {
        auto it = j.find("__buf");
        if (it != j.end() && it->is_string()) {
          auto b = from_hex(it->get_ref<const std::string&>());
          if (!b) return fail(ConversionError::invalid_buf_hex(b.error()));
          return bytes_value(std::move(*b));
        }
      }
      if (depth >= MAX_JSON_DEPTH) return fail(too_deep());
      Value m = map_value();
      m.map.reserve(j.size());
      for (auto it = j.begin(); it != j.end(); ++it) {
        auto v = from_json(it.value(), depth + 1);
        if (!v) return v;
        m.map.push_back({text_value(it.key()), std::move(*v)});
      }
      return m;
    }
    case Json::value_t::binary:
      return bytes_value(Bytes(j.get_binary().begin(), j.get_binary().end()));
    case Json::value_t::discarded: break;
  }
  return fail(ConversionError::unsupported("json value"));
}

platform::Result<void, ConversionError> check_exact(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Integer:
      if (v.integer < Int(INT64_MIN) || v.integer > Int(UINT64_MAX))
        return fail(ConversionError::unsupported("an integer outside 64 bits: " + diagnostic(v)));
      return {};
    case Value::Kind::Float:
      if (std::isnan(v.number)) return fail(ConversionError::unsupported("NaN"));
      if (std::isinf(v.number)) return fail(ConversionError::unsupported("an infinite number"));
      return {};
    case Value::Kind::Array:
      for (const Value& e : v.array)
        if (auto r = check_exact(e); !r) return r;
      return {};
    case Value::Kind::Map: {
      // Keys are text here: value_to_json refuses any other.
      std::unordered_set<std::string_view> keys;
      for (const MapEntry& e : v.map) {
        if (!keys.insert(e.key.text).second)
          return fail(ConversionError::unsupported("a repeated key '" + e.key.text + "'"));
        if (auto r = check_exact(e.value); !r) return r;
      }
      return {};
    }
    default: return {};
  }
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

platform::Result<Json, ConversionError> value_to_json(const Value& v) {
  try {
    return to_json(v, 0);
  } catch (const std::exception& e) {
    return fail(ConversionError::json(e.what()));
  }
}

platform::Result<Value, ConversionError> json_to_value(const Json& j) {
  try {
    return from_json(j, 0);
  } catch (const std::exception& e) {
    return fail(ConversionError::json(e.what()));
  }
}

platform::Result<std::string, ConversionError> value_to_json_text(const Value& v) {
  auto j = value_to_json(v);
  if (!j) return fail(std::move(j).error());
  try {
    return j->dump();
  } catch (const std::exception& e) {
    return fail(ConversionError::json(e.what()));
  }
}

platform::Result<Value, ConversionError> json_text_to_value(std::string_view text) {
  Json j;
  try {
    j = Json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return fail(ConversionError::json(e.what()));
  }
  return json_to_value(j);
}

platform::Result<void, ConversionError> check_exact_json_form(const Value& v) { return check_exact(v); }

std::string to_hex(std::span<const uint8_t> bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  for (size_t i = 0; i < bytes.size(); i++) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 15];
  }
  return out;
}

platform::Result<Bytes, std::string> from_hex(std::string_view hex) {
  if (hex.size() % 2) return fail("odd length: " + std::to_string(hex.size()));
  Bytes out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = hex_digit(hex[i]);
    if (hi < 0) return fail(std::string("invalid char '") + hex[i] + "'");
    int lo = hex_digit(hex[i + 1]);
    if (lo < 0) return fail(std::string("invalid char '") + hex[i + 1] + "'");
    out.push_back(uint8_t(hi << 4 | lo));
  }
  return out;
}

std::optional<Hash32> hash_from_hex(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  auto b = from_hex(hex);
  if (!b) return std::nullopt;
  Hash32 h{};
  std::copy(b->begin(), b->end(), h.begin());
  return h;
}

}  // namespace ds
