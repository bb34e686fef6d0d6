/*
 * Exercises schema building, validation and error translation from both ends. The fixture compiles
 * one sample type into its own validator map and sends JSON texts through the full document path,
 * while the plain tests feed hand-made SchemaError values or field definitions straight to the
 * functions. Expected results are mostly path and kind pairs; message texts are checked
 * separately.
 */
#include "document-store/schema/validator.h"

#include <gtest/gtest.h>

#include <cmath>

#include "document-store/json_form.h"

namespace ds {
namespace {

using nlohmann::json;

// Leaves everything but kind and required at its default, so each test sets only the limits it is
// about.
FieldSpec field(FieldKind kind, bool required = false) {
  FieldSpec f;
  f.kind = kind;
  f.required = required;
  return f;
}

// A type with the shapes the application uses: a member list of maps with a
// uid, an enum role, bounded texts and numbers, and an array of named items.
TypeSpec sample_type() {
  TypeSpec type_def;
  type_def.name = "discussion";
  FieldSpec title = field(FieldKind::String, true);
  title.max_length = 64;
  type_def.fields["title"] = title;
  FieldSpec code = field(FieldKind::String);
  code.pattern = "^[a-z]+$";
  type_def.fields["code"] = code;
  FieldSpec count = field(FieldKind::Number);
  count.minimum = 0;
  // A fractional maximum shows that the bound is carried as a double: the expected kind is
  // "max:10.5", and the whole-number minimum is printed as "min:0.0".
  count.maximum = 10.5;
  type_def.fields["count"] = count;
  FieldSpec role = field(FieldKind::Enum);
  role.values = std::vector<std::string>{"admin", "member"};
  FieldSpec members = field(FieldKind::Array);
  // The Properties form describes each element as an object, which is why issues below it carry
  // the array index, as in "members.0.userId".
  members.items_form = FieldSpec::ItemsForm::Properties;
  members.item_properties["userId"] = field(FieldKind::Uid, true);
  members.item_properties["role"] = role;
  type_def.fields["members"] = members;
  FieldSpec items = field(FieldKind::Array);
  items.items_form = FieldSpec::ItemsForm::Properties;
  items.item_properties["name"] = field(FieldKind::String, true);
  type_def.fields["items"] = items;
  FieldSpec tags = field(FieldKind::Array);
  tags.items_form = FieldSpec::ItemsForm::One;
  tags.items.push_back(field(FieldKind::String));
  type_def.fields["tags"] = tags;
  FieldSpec settings = field(FieldKind::Object);
  // A required field inside a nested object, and one that is itself named "root": its issue path
  // is "settings.root", distinct from the bare "root" that stands for the whole document.
  settings.properties = FieldMap{{"root", field(FieldKind::Hash, true)}};
  type_def.fields["settings"] = settings;
  return type_def;
}

class ValidatorTest : public ::testing::Test {
 protected:
  // Runs before each test, so every test starts with a newly compiled validator in its own map. A
  // failed assertion here keeps the test body from running.
  void SetUp() override { ASSERT_TRUE(compile_schemas(validators_, sample_type())); }

  // Takes the route of a real document: JSON text to value, value to Document, then
  // validate_document, which converts back to JSON for the validator. An empty result means the
  // document was accepted.
  std::vector<SchemaIssue> issues_of(const char* json_text) {
    auto value = json_to_value(json::parse(json_text));
    EXPECT_TRUE(value);
    auto doc = Document::from_value(value.value());
    auto r = validate_document(&validators_, "discussion", *doc);
    if (r) return {};
    EXPECT_EQ(r.error().kind, StoreError::Kind::SchemaViolation);
    return r.error().issues;
  }

  ValidatorMap validators_{"validator mutex"};
};

// Drops the messages, so the table below depends only on paths and kinds and not on the
// validator's wording.
std::vector<std::pair<std::string, std::string>> path_kind(const std::vector<SchemaIssue>& issues) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& i : issues) out.emplace_back(i.path, i.kind);
  return out;
}

using PK = std::vector<std::pair<std::string, std::string>>;

TEST_F(ValidatorTest, IssuesCarryDottedPathsAndKinds) {
  // 64 hex digits stand for the 32 bytes a uid needs, and 62 digits for 31 bytes, one too few. The
  // upper-case variant must be accepted as well.
  const std::string hex64(64, 'a');
  const std::string upper64(64, 'F');
  const std::string hex62(62, '0');
  std::string a_umlaut_64, a_umlaut_65;
  // Each step adds one character of two UTF-8 bytes. The 64-character title is therefore 128 bytes
  // long and must still pass a max_length of 64, which proves that characters are counted, not
  // bytes; one more character fails.
  for (int i = 0; i < 64; i++) a_umlaut_64 += "\xC3\xA4";
  a_umlaut_65 = a_umlaut_64 + "\xC3\xA4";
  struct Case {
    std::string doc;
    PK want;
  };
  const Case cases[] = {
      {R"({"title": "t", "members": [{"userId": {"__buf": ")" + hex64 + R"("}}]})", {}},
      {R"({"title": "t", "members": [{"userId": {"__buf": ")" + upper64 + R"("}}]})", {}},
      {R"({"title": "t", "members": [{"userId": {"__buf": ")" + hex62 + R"("}}]})",
       {{"members.0.userId", "binaryLength:32"}}},
      {R"({"title": "t", "members": [{"userId": {"__buf": "ab", "x": 1}}]})", {{"members.0.userId", "binaryLength:32"}}},
      {R"({"title": ")" + a_umlaut_64 + R"("})", {}},
      {R"({"title": ")" + a_umlaut_65 + R"("})", {{"title", "maxLength:64"}}},
      {R"({"title": "t", "items": [{"name": "a"}, {"name": "b"}, {}]})", {{"items.2.name", "required"}}},
      {R"({})", {{"title", "required"}}},
      {R"({"title": "t", "members": [{"userId": {"__buf": ")" + hex64 + R"("}, "role": "guest"}]})",
       {{"members.0.role", "enum:admin,member"}}},
      {R"({"title": 5})", {{"title", "type:string"}}},
      {R"({"title": "t", "count": 11})", {{"count", "max:10.5"}}},
      {R"({"title": "t", "count": -1})", {{"count", "min:0.0"}}},
      {R"({"title": "t", "code": "ABC"})", {{"code", "pattern"}}},
      {R"({"title": "t", "tags": ["a", 1]})", {{"tags.1", "type:string"}}},
      {R"({"title": "t", "settings": {}})", {{"settings.root", "required"}}},
      {R"({"title": "t", "_type": "discussion", "hash": {"__buf": "00"}, "unknown": [1]})", {}},
  };
  // The document text is printed on failure, because the cases have no names. The last case holds
  // keys the type does not declare, among them a one-byte "hash", and expects no issue since
  // additional properties are allowed.
  for (auto& c : cases) EXPECT_EQ(path_kind(issues_of(c.doc.c_str())), c.want) << c.doc;
}

TEST_F(ValidatorTest, MessagesComeFromTheValidator) {
  // "00" is a single byte, so this breaks only the length rule and yields exactly one issue. Its
  // message is the text from which first_number takes the 32 in "binaryLength:32".
  auto issues = issues_of(R"({"title": "t", "members": [{"userId": {"__buf": "00"}}]})");
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].message, "must be a Buffer of 32 bytes");
  auto missing = issues_of(R"({})");
  // Stops here unless there is one issue, since the next line indexes the vector.
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].path, "title");
  EXPECT_EQ(StoreError::schema_violation(missing).display(), "schema validation failed: 1 error(s)");
}

TEST_F(ValidatorTest, DocumentsWithoutJsonFormOrValidatorAreHandled) {
  Document bad;
  // A map key that is an integer cannot be written as a JSON object key, so the conversion fails
  // and the issue is reported on "root" before any validator runs.
  bad.entries().push_back({int_value(1), text_value("non-text key")});
  auto r = validate_document(&validators_, "discussion", bad);
  ASSERT_FALSE(r);
  ASSERT_EQ(r.error().issues.size(), 1u);
  EXPECT_EQ(r.error().issues[0].path, "root");
  EXPECT_EQ(r.error().issues[0].kind, "cbor_to_json");
  // Unregistered types and stores without validators check nothing.
  EXPECT_TRUE(validate_document(&validators_, "other", bad));
  // The same unconvertible document is used here on purpose: success shows that the check for a
  // validator comes before the conversion to JSON.
  EXPECT_TRUE(validate_document(nullptr, "discussion", bad));
}

// Builds errors by hand to reach branches that are hard to provoke with a document. The
// initializers give location, keyword, custom flag, detail and message in that order.
TEST(SchemaIssues, KindsAndPathsFromValidatorErrors) {
  struct Case {
    SchemaError error;
    std::string path, kind;
  };
  const Case cases[] = {
      {{"", "required", false, "name", "m"}, "name", "required"},
      {{"/a/b~1c", "required", false, "x", "m"}, "a.b~1c.x", "required"},
      {{"", "type", false, "string", "m"}, "root", "type:string"},
      {{"/n", "type", false, json::array({"String", "null"}), "m"}, "n", R"(type:["string","null"])"},
      {{"/e", "enum", false, json::array({"a", 1, "b"}), "m"}, "e", "enum:a,b"},
      {{"/e", "enum", false, "not a list", "m"}, "e", "enum:"},
      {{"/b", "binaryLength", true, nullptr, "must be a Buffer of  +16 bytes"}, "b", "binaryLength:16"},
      {{"/b", "binaryLength", true, nullptr, "no number here"}, "b", "binaryLength"},
      {{"/b", "binaryType", true, nullptr, "must be a Buffer"}, "b", "binaryType"},
      {{"/s", "minLength", false, 3, "m"}, "s", "minLength:3"},
      {{"/x", "additionalProperties", false, "y", "m"}, "x", "additionalproperties"},
  };
  // In the "+16" case the doubled space must be skipped and the sign dropped, giving
  // "binaryLength:16". The two last keywords show the difference in spelling: the custom
  // "binaryType" is kept as it is, "additionalProperties" is lower-cased.
  for (auto& c : cases) {
    auto issues = schema_issues({c.error});
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_EQ(issues[0].path, c.path) << c.kind;
    EXPECT_EQ(issues[0].kind, c.kind);
    EXPECT_EQ(issues[0].message, c.error.message);
  }
}

// Fields without limits must produce bare fragments, with no "items", "properties" or "required"
// keys. The comparison covers the whole document, so an extra keyword would fail it.
TEST(TypeSchema, DocumentShape) {
  TypeSpec type_def;
  type_def.name = "plain";
  type_def.fields["a"] = field(FieldKind::PlainNumber);
  type_def.fields["b"] = field(FieldKind::Object);
  type_def.fields["c"] = field(FieldKind::Array);
  auto schema = type_schema_document(type_def);
  ASSERT_TRUE(schema);
  EXPECT_EQ(schema.value(), json::parse(R"({"type": "object", "additionalProperties": true, "properties": {
      "a": {"type": "number"}, "b": {"type": "object"}, "c": {"type": "array"}}})"));  // no "required"

  FieldSpec n = field(FieldKind::Number);
  // The infinite bound has to appear as null, not vanish: a dropped keyword would turn a faulty
  // limit into no limit.
  n.minimum = -INFINITY;
  EXPECT_EQ(compile_type_schema(n).value(), json::parse(R"({"type": "number", "minimum": null})"));
}

// The first two cases get a schema document that SchemaValidator::compile refuses, and the reason
// names the place in it. The third fails earlier, in compile_type_schema, so its reason is a
// sentence instead of a location.
TEST(TypeSchema, SchemasThatCannotCompileAreRefusedWithTheirReason) {
  struct Case {
    const char* what;
    FieldSpec f;
    const char* reason;
  };
  FieldSpec bad_pattern = field(FieldKind::String);
  bad_pattern.pattern = "([a-z]";
  FieldSpec nan_bound = field(FieldKind::Number);
  nan_bound.maximum = NAN;
  FieldSpec no_values = field(FieldKind::Enum);
  const Case cases[] = {
      {"bad pattern", bad_pattern, "/properties/f/pattern"},
      {"non-finite bound", nan_bound, "/properties/f/maximum"},
      {"enum without values", no_values, "enum field declared without `values` — invalid schema"},
  };
  for (auto& c : cases) {
    TypeSpec type_def;
    type_def.name = "t";
    type_def.fields["f"] = c.f;
    // A new map for each case, so the lookup at the end can only find something this case has
    // installed.
    ValidatorMap validators("validator mutex");
    auto r = compile_schemas(validators, type_def);
    ASSERT_FALSE(r) << c.what;
    // rfind with position 0 can match only at the start, so this tests for the prefix.
    EXPECT_EQ(r.error().rfind("failed to compile schema for 't': ", 0), 0u) << r.error();
    EXPECT_NE(r.error().find(c.reason), std::string::npos) << r.error();
    // A refused type must leave no entry behind.
    EXPECT_FALSE(validator_lookup(validators, "t")) << c.what;
  }
}

}  // namespace
}  // namespace ds
