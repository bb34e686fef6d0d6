/*
 * Tests the validator from both ends: which schemas compile accepts, and which errors validate
 * returns for given instances. Most tests compile through compile_ok with the binary keywords
 * registered, then reduce the errors to "location keyword" strings with where_what, so that one
 * comparison covers content, order and count. Details and messages are checked separately where
 * they matter. The last test calls compile directly because it expects refusals.
 */
#include "document-store/schema/schema_validator.h"

#include <gtest/gtest.h>

namespace ds {
namespace {

using nlohmann::json;

// A schema that fails to compile is recorded as a non-fatal failure, and the test goes on with an
// empty validator that reports nothing.
SchemaValidator compile_ok(const json& schema) {
  auto v = SchemaValidator::compile(schema, binary_keywords());
  EXPECT_TRUE(v) << schema.dump() << ": " << (v ? "" : v.error());
  return v ? std::move(v.value()) : SchemaValidator{};
}

// The root's location is empty, so its entries begin with a space, as in " required".
std::vector<std::string> where_what(const std::vector<SchemaError>& errors) {
  std::vector<std::string> out;
  for (auto& e : errors) out.push_back(e.location + " " + e.keyword);
  return out;
}

// The schema gives nearly every property its own kind of failure, so a single document shows the
// order of the report and the detail of each entry.
TEST(SchemaValidator, ReportsEveryFailureWithLocationAndDetail) {
  auto v = compile_ok(json::parse(R"({
    "type": "object",
    "required": ["name", "role"],
    "properties": {
      "title": {"type": "string", "maxLength": 3, "pattern": "^[a-z]+$"},
      "count": {"type": "number", "minimum": 1, "maximum": 10},
      "role": {"type": "string", "enum": ["admin", "member"]},
      "members": {"type": "array", "items": {
        "type": "object", "required": ["userId"],
        "properties": {"userId": {"binaryLength": 32}}}},
      "a/b": {"type": "boolean"}
    }
  })"));
  // "ABCD" breaks both maxLength and pattern, which shows that one failure does not hide the next.
  // The name is missing, and the second member lacks its userId.
  json doc = json::parse(R"({
    "title": "ABCD", "count": 11, "role": "guest", "a/b": 1,
    "members": [{"userId": {"__buf": "00"}}, {}]
  })");
  auto errors = v.validate(doc);
  // The root's missing name comes first because required runs before the properties are visited.
  // The rest follows the sorted keys of the instance, not the order in which the schema or the
  // document was written, and "a/b" appears escaped as "a~1b".
  EXPECT_EQ(where_what(errors), (std::vector<std::string>{
                                    " required",
                                    "/a~1b type",
                                    "/count maximum",
                                    "/members/0/userId binaryLength",
                                    "/members/1 required",
                                    "/role enum",
                                    "/title maxLength",
                                    "/title pattern",
                                }));
  EXPECT_EQ(errors[0].detail, "name");
  EXPECT_EQ(errors[1].detail, "boolean");
  EXPECT_EQ(errors[2].detail, 10);
  EXPECT_TRUE(errors[3].custom);
  // The hex text "00" is one byte, not 32; the message comes from the custom check itself.
  EXPECT_EQ(errors[3].message, "must be a Buffer of 32 bytes");
  EXPECT_EQ(errors[4].detail, "userId");
  EXPECT_EQ(errors[5].detail, json::parse(R"(["admin","member"])"));
  EXPECT_EQ(errors[6].detail, 3);
  // The schema has no additionalProperties, so the unlisted "extra" is accepted.
  EXPECT_TRUE(v.validate(json::parse(R"({"name": "x", "role": "admin", "extra": [1]})")).empty());
}

TEST(SchemaValidator, ByteValues) {
  // Neither property is required, so a case can leave one out and test the other alone.
  auto v = compile_ok(json::parse(R"({"properties": {"b": {"binaryType": true}, "id": {"binaryLength": 2}}})"));
  struct Case {
    const char* doc;
    std::vector<std::string> errors;
  };
  // The first case is valid: empty hex is a byte string of length 0, and "aBcD" is two bytes in
  // mixed case. For "id", both a longer value of three bytes and a shorter one of one byte must
  // fail.
  const Case cases[] = {
      {R"({"b": {"__buf": ""}, "id": {"__buf": "aBcD"}})", {}},
      {R"({"b": {"__buf": "abc"}})", {"/b binaryType"}},  // odd length
      {R"({"b": {"__buf": "zz"}})", {"/b binaryType"}},
      {R"({"b": {"__buf": "ab", "x": 1}})", {"/b binaryType"}},
      {R"({"b": {"__buf": 12}})", {"/b binaryType"}},
      {R"({"b": {"buf": "ab"}})", {"/b binaryType"}},
      {R"({"b": "ab"})", {"/b binaryType"}},
      {R"({"id": {"__buf": "abcdef"}})", {"/id binaryLength"}},
      {R"({"id": {"__buf": "ab"}})", {"/id binaryLength"}},
  };
  for (auto& c : cases) EXPECT_EQ(where_what(v.validate(json::parse(c.doc))), c.errors) << c.doc;
}

TEST(SchemaValidator, LengthsCountCodePoints) {
  auto v = compile_ok(json::parse(R"({"minLength": 2, "maxLength": 3})"));
  EXPECT_TRUE(v.validate("\xC3\xA4\xC3\xA4\xC3\xA4").empty());  // 3 characters, 6 bytes
  EXPECT_EQ(where_what(v.validate("\xC3\xA4")), std::vector<std::string>{" minLength"});  // 2 bytes, 1 character
  EXPECT_TRUE(v.validate("aa").empty());
  // Four characters of four bytes each: 4 code points exceed the limit of 3.
  EXPECT_EQ(where_what(v.validate("\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80")),
            std::vector<std::string>{" maxLength"});
  EXPECT_TRUE(v.validate(7).empty());  // length keywords apply to strings only
}

// Each case has a single constraint, so an empty error list means that the comparison accepted the
// instance.
TEST(SchemaValidator, NumberBoundsAreExact) {
  struct Case {
    json schema, instance;
    bool valid;
  };
  // As doubles, 9007199254740993 and 9007199254740992 are equal, so the first case fails only if
  // the integer stays exact. The cases with 18446744073709551615 and -1 catch a signed value read
  // as unsigned. The 1e300 limits lie outside the integer ranges and must be settled before any
  // cast. In the enum cases 1.0 matches 1, since JSON equality compares numbers by value.
  const Case cases[] = {
      {{{"maximum", 9007199254740992.0}}, json(9007199254740993LL), false},  // beyond double precision
      {{{"maximum", 9007199254740993LL}}, json(9007199254740993LL), true},
      {{{"minimum", -1}}, json(18446744073709551615ULL), true},
      {{{"maximum", -1}}, json(18446744073709551615ULL), false},
      {{{"maximum", 1.5}}, json(1), true},
      {{{"maximum", 1.5}}, json(2), false},
      {{{"minimum", 1.5}}, json(1.5), true},
      {{{"minimum", 0}}, json(-0.0), true},
      {{{"maximum", 1e300}}, json(INT64_MAX), true},
      {{{"minimum", -1e300}}, json(INT64_MIN), true},
      {{{"type", "integer"}}, json(2.0), true},
      {{{"type", "integer"}}, json(2.5), false},
      {{{"type", {"string", "null"}}}, json(nullptr), true},
      {{{"type", {"string", "null"}}}, json(1), false},
      {{{"enum", {1, "a"}}}, json(1.0), true},
      {{{"enum", {1, "a"}}}, json("b"), false},
  };
  for (auto& c : cases) {
    auto v = compile_ok(c.schema);
    EXPECT_EQ(v.validate(c.instance).empty(), c.valid) << c.schema.dump() << " " << c.instance.dump();
  }
}

TEST(SchemaValidator, AdditionalPropertiesAndBooleanSchemas) {
  // The boolean schema true accepts any value for "a" while still listing the key, so
  // additionalProperties does not apply to it.
  auto closed = compile_ok(json::parse(R"({"properties": {"a": true}, "additionalProperties": false})"));
  EXPECT_TRUE(closed.validate(json::parse(R"({"a": 1})")).empty());
  auto errors = closed.validate(json::parse(R"({"a": 1, "b": 2})"));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].keyword, "additionalProperties");
  EXPECT_EQ(errors[0].detail, "b");

  auto typed = compile_ok(json::parse(R"({"additionalProperties": {"type": "string"}})"));
  EXPECT_EQ(where_what(typed.validate(json::parse(R"({"x": "s", "y": 2})"))), std::vector<std::string>{"/y type"});
  // The keyword is reported as "false" because a boolean schema has no keyword of its own.
  EXPECT_EQ(where_what(compile_ok(false).validate(1)), std::vector<std::string>{" false"});

  // Messages quote instance text; text that is not UTF-8 must not throw there.
  json odd = json::object();
  // An invalid byte in both key and value sends bad text through the pointer, the message and the
  // detail.
  odd["\xFF"] = "\xFE";
  odd["a"] = 1;
  // "a" is listed, so the one error is for the key "\xFF", whose text is quoted in the message.
  EXPECT_EQ(closed.validate(odd).size(), 1u);
  // The value "\xFE" is still a string and passes; only the number under "a" fails.
  EXPECT_EQ(where_what(typed.validate(odd)), std::vector<std::string>{"/a type"});
  EXPECT_EQ(where_what(compile_ok(json::parse(R"({"type": "number"})")).validate(json("\xFF"))),
            std::vector<std::string>{" type"});
}

TEST(SchemaValidator, RefusesSchemasItCannotHonour) {
  const char* bad[] = {
      R"({"pattern": "(("})",
      R"({"minimum": null})",
      R"({"maximum": "10"})",
      R"({"maxLength": -1})",
      R"({"minLength": 1.5})",
      R"({"type": "text"})",
      R"({"type": []})",
      R"({"required": "name"})",
      R"({"enum": "a"})",
      R"({"items": [{"type": "string"}]})",
      R"({"properties": {"x": 3}})",
      R"({"properties": {"x": {"format": "email"}}})",  // unknown keyword deep down
      R"({"binaryType": false})",
      R"({"binaryLength": -1})",
      R"({"binaryLength": 32.5})",
      R"(7)",
  };
  // Each entry is well-formed JSON, so parse succeeds and the refusal has to come from compile.
  for (const char* b : bad) EXPECT_FALSE(SchemaValidator::compile(json::parse(b), binary_keywords())) << b;

  auto e = SchemaValidator::compile(json::parse(R"({"properties": {"t": {"pattern": "(("}}})"));
  ASSERT_FALSE(e);
  // The location leads down to the keyword inside the nested schema, not just to the property.
  EXPECT_NE(e.error().find("/properties/t/pattern"), std::string::npos) << e.error();
  // The whole text is compared: the location added by the compiler, then the factory's own
  // message.
  EXPECT_EQ(SchemaValidator::compile(json::parse(R"({"binaryType": false})"), binary_keywords()).error(),
            "/binaryType: `binaryType` must be `true`");
  // Without the custom keywords registered, the keyword is unknown and refused.
  EXPECT_FALSE(SchemaValidator::compile(json::parse(R"({"binaryLength": 32})")));
  EXPECT_TRUE(SchemaValidator::compile(json::parse(R"({"title": "t", "$schema": "x", "description": "d"})")));
}

}  // namespace
}  // namespace ds
