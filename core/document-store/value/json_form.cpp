/*
 * Converts values to and from JSON, and bytes to and from hex. Bytes have no JSON counterpart, so
 * they travel as an object whose single key "__buf" holds hex text, and both directions treat that
 * shape as reserved. One route goes through nlohmann::json objects with to_json and from_json; the
 * other, JsonReader, reads text straight into a Value and must agree with from_json in results and
 * errors. Both stop at the same nesting depth. The public functions near the end wrap these and
 * turn exceptions into ConversionError.
 */
#include "document-store/json_form.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/utf8.h"

namespace ds {

namespace {

// Outside JSON can nest without bound; our conversion recurses, so it stops
// at the same depth the CBOR reader allows.
constexpr size_t MAX_JSON_DEPTH = 256;

using platform::fail;
using Json = nlohmann::json;

// Shared by both converters and the text reader, so the depth error reads the same whichever route
// finds it.
ConversionError too_deep() {
  return ConversionError::json("nesting exceeds " + std::to_string(MAX_JSON_DEPTH) + " levels");
}

// Refuses what from_json would not read back: nesting past its depth and a
// map that has the byte-string form's shape.
platform::Result<Json, ConversionError> to_json(const Value& v, size_t depth) {
  switch (v.kind) {
    // Non-negative integers go out unsigned and negative ones signed, which covers -2^63 to 2^64-1
    // exactly. Beyond that the value becomes a double and may be rounded: 18446744073709551617
    // turns into 18446744073709551616.0. check_exact refuses such integers for callers who cannot
    // accept that.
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
      // JSON has no NaN or infinity. Null takes their place, so reading the result back gives a
      // null and not a float.
      if (!std::isfinite(v.number)) return Json(nullptr);
      return Json(v.number);
    case Value::Kind::Text: return Json(v.text);
    case Value::Kind::Bool: return Json(v.boolean);
    case Value::Kind::Null: return Json(nullptr);
    case Value::Kind::Tag: return fail(ConversionError::unsupported("tag " + std::to_string(v.tag)));
    case Value::Kind::Array: {
      // depth is the number of containers around this one, starting at 0. So 256 nested arrays
      // pass and the 257th fails, while a scalar inside the 256th is still fine.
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
        // JSON keys are strings; turning 1 into "1" could collide with a real "1" key, so other
        // kinds are refused and the key's diagnostic goes into the error.
        if (!e.key.is_text()) return fail(ConversionError::non_text_key(diagnostic(e.key)));
        auto j = to_json(e.value, depth + 1);
        if (!j) return j;
        o[e.key.text] = std::move(*j);  // a repeated key keeps the later value
      }
      // Tested after the loop because repeated keys have collapsed by then: "__buf": 1 followed by
      // "__buf": "00" leaves one text member. Written out, such a map would come back as bytes, or
      // as a hex error. A non-text value or a second key makes it an ordinary object again.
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
    // Signed and unsigned JSON integers both end up in Int, so 5 gives the same value whichever
    // way the JSON object stores it.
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
      // This comes before the depth check on purpose: the "__buf" object stands for a byte string,
      // a leaf that to_json also writes at any depth it reaches. Once the shape matches, bad hex
      // is an error and never falls back to an ordinary map.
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
      // nlohmann::json keeps its objects sorted by key, so the map comes out in key order and not
      // in the order of the source text. JsonReader sorts to match this.
      for (auto it = j.begin(); it != j.end(); ++it) {
        auto v = from_json(it.value(), depth + 1);
        if (!v) return v;
        m.map.push_back({text_value(it.key()), std::move(*v)});
      }
      return m;
    }
    // JSON text cannot produce this type; it occurs in Json objects built in code or read from a
    // binary format.
    case Json::value_t::binary:
      return bytes_value(Bytes(j.get_binary().begin(), j.get_binary().end()));
    case Json::value_t::discarded: break;
  }
  return fail(ConversionError::unsupported("json value"));
}

// Refuses what to_json accepts but changes: integers beyond 64 bits, non-finite floats and
// repeated keys. It says nothing about tags, non-text keys or depth, so it complements a
// successful value_to_json and does not replace it. The first problem found ends the walk.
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
      // The set holds views into the keys of v, which stays unchanged for the whole loop, so no
      // key is copied.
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

// One pass from JSON text to Value, without an intermediate document. It
// accepts and refuses exactly the texts Json::parse does over an iterator
// range (a NUL byte ends the input, a leading UTF-8 BOM is skipped), and builds
// what from_json builds from the parsed document: objects sorted by key with
// the last of a repeated key, and the same errors for bad "__buf" hex and
// nesting. Conversion errors wait for the end of the text, since a syntax
// error anywhere takes precedence, and an object's come from its members in
// key order, as from_json meets them.
class JsonReader {
 public:
  // Only pointers into text are kept, so the characters must stay alive until read() is done; the
  // values it returns own their strings.
  explicit JsonReader(std::string_view text) : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {
    if (const void* nul = std::memchr(begin_, 0, text.size())) end_ = static_cast<const char*>(nul);
  }

  platform::Result<Value, ConversionError> read() {
    // A first byte of EF commits the text to a byte order mark, since no JSON value starts with
    // it. Once skipped, its three bytes still count in the columns reported for the first line.
    if (p_ != end_ && uint8_t(*p_) == 0xEF) {
      if (end_ - p_ < 3 || uint8_t(p_[1]) != 0xBB || uint8_t(p_[2]) != 0xBF)
        return fail(ConversionError::json(message("invalid BOM; must be 0xEF 0xBB 0xBF if given")));
      p_ += 3;
    }
    Value v;
    std::optional<ConversionError> err;
    if (!read_value(v, 0, err)) return fail(syntax_error());
    skip_ws();
    // syntax() records the message and returns false, so the condition holds whenever text is left
    // over.
    if (p_ != end_ && !syntax("unexpected character; expected end of input")) return fail(syntax_error());
    // Looked at last, so a text such as {"__buf":"0"} x reports the stray x and not the odd hex
    // length.
    if (err) return fail(std::move(*err));
    return v;
  }

 private:
  // begin_ stays put and serves only to work out positions. p_ is the next unread character and
  // never passes end_, which is one past the last.
  const char* begin_;
  const char* p_;
  const char* end_;
  std::string error_;    // the first syntax error
  std::string scratch_;  // strings read only to check them

  // Returns false so that callers can report and leave in one statement. The position is taken
  // from p_ at the time of the call, so p_ should still be at the offending character.
  bool syntax(const char* what) {
    error_ = message(what);
    return false;
  }

  std::string message(const std::string& what) const {
    size_t line = 1, column = 1;
    for (const char* q = begin_; q < p_ && q < end_; q++) {
      if (*q == '\n') {
        line++;
        column = 1;
      } else {
        column++;
      }
    }
    return "parse error at line " + std::to_string(line) + ", column " + std::to_string(column) + ": " + what;
  }

  ConversionError syntax_error() { return ConversionError::json(error_); }

  // These four are the only blanks JSON allows; isspace would let through others, such as a
  // vertical tab.
  void skip_ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // Tests for the end first, so callers can ask for a character without a bounds check of their
  // own.
  bool at(char c) const { return p_ != end_ && *p_ == c; }

  // Reads the value at p_ into out. False on a syntax error; a conversion
  // error goes to err (first one only) and leaves out unspecified.
  bool read_value(Value& out, size_t depth, std::optional<ConversionError>& err) {
    skip_ws();
    if (p_ == end_) return syntax("unexpected end of input; expected a value");
    switch (*p_) {
      case '[':
        // An array can never be the "__buf" form, so past the limit it is only checked for syntax,
        // without recursion. An object may still stand for bytes and therefore takes its own
        // route.
        if (depth >= MAX_JSON_DEPTH) {
          if (!skip_value()) return false;
          if (!err) err = too_deep();
          return true;
        }
        return read_array(out, depth, err);
      case '{':
        if (depth >= MAX_JSON_DEPTH) return deep_object(out, err);
        return read_object(out, depth, err);
      default: return scalar(out);
    }
  }

  bool read_array(Value& out, size_t depth, std::optional<ConversionError>& err) {
    ++p_;  // '['
    out.kind = Value::Kind::Array;
    skip_ws();
    if (at(']')) {
      ++p_;
      return true;
    }
    for (;;) {
      // The element is read in place, so out must start as a fresh Value or old elements would
      // remain in front. After a comma a value is required: "[1,]" fails on the bracket as an
      // invalid literal.
      out.array.emplace_back();
      // A conversion error in an element does not stop the loop. The remaining elements are read
      // all the same, because a syntax error further on has to win.
      if (!read_value(out.array.back(), depth + 1, err)) return false;
      skip_ws();
      if (at(',')) {
        ++p_;
        continue;
      }
      if (at(']')) {
        ++p_;
        return true;
      }
      return syntax("unexpected character; expected ',' or ']'");
    }
  }

  // After '{' or ',': the member's key and its ':'.
  bool member_key(std::string& key) {
    skip_ws();
    if (!at('"')) return syntax("expected a string as object key");
    // text() clears key before filling it, so a caller may pass the same buffer for each member.
    if (!text(key)) return false;
    skip_ws();
    if (!at(':')) return syntax("expected ':' after object key");
    ++p_;
    return true;
  }

  // Ends a member: true with `more` set after ',', cleared after '}'.
  bool member_end(bool& more) {
    skip_ws();
    if (at(',')) {
      ++p_;
      more = true;
      return true;
    }
    if (at('}')) {
      ++p_;
      more = false;
      return true;
    }
    return syntax("unexpected character; expected ',' or '}'");
  }

  // Collects the members in text order, puts them into key order if needed, and only then decides
  // what the object is: bytes, an error or a map. Deciding earlier would give wrong results,
  // because a later repeated key can replace the member the decision was based on.
  bool read_object(Value& out, size_t depth, std::optional<ConversionError>& err) {
    ++p_;  // '{'
    skip_ws();
    Map members;
    std::vector<std::pair<size_t, ConversionError>> member_errors;  // by member index
    bool sorted = true;  // strictly ascending keys, so nothing to sort or drop
    if (at('}')) {
      ++p_;
    } else {
      // Starting with more set demands a member after '{', and the same path demands one after
      // each comma, so {"a":1,} is refused for lacking a key.
      for (bool more = true; more;) {
        members.emplace_back();
        MapEntry& m = members.back();
        m.key.kind = Value::Kind::Text;
        if (!member_key(m.key.text)) return false;
        // Each member gets its own error slot, so an error disappears together with a member that
        // is later replaced: {"a":{"__buf":"0"},"a":1} reads as a map with a = 1.
        std::optional<ConversionError> e;
        if (!read_value(m.value, depth + 1, e)) return false;
        if (e) member_errors.emplace_back(members.size() - 1, std::move(*e));
        // Comparing neighbours is enough to prove the whole list ascending. Equal keys also clear
        // the flag, which sends repeated keys to the step that drops them.
        if (members.size() > 1 && !(members[members.size() - 2].key.text < m.key.text)) sorted = false;
        if (!member_end(more)) return false;
      }
    }
    // Has to run before the size test below: two "__buf" members are one after this step, and if
    // the last is text the object is a byte string.
    if (!sorted) keep_last_in_key_order(members, member_errors);
    if (members.size() == 1 && members[0].key.text == "__buf" && members[0].value.is_text()) {
      auto b = from_hex(members[0].value.text);
      if (!b) {
        if (!err) err = ConversionError::invalid_buf_hex(b.error());
      } else {
        out = bytes_value(std::move(*b));
      }
      return true;
    }
    // After the sort the front error is that of the smallest key. If "b" and "a" both fail, the
    // one of "a" is reported even when "b" came first in the text.
    if (!member_errors.empty()) {
      if (!err) err = std::move(member_errors.front().second);
      return true;
    }
    out.kind = Value::Kind::Map;
    out.map = std::move(members);
    return true;
  }

  // Orders members by key, keeping the last of each repeated key; the errors
  // follow their members and come out in the new order.
  static void keep_last_in_key_order(Map& members, std::vector<std::pair<size_t, ConversionError>>& errors) {
    // Indices are sorted instead of the members, because the errors refer to members by their
    // original index.
    std::vector<size_t> order(members.size());
    for (size_t i = 0; i < order.size(); i++) order[i] = i;
    // Stability matters: equal keys stay in text order, so the last one of a run is the one
    // written last.
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return members[a].key.text < members[b].key.text; });
    std::vector<size_t> kept;
    for (size_t i = 0; i < order.size(); i++) {
      // Drops a member when the next one has the same key. Keys b, a, b give the order 1, 0, 2;
      // index 0 is followed by another b and goes, so 1 and 2 are kept.
      if (i + 1 < order.size() && members[order[i]].key.text == members[order[i + 1]].key.text) continue;
      kept.push_back(order[i]);
    }
    Map out;
    out.reserve(kept.size());
    std::vector<std::pair<size_t, ConversionError>> out_errors;
    for (size_t i : kept) {
      // out.size() is read before the member is appended, so it is the member's new index. Errors
      // of dropped members match no kept index and are left behind.
      for (auto& e : errors)
        if (e.first == i) out_errors.emplace_back(out.size(), std::move(e.second));
      out.push_back(std::move(members[i]));
    }
    members = std::move(out);
    errors = std::move(out_errors);
  }

  // An object past the depth limit: only the "__buf" form can still be read,
  // so members that are not strings are checked and passed over.
  bool deep_object(Value& out, std::optional<ConversionError>& err) {
    ++p_;  // '{'
    skip_ws();
    // Stays false for {}, which therefore ends as too deep, just as from_json treats an empty
    // object at the limit.
    bool only_buf = false;  // every key is "__buf", so one member remains
    bool buf_is_text = false;
    std::string buf, key;
    if (at('}')) {
      ++p_;
    } else {
      only_buf = true;
      for (bool more = true; more;) {
        if (!member_key(key)) return false;
        const bool is_buf = key == "__buf";
        only_buf = only_buf && is_buf;
        skip_ws();
        if (at('"')) {
          // A repeated "__buf" overwrites buf, and the flag follows the latest value. So "00"
          // followed by 1 is no longer the bytes form and counts as too deep.
          if (!text(is_buf ? buf : scratch_)) return false;
          if (is_buf) buf_is_text = true;
        } else {
          if (!skip_value()) return false;
          if (is_buf) buf_is_text = false;
        }
        if (!member_end(more)) return false;
      }
    }
    if (only_buf && buf_is_text) {
      auto b = from_hex(buf);
      if (!b) {
        if (!err) err = ConversionError::invalid_buf_hex(b.error());
      } else {
        out = bytes_value(std::move(*b));
      }
    } else if (!err) {
      // Set only after the closing brace has been read, so a syntax error inside the object has
      // already been reported instead.
      err = too_deep();
    }
    return true;
  }

  // Checks one value of any depth without building it; the open containers
  // are kept on a stack, not in recursion.
  bool skip_value() {
    std::vector<char> open;  // '[' or '{' per open container
    // Scalars run through the same scalar() as elsewhere, so bad escapes or an overflowing number
    // are syntax errors at any depth; the value itself is thrown away.
    Value ignored;
    for (;;) {
      skip_ws();
      if (p_ == end_) return syntax("unexpected end of input; expected a value");
      bool closed = false;
      if (*p_ == '[') {
        ++p_;
        open.push_back('[');
        skip_ws();
        if (at(']')) {
          ++p_;
          open.pop_back();
          closed = true;
        }
      } else if (*p_ == '{') {
        ++p_;
        open.push_back('{');
        skip_ws();
        if (at('}')) {
          ++p_;
          open.pop_back();
          // When the object is not empty, its first key is read right here, which leaves p_ before
          // the value that the next round of the outer loop expects.
          closed = true;
        } else if (!member_key(scratch_)) {
          return false;
        }
      } else {
        if (!scalar(ignored)) return false;
        closed = true;
      }
      if (!closed) continue;
      // After a complete value: close containers until one takes another.
      for (;;) {
        // An empty stack means the value just completed is the one the call started with. In
        // [{"a":1}] the 1 completes, '}' and ']' each pop one entry, and then the stack is empty.
        if (open.empty()) return true;
        skip_ws();
        const char close = open.back() == '[' ? ']' : '}';
        if (at(',')) {
          ++p_;
          // In an object the comma must be followed by a key, while in an array the next value
          // comes directly.
          if (open.back() == '{' && !member_key(scratch_)) return false;
          break;
        }
        if (at(close)) {
          ++p_;
          open.pop_back();
          // Closing a container completes a value one level up, so the same question is asked
          // again for its parent.
          continue;
        }
        return syntax(close == ']' ? "unexpected character; expected ',' or ']'"
                                   : "unexpected character; expected ',' or '}'");
      }
    }
  }

  bool literal(const char* word, size_t n) {
    // The length is tested first so that memcmp stays inside the input. What follows the word is
    // left to the caller: "truex" passes here and fails at the x.
    if (size_t(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return syntax("invalid literal");
    p_ += n;
    return true;
  }

  // Needs p_ to be before the end, which its callers check. kind is set before the characters are
  // verified, so after a false return out holds nothing usable.
  bool scalar(Value& out) {
    switch (*p_) {
      case '"':
        out.kind = Value::Kind::Text;
        return text(out.text);
      case 't':
        out.kind = Value::Kind::Bool;
        out.boolean = true;
        return literal("true", 4);
      case 'f':
        out.kind = Value::Kind::Bool;
        out.boolean = false;
        return literal("false", 5);
      case 'n':
        out.kind = Value::Kind::Null;
        return literal("null", 4);
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9': return number(out);
      default: return syntax("invalid literal");
    }
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // Integers that fit 64 bits (unsigned, or signed when negative) stay
  // integers; everything else is a double, and one past a double's range is
  // an error.
  bool number(Value& out) {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    // JSON allows no leading zeros, so a 0 ends the integer part. In "01" the number is 0, and the
    // caller then refuses the 1 as an unexpected character.
    if (at('0')) {
      ++p_;
    } else if (p_ != end_ && digit(*p_)) {
      while (p_ != end_ && digit(*p_)) ++p_;
    } else {
      return syntax("invalid number; expected digit after '-'");
    }
    const char* int_end = p_;
    bool is_integer = true;
    if (at('.')) {
      ++p_;
      if (p_ == end_ || !digit(*p_)) return syntax("invalid number; expected digit after '.'");
      while (p_ != end_ && digit(*p_)) ++p_;
      // A fraction or exponent makes the number a float even when its value is whole, so 1.0 and
      // 1e2 do not become integers.
      is_integer = false;
    }
    if (at('e') || at('E')) {
      ++p_;
      if (at('+') || at('-')) ++p_;
      if (p_ == end_ || !digit(*p_)) return syntax("invalid number; expected digit after exponent");
      while (p_ != end_ && digit(*p_)) ++p_;
      is_integer = false;
    }
    if (is_integer) {
      uint64_t magnitude = 0;
      bool fits = true;
      // negative adds 0 or 1 to the pointer, which steps over the sign.
      for (const char* q = start + negative; q < int_end; q++) {
        const uint64_t d = uint64_t(*q - '0');
        // Tests before multiplying, since the product could wrap. At magnitude 1844674407370955161
        // a digit 5 still fits and gives UINT64_MAX; with a 6 the bound drops to
        // 1844674407370955160 and the number goes on as a double.
        if (magnitude > (UINT64_MAX - d) / 10) {
          fits = false;
          break;
        }
        magnitude = magnitude * 10 + d;
      }
      if (fits && !negative) {
        out.kind = Value::Kind::Integer;
        out.integer = Int(magnitude);
        return true;
      }
      // Only negative numbers reach this with fits still set. The bound is 2^63, one more than
      // INT64_MAX, so that -9223372036854775808 remains an integer; one further becomes a double.
      if (fits && magnitude <= uint64_t(INT64_MAX) + 1) {
        out.kind = Value::Kind::Integer;
        out.integer = -Int(magnitude);
        return true;
      }
    }
    double d = 0;
    auto [end, ec] = std::from_chars(start, p_, d);
    // from_chars gives this one code for both too large and too small and leaves d untouched, so
    // strtod has to tell them apart: 1e400 becomes infinity and is refused below, 1e-400 becomes 0
    // and is accepted.
    if (ec == std::errc::result_out_of_range) {
      d = c_locale_strtod(std::string(start, p_));
    } else if (ec != std::errc() || end != p_) {
      return syntax("invalid number");
    }
    if (!std::isfinite(d)) {
      // Written to error_ directly, so this message carries the number's text and no line or
      // column.
      error_ = "number overflow parsing '" + std::string(start, p_) + "'";
      return false;
    }
    out.kind = Value::Kind::Float;
    out.number = d;
    return true;
  }

  // What strtod makes of a number past a double's range (infinity, or the
  // nearest subnormal or zero), whatever the process locale.
  static double c_locale_strtod(const std::string& token) {
    // Created once, on first use, and kept for the life of the process. The explicit locale is
    // needed because plain strtod may expect a comma as the decimal separator.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t(0));
    return strtod_l(token.c_str(), nullptr, c_locale);
  }

  // Reads four characters without checking for the end, so callers must make sure that many are
  // left.
  static int hex4(const char* q) {
    int v = 0;
    for (int i = 0; i < 4; i++) {
      const int h = hex_digit(q[i]);
      if (h < 0) return -1;
      v = v << 4 | h;
    }
    return v;
  }

  // After "\u": four hex digits, and for a high surrogate the "\u" low
  // surrogate that must follow it.
  bool unicode_escape(std::string& out) {
    if (end_ - p_ < 4) return syntax("invalid string: '\\u' must be followed by 4 hex digits");
    int cp = hex4(p_);
    if (cp < 0) return syntax("invalid string: '\\u' must be followed by 4 hex digits");
    p_ += 4;
    // A high surrogate is half of a character and cannot be stored alone as UTF-8, so its partner
    // must follow at once.
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u')
        return syntax("invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF");
      p_ += 2;
      const int low = end_ - p_ < 4 ? -1 : hex4(p_);
      if (low < 0) return syntax("invalid string: '\\u' must be followed by 4 hex digits");
      if (low < 0xDC00 || low > 0xDFFF)
        return syntax("invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF");
      p_ += 4;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return syntax("invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF");
    }
    if (cp < 0x80) {
      out.push_back(char(cp));
    } else if (cp < 0x800) {
      out.push_back(char(0xC0 | cp >> 6));
      out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(char(0xE0 | cp >> 12));
      out.push_back(char(0x80 | (cp >> 6 & 0x3F)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(char(0xF0 | cp >> 18));
      out.push_back(char(0x80 | (cp >> 12 & 0x3F)));
      out.push_back(char(0x80 | (cp >> 6 & 0x3F)));
      out.push_back(char(0x80 | (cp & 0x3F)));
    }
    return true;
  }

  bool text(std::string& out) {
    ++p_;  // '"'
    out.clear();
    for (;;) {
      // Plain ASCII is gathered as a run and appended in one go; the inner loop stops at whatever
      // needs a decision: a quote, a backslash, a control character or a byte outside ASCII.
      const char* run = p_;
      while (p_ != end_) {
        const uint8_t c = uint8_t(*p_);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++p_;
      }
      out.append(run, p_);
      if (p_ == end_) return syntax("invalid string: missing closing quote");
      const uint8_t c = uint8_t(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return syntax("invalid string: control character must be escaped");
      if (c >= 0x80) {
        // A length of 0 marks an ill-formed sequence. Checking here keeps malformed UTF-8 out of
        // the values read from text.
        const size_t n = platform::utf8_sequence(reinterpret_cast<const uint8_t*>(p_), size_t(end_ - p_));
        if (n == 0) return syntax("invalid string: ill-formed UTF-8 byte");
        out.append(p_, n);
        p_ += n;
        continue;
      }
      ++p_;  // '\\'
      if (p_ == end_) return syntax("invalid string: missing closing quote");
      // Steps past the escape letter before looking at it, so unicode_escape starts at the first
      // hex digit, and a forbidden letter is reported one column after itself.
      const char e = *p_++;
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u':
          if (!unicode_escape(out)) return false;
          break;
        default: return syntax("invalid string: forbidden character after backslash");
      }
    }
  }
};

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
    // dump() writes compact text with sorted keys and throws on a string that is not valid UTF-8,
    // so a text value can fail here although value_to_json accepted it.
    return j->dump();
  } catch (const std::exception& e) {
    return fail(ConversionError::json(e.what()));
  }
}

// The reader reports bad input through its result; the catch is for exceptions from the standard
// library, such as a failed allocation.
platform::Result<Value, ConversionError> json_text_to_value(std::string_view text) {
  try {
    return JsonReader(text).read();
  } catch (const std::exception& e) {
    return fail(ConversionError::json(e.what()));
  }
}

platform::Result<void, ConversionError> check_exact_json_form(const Value& v) { return check_exact(v); }

std::string to_hex(std::span<const uint8_t> bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  // Two lower-case digits per byte, high half first, so 0xa5 gives "a5" and empty input gives an
  // empty string.
  for (size_t i = 0; i < bytes.size(); i++) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 15];
  }
  return out;
}

platform::Result<Bytes, std::string> from_hex(std::string_view hex) {
  // Rejecting odd lengths first is what makes reading hex[i + 1] in the loop stay in bounds. An
  // empty string passes and gives empty bytes.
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
  // Sixty-four digits give exactly 32 bytes, so the copy below fills the hash and cannot run past
  // it. Upper-case digits are accepted, and the reason for a failure is not passed on.
  if (hex.size() != 64) return std::nullopt;
  auto b = from_hex(hex);
  if (!b) return std::nullopt;
  Hash32 h{};
  std::copy(b->begin(), b->end(), h.begin());
  return h;
}

}  // namespace ds
