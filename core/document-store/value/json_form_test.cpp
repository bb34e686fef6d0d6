/*
 * Checks the JSON text form of a Value in both directions, plus the hex helpers. Small builders
 * make deeply nested values and texts, and tables of cases then go through value_to_json_text and
 * json_text_to_value, with exact text, values or error displays as the expected result. The
 * largest table also puts each text through reading_difference, so a row there fixes both that the
 * two readings agree and whether the text is accepted. The tests share no state and can run in any
 * order.
 */
#include "document-store/json_form.h"

#include <gtest/gtest.h>

#include "document-store/value/json_form_reference.h"

#include <cmath>
#include <limits>

namespace ds {
namespace {

// The key is always Text, so a case that needs another key kind has to spell out its MapEntry by
// hand, as the "int key" row does.
MapEntry kv(std::string k, Value v) { return {text_value(std::move(k)), std::move(v)}; }

// Turns a failure into text instead of reading an empty result, so a comparison with the expected
// JSON fails and shows the error in its message.
std::string json_text(const Value& v) {
  auto r = value_to_json_text(v);
  return r ? *r : "error: " + r.error().display();
}

// A map holding a map ... `levels` containers deep in all.
Value nested_maps(size_t levels) {
  // The innermost empty map is already level one, which is why the loop starts at 1: with 3 levels
  // it wraps twice and gives {"k":{"k":{}}}.
  Value v = map_value();
  for (size_t i = 1; i < levels; i++) v = map_value({kv("k", std::move(v))});
  return v;
}

// Counts as nested_maps does: 1 level is [] and 3 levels are [[[]]], so 256 and 257 fall exactly
// on the two sides of the nesting limit.
Value nested_arrays_value(size_t levels) {
  Value v = array_value();
  for (size_t i = 1; i < levels; i++) v = array_value({std::move(v)});
  return v;
}

// Integers are written digit for digit from the i64 minimum up to the u64 maximum; one step
// outside, they take the form of a double and lose digits, as 2^64 does in 1.8446744073709552e+19.
// Floats keep a ".0" so that they do not turn into integers when read back, while NaN and the
// infinities become null. Members are sorted by key whatever order the map had.
TEST(JsonFormTest, WritesValues) {
  // The cases compare text and not values, which also lets NaN be covered: under Value's
  // operator== it is unequal even to itself.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    Value v;
    const char* json;
  };
  const Case cases[] = {
      {"sorted keys, buf, float, nan",
       map_value({kv("b", float_value(1.0)), kv("a", bytes_value(Bytes{0x00, 0xab})),
                  kv("c", array_value({float_value(nan)}))}),
       R"({"a":{"__buf":"00ab"},"b":1.0,"c":[null]})"},
      {"empty bytes", bytes_value(Bytes{}), R"({"__buf":""})"},
      {"infinities", array_value({float_value(INFINITY), float_value(-INFINITY)}), "[null,null]"},
      {"u64 max", int_value(Int(UINT64_MAX)), "18446744073709551615"},
      {"2^64 as double", int_value(Int(UINT64_MAX) + 1), "1.8446744073709552e+19"},
      {"i64 min", int_value(Int(INT64_MIN)), "-9223372036854775808"},
      {"below i64 min", int_value(Int(INT64_MIN) - 1), "-9.223372036854776e+18"},
      {"duplicate key keeps later", map_value({kv("k", int_value(1)), kv("k", int_value(2))}), R"({"k":2})"},
      {"text escaping", text_value("a\"\n"), R"("a\"\n")"},
      {"scalars", array_value({bool_value(true), null_value(), int_value(-3)}), "[true,null,-3]"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_text(c.v), c.json) << c.name;
}

// The writer must fail here rather than emit JSON that means something else. A map whose only key
// is "__buf" with a text value would be read as bytes, or refused if the text is bad hex. The
// repeated key counts too: its two entries would collapse into one member holding the later value,
// "00".
TEST(JsonFormTest, RefusesWhatJsonCannotHold) {
  struct Case {
    const char* name;
    Value v;
    // Only the start of the display is compared, so the invalid UTF-8 row fixes no more than the
    // "json: " in front.
    const char* text;
  };
  const Case cases[] = {
      {"int key", map_value({{int_value(1), int_value(1)}}),
       "non-text map key encountered (path: Integer(Integer(1)))"},
      {"tag", array_value({tag_value(1, int_value(0))}), "unsupported value: tag 1"},
      {"invalid utf-8 text", text_value("\xff"), "json: "},
      // These would be stored and then read back as something else, or not
      // at all.
      {"map shaped like bytes", map_value({kv("v", map_value({kv("__buf", text_value("zz"))}))}),
       "unsupported value: a map whose only key is \"__buf\""},
      {"map shaped like valid bytes", map_value({kv("__buf", text_value("00ab"))}),
       "unsupported value: a map whose only key is \"__buf\""},
      {"repeated __buf key", map_value({kv("__buf", int_value(1)), kv("__buf", text_value("00"))}),
       "unsupported value: a map whose only key is \"__buf\""},
      {"maps nested past the reader", nested_maps(257), "json: nesting exceeds 256 levels"},
      {"arrays nested past the reader", nested_arrays_value(257), "json: nesting exceeds 256 levels"},
  };
  for (const auto& c : cases) {
    auto r = value_to_json_text(c.v);
    ASSERT_FALSE(r.ok()) << c.name;
    // rfind with position 0 can match only at the very start, so this is a prefix test: it gives 0
    // on a match and npos otherwise.
    EXPECT_EQ(r.error().display().rfind(c.text, 0), 0u) << c.name << ": " << r.error().display();
  }
}

// These are the near misses of the refusals above: "__buf" with a number, "__buf" beside another
// key, and nesting of exactly 256. Keys are listed in sorted order because the reader returns them
// sorted and map equality depends on entry order.
TEST(JsonFormTest, EveryWrittenFormReadsBackTheSameValue) {
  const Value cases[] = {
      map_value({kv("__buf", int_value(7))}),
      map_value({kv("__buf", text_value("00")), kv("x", int_value(1))}),
      map_value({kv("v", bytes_value(Bytes{0xde, 0xad}))}),
      nested_maps(256),
      nested_arrays_value(256),
  };
  for (const Value& v : cases) {
    auto text = value_to_json_text(v);
    // ASSERT rather than EXPECT, since the next statement reads *text. The diagnostic is cut to 80
    // characters because that of a 256-level value is very long.
    ASSERT_TRUE(text.ok()) << diagnostic(v).substr(0, 80) << ": " << text.error().display();
    auto back = json_text_to_value(*text);
    ASSERT_TRUE(back.ok()) << *text << ": " << back.error().display();
    EXPECT_EQ(*back, v) << *text;
  }
}

// How a number is spelled decides its kind: 1.0 is a Float and 1 an Integer, while
// 18446744073709551616, one past the u64 maximum, becomes a Float. An object turns into bytes only
// when "__buf" is its sole key and holds a string; otherwise it stays a map.
TEST(JsonFormTest, ReadsJson) {
  struct Case {
    const char* name;
    const char* json;
    Value want;
  };
  const Case cases[] = {
      {"buf", R"({"__buf":"00abff"})", bytes_value(Bytes{0x00, 0xab, 0xff})},
      {"buf upper case", R"({"__buf":"00ABff"})", bytes_value(Bytes{0x00, 0xab, 0xff})},
      {"empty buf", R"({"__buf":""})", bytes_value(Bytes{})},
      {"buf with sibling is a map", R"({"x":1,"__buf":"00"})",
       map_value({kv("__buf", text_value("00")), kv("x", int_value(1))})},
      {"buf not a string is a map", R"({"__buf":7})", map_value({kv("__buf", int_value(7))})},
      {"keys come back sorted", R"({"b":1,"a":2})", map_value({kv("a", int_value(2)), kv("b", int_value(1))})},
      {"float stays float", "[1.0,1,-1,18446744073709551615,18446744073709551616]",
       array_value({float_value(1.0), int_value(1), int_value(-1), int_value(Int(UINT64_MAX)),
                    float_value(18446744073709551616.0)})},
      {"null", "null", null_value()},
  };
  for (const auto& c : cases) {
    auto r = json_text_to_value(c.json);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().display();
    EXPECT_EQ(*r, c.want) << c.name;
  }
}

TEST(JsonFormTest, ReadErrors) {
  struct Case {
    const char* name;
    std::string json;
    const char* text;  // prefix of the display
  };
  // 300 opening brackets with 300 closing ones are well-formed JSON, so depth is the sole reason
  // to refuse this text.
  std::string deep(300, '[');
  deep += std::string(300, ']');
  const Case cases[] = {
      {"odd hex", R"({"__buf":"abc"})", "invalid __buf hex: odd length: 3"},
      {"bad hex char", R"({"__buf":"zz"})", "invalid __buf hex: invalid char 'z'"},
      {"bad second char", R"({"__buf":"0g"})", "invalid __buf hex: invalid char 'g'"},
      {"nested bad hex", R"({"a":[{"__buf":"1"}]})", "invalid __buf hex: odd length: 1"},
      {"too deep", deep, "json: nesting exceeds 256 levels"},
  };
  for (const auto& c : cases) {
    auto r = json_text_to_value(c.json);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().display(), c.text) << c.name;
  }
  auto brace = json_text_to_value("{");
  ASSERT_FALSE(brace.ok());
  EXPECT_EQ(brace.error().kind, ConversionError::Kind::Json);
  // The column number and the remaining wording are left open, so the test asks only that the
  // error says where parsing stopped.
  EXPECT_NE(brace.error().display().find("line 1, column"), std::string::npos) << brace.error().display();
  EXPECT_EQ(brace.error().display().rfind("json: ", 0), 0u);
  // A number past a double's range is refused, and the text says why.
  auto huge = json_text_to_value(R"({"n":1e400})");
  ASSERT_FALSE(huge.ok());
  EXPECT_NE(huge.error().display().find("number overflow"), std::string::npos) << huge.error().display();
}

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i++) out += s;
  return out;
}

// `inner` inside `levels` arrays.
std::string in_arrays(size_t levels, std::string_view inner) {
  // With an empty `inner` the innermost array is simply empty, so in_arrays(256, "") is 256
  // containers deep, while in_arrays(256, "{}") is 257.
  return repeat("[", levels) + std::string(inner) + repeat("]", levels);
}

// `inner` inside `levels` objects, each its only member "k".
std::string in_objects(size_t levels, std::string_view inner) {
  // An object member needs a value, so `inner` must not be empty if the text is to be well formed:
  // in_objects(2, "1") gives {"k":{"k":1}}.
  return repeat(R"({"k":)", levels) + std::string(inner) + repeat("}", levels);
}

// The one-pass reader against a parsed document on texts at the edges of the
// grammar, of numbers, strings and UTF-8, and of how the conversion orders its
// errors. `ok` is what both must do with the text.
TEST(JsonFormTest, ReadsEveryTextAsTheParsedDocumentDoes) {
  using namespace std::string_literals;
  // `json` is a std::string because some texts hold NUL bytes. With the s suffix a literal keeps
  // what follows the NUL; a plain char pointer would end there, and the row would test a shorter
  // text.
  struct Case {
    std::string json;
    bool ok;
  };
  // Well-formed but too deep, so it causes a conversion error and no syntax error. Rows use it to
  // see which of two errors wins, and whether a value replaced by a later duplicate key is still
  // converted: {"a":deep,"a":1} must be accepted.
  const std::string deep = in_arrays(300, "");
  // Many rows come in pairs around a limit. 1.7976931348623157e308 is the largest double, and with
  // 159 as its last digits it rounds past the range. Bytes ed 9f bf are the last character before
  // the surrogates and ed a0 80 the first surrogate, which UTF-8 forbids. Likewise c0 80 is an
  // overlong form, and f4 90 80 80 lies past U+10FFFF. When adding a row, add its neighbour as
  // well.
  const Case cases[] = {
      // Input framing: a leading BOM is skipped, a NUL byte ends the input.
      {"", false},
      {" \n\t\r", false},
      {"\xEF\xBB\xBF{}", true},
      {"\xEF\xBB{}", false},
      {"\xEF\xBB\xBF", false},
      {" \xEF\xBB\xBF{}", false},
      {"{}\xEF\xBB\xBF", false},
      {"1\0garbage"s, true},
      {"[1]  \0]"s, true},
      {"\0"s, false},
      {"[1\0]"s, false},
      {"\"a\0\""s, false},
      {"\xEF\0"s, false},
      {"1 2", false},
      {"[1]]", false},
      {"{\"a\":1}}", false},
      // Numbers.
      {"-0", true},
      {"-0.0", true},
      {"0", true},
      {"01", false},
      {"-01", false},
      {"-", false},
      {"1.", false},
      {".5", false},
      {"+1", false},
      {"1e", false},
      {"1e+", false},
      {"1E+2", true},
      {"1e05", true},
      {"0.1e-2", true},
      {"1e400", false},
      {"-1e400", false},
      {"[1, 1e400]", false},
      {"1.7976931348623157e308", true},
      {"1.7976931348623159e308", false},
      {"1e-400", true},
      {"-1e-400", true},
      {"4.9e-324", true},
      {"2.4703282292062328e-324", true},
      {"2.2250738585072011e-308", true},
      {"123456789012345678901234567890", true},
      {"0.30000000000000004", true},
      {"18446744073709551615", true},
      {"18446744073709551616", true},
      {"-9223372036854775808", true},
      {"-9223372036854775809", true},
      {"-18446744073709551615", true},
      {"0x10", false},
      {"NaN", false},
      {"Infinity", false},
      // Literals.
      {"[true,false,null]", true},
      {"tru", false},
      {"truex", false},
      {"nul", false},
      {"True", false},
      // Strings: escapes, surrogates, control characters, UTF-8.
      {R"("\"\\\/\b\f\n\r\t")", true},
      {R"("\u0000")", true},
      {R"("\u00e9\u20AC")", true},
      {R"("\ud83d\ude00")", true},
      {R"("\ud83d")", false},
      {R"("\ude00")", false},
      {R"("\ud83d\u0041")", false},
      {R"("\ud83dx")", false},
      {R"("\ud83d\ud83d")", false},
      {R"("\u12")", false},
      {R"("\u12g4")", false},
      {R"("\x")", false},
      {"\"\\", false},
      {"\"abc", false},
      {"\"\x01\"", false},
      {"\"\x1f\"", false},
      {"\"\t\"", false},
      {"\"\x7f\"", true},
      {"\"\xc3\xa9\"", true},
      {"\"\xc3\"", false},
      {"\"\xc0\x80\"", false},
      {"\"\xc1\xbf\"", false},
      {"\"\xe0\x9f\x80\"", false},
      {"\"\xe0\xa0\x80\"", true},
      {"\"\xed\x9f\xbf\"", true},
      {"\"\xed\xa0\x80\"", false},
      {"\"\xef\xbf\xbf\"", true},
      {"\"\xf0\x8f\xbf\xbf\"", false},
      {"\"\xf0\x9f\x98\x80\"", true},
      {"\"\xf4\x8f\xbf\xbf\"", true},
      {"\"\xf4\x90\x80\x80\"", false},
      {"\"\xf5\x80\x80\x80\"", false},
      {"\"\xff\"", false},
      {"\"\x80\"", false},
      {"\"\xe2\x82\"", false},
      // Structure.
      {"  [ ] ", true},
      {"{ }", true},
      {"[1,]", false},
      {"[,1]", false},
      {"{\"a\":1,}", false},
      {"{\"a\" 1}", false},
      {"{\"a\":}", false},
      {"{1:2}", false},
      {"{'a':1}", false},
      {"[1 2]", false},
      {"[", false},
      {"{\"a\"", false},
      // Members: sorted bytewise by key, the last of a repeated key kept, and
      // only what is kept converted.
      {R"({"b":1,"a":2,"b":3})", true},
      {"{\"\xc3\xa9\":1,\"z\":2,\"A\":3,\"\":4}", true},
      {R"({"a\u0000b":1,"a":2})", true},
      {R"({"a":{"__buf":"zz"},"a":1})", true},
      {R"({"a":1,"a":{"__buf":"zz"}})", false},
      {R"({"a":)" + deep + R"(,"a":1})", true},
      {R"({"__buf":1,"__buf":"00ff"})", true},
      {R"({"__buf":"00","__buf":1})", true},
      {R"({"__buf":"zz","__buf":"00"})", true},
      {R"({"__buf":"00","__buf":"zz"})", false},
      {R"({"__buf":"00","x":1})", true},
      {R"({"__buf":"00","__buf":"11","x":1})", true},
      {R"({"__buf":"0"})", false},
      {R"({"__buf":null})", true},
      // The first error in key order wins, and a syntax error anywhere comes
      // before any conversion error.
      {R"({"b":{"__buf":"1"},"a":)" + deep + "}", false},
      {R"({"a":{"__buf":"1"},"b":)" + deep + "}", false},
      {R"({"b":)" + deep + R"(,"a":{"__buf":"1"}})", false},
      {R"([{"__buf":"1"},)" + deep + "]", false},
      {"[" + deep + R"(,{"__buf":"1"}])", false},
      {R"([{"__buf":"1"},])", false},
      {R"([{"__buf":"1"},1e400])", false},
      {deep + ",", false},
      // Depth: 256 levels are read; past them only the "__buf" form and
      // scalars, yet the text is still checked to its end.
      {in_arrays(256, ""), true},
      {in_arrays(257, ""), false},
      {in_arrays(256, "1"), true},
      {in_arrays(256, "{}"), false},
      {in_arrays(256, R"({"__buf":"00"})"), true},
      {in_arrays(256, R"({"__buf":"0"})"), false},
      {in_arrays(256, R"({"__buf":[1],"__buf":"ab"})"), true},
      {in_arrays(256, R"({"__buf":"ab","__buf":[1]})"), false},
      {in_arrays(256, R"({"__buf":"ab","x":"y"})"), false},
      {in_arrays(256, R"({"__buf":"ab","x":[1,]})"), false},
      {in_arrays(256, R"({"__buf":"ab","x":[1,{"y":[]}]})"), false},
      {in_objects(255, R"({"__buf":"ab"})"), true},
      {in_objects(256, R"({"__buf":"ab"})"), true},
      {in_objects(257, R"({"__buf":"ab"})"), false},
      {in_objects(300, "1"), false},
      {in_objects(300, "1") + "}", false},
      {in_arrays(100000, ""), false},
      {repeat("[", 100000), false},
      {repeat(R"({"a":[)", 50000) + repeat("]}", 50000), false},
      {repeat(R"({"a":[)", 50000) + repeat("]}", 49999) + "]]", false},
  };
  for (const auto& c : cases) {
    // Some texts run to hundreds of thousands of bytes, so a failure message shows only the first
    // 60.
    const std::string shown = c.json.substr(0, 60);
    EXPECT_EQ(json_reference::reading_difference(c.json), "") << shown;
    // Needed besides the comparison above, which would also pass if both readings were wrong in
    // the same way.
    EXPECT_EQ(json_text_to_value(c.json).ok(), c.ok) << shown;
  }
}

// 0.1 has no exact binary form, so it comes back equal only if enough digits are written. The keys
// are again in sorted order, as the comparison needs.
TEST(JsonFormTest, RoundTripKeepsBytesAndFloats) {
  Value v = map_value({kv("b", bytes_value(Bytes{0, 0xab, 0xff})), kv("f", float_value(0.1)),
                       kv("g", float_value(-2.5e-300)), kv("i", int_value(42)),
                       kv("n", map_value({kv("z", array_value({text_value("ü")}))}))});
  // Should writing fail, json_text gives a string starting with "error: ", which is not JSON, so
  // the assertion below catches that too.
  auto back = json_text_to_value(json_text(v));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, v);
}

TEST(HexTest, ToHexAndBack) {
  EXPECT_EQ(to_hex(Bytes{0x00, 0x0f, 0xf0, 0xff}), "000ff0ff");
  EXPECT_EQ(to_hex(Bytes{}), "");
  // Digits are accepted in either case, though to_hex writes lower case. The parentheses around
  // Bytes{...} are needed because the macro would otherwise split its arguments at the commas
  // inside the braces.
  EXPECT_EQ(*from_hex("000Ff0ff"), (Bytes{0x00, 0x0f, 0xf0, 0xff}));
  Hash32 h;
  h.fill(0xab);
  EXPECT_EQ(hash_from_hex(to_hex(h)), h);
  // Valid hex, but one byte is too short for a hash, so the result is empty and not padded.
  EXPECT_FALSE(hash_from_hex("ab").has_value());
}

}  // namespace
}  // namespace ds
