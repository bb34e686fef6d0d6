#include "document-store/json_form.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace ds {
namespace {

MapEntry kv(std::string k, Value v) { return {text_value(std::move(k)), std::move(v)}; }

std::string json_text(const Value& v) {
  auto r = value_to_json_text(v);
  return r ? *r : "error: " + r.error().display();
}

// A map holding a map ... `levels` containers deep in all.
Value nested_maps(size_t levels) {
  Value v = map_value();
  for (size_t i = 1; i < levels; i++) v = map_value({kv("k", std::move(v))});
  return v;
}

Value nested_arrays_value(size_t levels) {
  Value v = array_value();
  for (size_t i = 1; i < levels; i++) v = array_value({std::move(v)});
  return v;
}

TEST(JsonFormTest, WritesValues) {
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

TEST(JsonFormTest, RefusesWhatJsonCannotHold) {
  struct Case {
    const char* name;
    Value v;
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
    EXPECT_EQ(r.error().display().rfind(c.text, 0), 0u) << c.name << ": " << r.error().display();
  }
}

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
    ASSERT_TRUE(text.ok()) << diagnostic(v).substr(0, 80) << ": " << text.error().display();
    auto back = json_text_to_value(*text);
    ASSERT_TRUE(back.ok()) << *text << ": " << back.error().display();
    EXPECT_EQ(*back, v) << *text;
  }
}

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
  EXPECT_NE(brace.error().display().find("line 1, column"), std::string::npos) << brace.error().display();
  EXPECT_EQ(brace.error().display().rfind("json: ", 0), 0u);
  // A number past a double's range is refused, and the text says why.
  auto huge = json_text_to_value(R"({"n":1e400})");
  ASSERT_FALSE(huge.ok());
  EXPECT_NE(huge.error().display().find("number overflow"), std::string::npos) << huge.error().display();
}

TEST(JsonFormTest, RoundTripKeepsBytesAndFloats) {
  Value v = map_value({kv("b", bytes_value(Bytes{0, 0xab, 0xff})), kv("f", float_value(0.1)),
                       kv("g", float_value(-2.5e-300)), kv("i", int_value(42)),
                       kv("n", map_value({kv("z", array_value({text_value("ü")}))}))});
  auto back = json_text_to_value(json_text(v));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, v);
}

TEST(HexTest, ToHexAndBack) {
  EXPECT_EQ(to_hex(Bytes{0x00, 0x0f, 0xf0, 0xff}), "000ff0ff");
  EXPECT_EQ(to_hex(Bytes{}), "");
  EXPECT_EQ(*from_hex("000Ff0ff"), (Bytes{0x00, 0x0f, 0xf0, 0xff}));
  Hash32 h;
  h.fill(0xab);
  EXPECT_EQ(hash_from_hex(to_hex(h)), h);
  EXPECT_FALSE(hash_from_hex("ab").has_value());
}

}  // namespace
}  // namespace ds
