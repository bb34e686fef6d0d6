// Value: one CBOR data item as the store holds it; Document: a Value that is
// always a map, with typed access to its reserved keys.
//
// Values are plain data with deep copies. Maps keep insertion order, may hold
// any key and may hold one key twice. Access by name looks only at text keys
// and takes the first entry whose key equals the name.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "document-store/errors.h"

namespace ds {

using Bytes = std::vector<uint8_t>;
using Int = __int128;  // CBOR integers span -2^64 .. 2^64-1; bignums reach further

struct MapEntry;
struct Value;
using Array = std::vector<Value>;
using Map = std::vector<MapEntry>;

struct Value {
  enum class Kind : uint8_t { Integer, Bytes, Float, Text, Bool, Null, Tag, Array, Map };

  Kind kind = Kind::Null;
  bool boolean = false;  // Bool
  uint64_t tag = 0;      // Tag: the tag number
  Int integer = 0;       // Integer
  double number = 0;     // Float
  std::string text;      // Text (UTF-8)
  ds::Bytes bytes;       // Bytes
  ds::Array array;       // Array elements; Tag: exactly one element, the inner value
  ds::Map map;           // Map entries in order

  bool is_integer() const { return kind == Kind::Integer; }
  bool is_bytes() const { return kind == Kind::Bytes; }
  bool is_float() const { return kind == Kind::Float; }
  bool is_text() const { return kind == Kind::Text; }
  bool is_bool() const { return kind == Kind::Bool; }
  bool is_null() const { return kind == Kind::Null; }
  bool is_tag() const { return kind == Kind::Tag; }
  bool is_array() const { return kind == Kind::Array; }
  bool is_map() const { return kind == Kind::Map; }
  // True for a text value equal to s.
  bool is_text(std::string_view s) const { return kind == Kind::Text && text == s; }

  const Value& tag_inner() const { return array.front(); }
  Value& tag_inner() { return array.front(); }

  // Structural, kind-sensitive equality: 1 != 1.0, NaN != NaN, 0.0 == -0.0,
  // map entry order counts.
  friend bool operator==(const Value& a, const Value& b);
};

struct MapEntry {
  Value key;
  Value value;
  friend bool operator==(const MapEntry& a, const MapEntry& b) {
    return a.key == b.key && a.value == b.value;
  }
};

Value int_value(Int i);
Value bytes_value(Bytes b);
Value bytes_value(std::span<const uint8_t> b);
Value float_value(double d);
Value text_value(std::string s);
Value bool_value(bool b);
Value null_value();
Value tag_value(uint64_t tag, Value inner);
Value array_value(Array items = {});
Value map_value(Map entries = {});

// First entry of `entries` whose key is the text `name`, or nullptr.
const Value* map_get(const Map& entries, std::string_view name);
Value* map_get(Map& entries, std::string_view name);
// Replaces the first entry named `name` in place, or appends (name, v).
void map_set(Map& entries, std::string_view name, Value v);

// Diagnostic form: kind name and content, e.g. Integer(Integer(7)),
// Bytes([1, 2]), Bool(true), Null, Text("a"), Map([(Text("a"), Null)]).
std::string diagnostic(const Value& v);

// The one name of a value's kind in error texts, in one of two word sets:
// Plain "integer", "bytes", "float", "text", "bool", "null", "tag", "array",
// "map" (the store's and the methods' texts); Decoder "integer",
// "byte array", "floating point", "string", "boolean", "null", "tag",
// "sequence", "map" (the "invalid type: ..." texts of received values).
enum class KindWords : uint8_t { Plain, Decoder };
const char* kind_name(const Value& v, KindWords words = KindWords::Plain);
inline std::ostream& operator<<(std::ostream& os, const Value& v) { return os << diagnostic(v); }

// Decimal text of a 128-bit integer.
std::string int_to_string(Int i);

class Document {
 public:
  // An empty map.
  Document() { inner_.kind = Value::Kind::Map; }
  // Nothing when v is not a map.
  static std::optional<Document> from_value(Value v);

  const Value& value() const { return inner_; }
  Value into_value() && { return std::move(inner_); }
  const Map& entries() const { return inner_.map; }
  Map& entries() { return inner_.map; }

  // Absent when the key is missing or its first entry has the wrong type.
  const Value* get(std::string_view name) const { return map_get(inner_.map, name); }
  std::optional<Bytes> uid() const;  // byte string of any length
  std::optional<Hash32> prev() const;
  std::optional<Hash32> root() const;
  std::optional<Hash32> parent() const;
  std::optional<uint64_t> time() const;  // integer 0 .. 2^64-1
  std::optional<std::string_view> doc_type() const;
  std::optional<std::string> doc_type_string() const;  // doc_type(), copied
  Value write_rules() const;  // a copy of `write` if it is a map, else an empty map
  std::optional<Bytes> get_bytes(std::string_view name) const;
  // First entry named `name` as 32 bytes, else absent.
  std::optional<Hash32> get_hash(std::string_view name) const;
  // True if `share` is a map whose `ref` is the text "parent".
  bool share_refers_to_parent() const;

  void set(std::string_view name, Value v) { map_set(inner_.map, name, std::move(v)); }
  void set_type(std::string t) { set("_type", text_value(std::move(t))); }
  void set_uid(Bytes uid) { set("uid", bytes_value(std::move(uid))); }

  friend bool operator==(const Document& a, const Document& b) { return a.inner_ == b.inner_; }

 private:
  Value inner_;
};

// A copy of `doc` with `hash` set to the 32-byte string (position kept if present).
Document with_hash(const Document& doc, const Hash32& hash);

// Entries without the text keys _id, signed, hash, luid (what the content hash covers).
Map hashable_entries(const Map& entries);
// Entries without the system keys and without any text key named in `exclude`.
// Keeps uid, share, write and update.
Map user_fields(const Map& entries, const std::vector<std::string>& exclude = {});
// user_fields of the document as a new map Value.
Value user_content(const Document& doc, const std::vector<std::string>& exclude = {});

// Milliseconds since 1970-01-01 UTC from the real-time clock; 0 before 1970.
uint64_t now_millis();

}  // namespace ds
