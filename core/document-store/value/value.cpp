/*
 * Builds, compares, searches and prints Value, a struct whose kind says which of its fields
 * counts, and reads named fields through Document, a wrapper around a map Value. The builders set
 * kind and field together, and the other functions look at the kind before they touch a field.
 * Maps are plain sequences of entries searched from the front, so entry order and repeated keys
 * persist. The typed Document getters answer nullopt both for a missing field and for one of the
 * wrong kind.
 */
#include "document-store/value.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <stdexcept>

namespace ds {

// Only the field chosen by the kind is compared. Maps are compared entry by entry, so the same
// members in another order are unequal.
bool operator==(const Value& a, const Value& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Value::Kind::Integer: return a.integer == b.integer;
    case Value::Kind::Bytes: return a.bytes == b.bytes;
    // Plain double comparison: NaN differs from itself, and -0.0 equals 0.0. Code that needs
    // equality to the bit must compare encodings as well.
    case Value::Kind::Float: return a.number == b.number;
    case Value::Kind::Text: return a.text == b.text;
    case Value::Kind::Bool: return a.boolean == b.boolean;
    case Value::Kind::Null: return true;
    case Value::Kind::Tag: return a.tag == b.tag && a.array == b.array;
    case Value::Kind::Array: return a.array == b.array;
    case Value::Kind::Map: return a.map == b.map;
  }
  return false;
}

Value int_value(Int i) {
  Value v;
  v.kind = Value::Kind::Integer;
  v.integer = i;
  return v;
}

Value bytes_value(Bytes b) {
  Value v;
  v.kind = Value::Kind::Bytes;
  v.bytes = std::move(b);
  return v;
}

// Copies the bytes, so the value does not depend on the caller's buffer staying alive.
Value bytes_value(std::span<const uint8_t> b) { return bytes_value(Bytes(b.begin(), b.end())); }

Value float_value(double d) {
  Value v;
  v.kind = Value::Kind::Float;
  v.number = d;
  return v;
}

Value text_value(std::string s) {
  Value v;
  v.kind = Value::Kind::Text;
  v.text = std::move(s);
  return v;
}

Value bool_value(bool b) {
  Value v;
  v.kind = Value::Kind::Bool;
  v.boolean = b;
  return v;
}

// Relies on Null being the kind of a default-constructed Value.
Value null_value() { return Value{}; }

Value tag_value(uint64_t tag, Value inner) {
  Value v;
  v.kind = Value::Kind::Tag;
  v.tag = tag;
  // The tagged value is stored as the one element of `array`; the kind keeps it apart from a real
  // one-element array.
  v.array.push_back(std::move(inner));
  return v;
}

Value array_value(Array items) {
  Value v;
  v.kind = Value::Kind::Array;
  v.array = std::move(items);
  return v;
}

Value map_value(Map entries) {
  Value v;
  v.kind = Value::Kind::Map;
  v.map = std::move(entries);
  return v;
}

// Returns the first match, so with k:1 and k:2 it finds 1, whereas the JSON writer keeps the later
// one. Entries with non-text keys are passed over. The pointer leads into the map and can go stale
// once entries are added.
const Value* map_get(const Map& entries, std::string_view name) {
  for (const MapEntry& e : entries)
    if (e.key.kind == Value::Kind::Text && e.key.text == name) return &e.value;
  return nullptr;
}

Value* map_get(Map& entries, std::string_view name) {
  for (MapEntry& e : entries)
    if (e.key.kind == Value::Kind::Text && e.key.text == name) return &e.value;
  return nullptr;
}

// An existing entry is replaced where it stands, and only the first if the key repeats. A new one
// goes at the end, so the map is not kept sorted, and the append can invalidate pointers from
// map_get.
void map_set(Map& entries, std::string_view name, Value v) {
  if (Value* slot = map_get(entries, name)) {
    *slot = std::move(v);
    return;
  }
  entries.push_back(MapEntry{text_value(std::string(name)), std::move(v)});
}

const char* kind_name(const Value& v, KindWords words) {
  // Indexed by Value::Kind, one column per word set.
  static const char* const names[][2] = {
      {"integer", "integer"}, {"bytes", "byte array"}, {"float", "floating point"},
      {"text", "string"},     {"bool", "boolean"},     {"null", "null"},
      {"tag", "tag"},         {"array", "sequence"},   {"map", "map"},
  };
  // Catches a row count that no longer fits the enum, but not two swapped rows; their order must
  // follow Value::Kind by hand.
  static_assert(static_cast<size_t>(Value::Kind::Map) + 1 == std::size(names));
  return names[static_cast<size_t>(v.kind)][words == KindWords::Plain ? 0 : 1];
}

std::string int_to_string(Int i) {
  // The digit loop below produces nothing for zero, so without this the result would be an empty
  // string.
  if (i == 0) return "0";
  bool neg = i < 0;
  // Work on the magnitude as unsigned so the minimum value does not overflow.
  unsigned __int128 m = neg ? (unsigned __int128)0 - (unsigned __int128)i : (unsigned __int128)i;
  // An unsigned 128-bit number has at most 39 decimal digits, so 48 is enough; the sign goes
  // straight into `out`.
  char buf[48];
  int n = 0;
  // Digits come out lowest first and are then copied backwards: -305 fills buf with 5, 0, 3 and
  // ends as "-305".
  while (m) {
    buf[n++] = char('0' + int(m % 10));
    m /= 10;
  }
  std::string out;
  if (neg) out.push_back('-');
  while (n) out.push_back(buf[--n]);
  return out;
}

namespace {

std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[64];
  // Without a precision, to_chars gives the shortest text that reads back as the same double,
  // which fits well within 64 characters. It writes no terminator, hence the use of r.ptr.
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, r.ptr);
  // 1.0 comes out as "1", so ".0" is added to keep it looking like a float; "0.1" and "1e+300"
  // stay as they are.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

void quoted(std::string& out, const std::string& s) {
  out.push_back('"');
  // Unsigned, because a signed char would make UTF-8 bytes from 0x80 up negative and send them
  // into the control character branch.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(char(c));
        }
    }
  }
  out.push_back('"');
}

// Appends to one shared string while recursing, with one call level per level of nesting and no
// depth limit of its own.
void diag(std::string& out, const Value& v) {
  switch (v.kind) {
    case Value::Kind::Integer:
      out += "Integer(Integer(" + int_to_string(v.integer) + "))";
      return;
    case Value::Kind::Bytes:
      out += "Bytes([";
      for (size_t i = 0; i < v.bytes.size(); i++) {
        if (i) out += ", ";
        out += std::to_string(v.bytes[i]);
      }
      out += "])";
      return;
    case Value::Kind::Float: out += "Float(" + float_text(v.number) + ")"; return;
    case Value::Kind::Text:
      out += "Text(";
      quoted(out, v.text);
      out += ")";
      return;
    case Value::Kind::Bool: out += v.boolean ? "Bool(true)" : "Bool(false)"; return;
    case Value::Kind::Null: out += "Null"; return;
    case Value::Kind::Tag:
      out += "Tag(" + std::to_string(v.tag) + ", ";
      diag(out, v.tag_inner());
      out += ")";
      return;
    case Value::Kind::Array:
      out += "Array([";
      for (size_t i = 0; i < v.array.size(); i++) {
        if (i) out += ", ";
        diag(out, v.array[i]);
      }
      out += "])";
      return;
    case Value::Kind::Map:
      out += "Map([";
      for (size_t i = 0; i < v.map.size(); i++) {
        if (i) out += ", ";
        out += "(";
        diag(out, v.map[i].key);
        out += ", ";
        diag(out, v.map[i].value);
        out += ")";
      }
      out += "])";
      return;
  }
}

std::optional<Hash32> as_hash(const Value* v) {
  // Accepts a null pointer so that the getters can pass on a failed lookup directly. Any length
  // but 32 is refused, which keeps the copy below within `h`.
  if (!v || v->kind != Value::Kind::Bytes || v->bytes.size() != 32) return std::nullopt;
  Hash32 h{};
  std::copy(v->bytes.begin(), v->bytes.end(), h.begin());
  return h;
}

bool is_dropped(const MapEntry& e, std::initializer_list<std::string_view> names) {
  // Non-text keys match no name, so both filters below keep such entries.
  if (e.key.kind != Value::Kind::Text) return false;
  for (std::string_view n : names)
    if (e.key.text == n) return true;
  return false;
}

}  // namespace

std::string diagnostic(const Value& v) {
  std::string out;
  diag(out, v);
  return out;
}

std::optional<Document> Document::from_value(Value v) {
  // Refusing every other kind here means that a Document made this way wraps a map.
  if (v.kind != Value::Kind::Map) return std::nullopt;
  Document d;
  d.inner_ = std::move(v);
  return d;
}

std::optional<Bytes> Document::uid() const { return get_bytes("uid"); }
std::optional<Hash32> Document::prev() const { return as_hash(get("prev")); }
std::optional<Hash32> Document::root() const { return as_hash(get("root")); }
std::optional<Hash32> Document::parent() const { return as_hash(get("parent")); }
std::optional<Hash32> Document::get_hash(std::string_view name) const { return as_hash(get(name)); }

std::optional<uint64_t> Document::time() const {
  const Value* v = get("time");
  if (!v || v->kind != Value::Kind::Integer) return std::nullopt;
  // Int is wider than 64 bits, so the range is checked before the cast; otherwise -1 would turn
  // into the largest uint64_t.
  if (v->integer < 0 || v->integer > (Int)UINT64_MAX) return std::nullopt;
  return (uint64_t)v->integer;
}

std::optional<std::string_view> Document::doc_type() const {
  const Value* v = get("_type");
  if (!v || v->kind != Value::Kind::Text) return std::nullopt;
  // The view borrows the field's string and must not outlive it; doc_type_string returns a copy
  // instead.
  return std::string_view(v->text);
}

std::optional<std::string> Document::doc_type_string() const {
  if (auto t = doc_type()) return std::string(*t);
  return std::nullopt;
}

bool Document::share_refers_to_parent() const {
  const Value* share = get("share");
  if (!share || !share->is_map()) return false;
  const Value* ref = map_get(share->map, "ref");
  return ref && ref->is_text("parent");
}

// A missing field and one that is not a map both give an empty map, so the caller gets a map in
// every case, as a copy.
Value Document::write_rules() const {
  const Value* v = get("write");
  if (!v || v->kind != Value::Kind::Map) return map_value();
  return *v;
}

std::optional<Bytes> Document::get_bytes(std::string_view name) const {
  const Value* v = get(name);
  if (!v || v->kind != Value::Kind::Bytes) return std::nullopt;
  return v->bytes;
}

// Works on a copy and leaves `doc` unchanged. Since hashable_entries leaves "hash" out, storing it
// does not alter the entries chosen for hashing.
Document with_hash(const Document& doc, const Hash32& hash) {
  Document out = doc;
  out.set("hash", bytes_value(Bytes(hash.begin(), hash.end())));
  return out;
}

// Keeps the order of the remaining entries. Unlike user_fields, it retains "_type", "time" and the
// links to other documents.
Map hashable_entries(const Map& entries) {
  Map out;
  out.reserve(entries.size());
  for (const MapEntry& e : entries)
    if (!is_dropped(e, {"_id", "signed", "hash", "luid"})) out.push_back(e);
  return out;
}

Map user_fields(const Map& entries, const std::vector<std::string>& exclude) {
  Map out;
  for (const MapEntry& e : entries) {
    if (is_dropped(e, {"_id", "_type", "hash", "time", "luid", "root", "prev", "parent", "signed",
                       "createdAt", "updatedAt"}))
      continue;
    bool excluded = false;
    // `exclude` is matched against text keys only, in addition to the fixed names above.
    if (e.key.kind == Value::Kind::Text)
      for (const std::string& n : exclude)
        if (e.key.text == n) excluded = true;
    if (!excluded) out.push_back(e);
  }
  return out;
}

Value user_content(const Document& doc, const std::vector<std::string>& exclude) {
  return map_value(user_fields(doc.entries(), exclude));
}

uint64_t now_millis() {
  struct timespec ts;
  // Zero stands for a failed clock read or a time before 1970. The realtime clock can be set back,
  // so later calls may return smaller numbers.
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
  // Fractions of a millisecond are cut off, not rounded: 1 s and 999999999 ns give 1999.
  return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}

}  // namespace ds
