/*
 * Checks the application's document types against a real store: their order and names, the field
 * schemas, the marks on document references, the Finnish labels and the write rules. Most tests
 * use the fixture's store, in which the types are already registered, while others build a spec
 * directly or open a second store. Tables of cases run small JSON documents or field names through
 * one check, and the last test carries a delete through the edit path to see a missing rule take
 * effect.
 */
#include <gtest/gtest.h>

#include "document-store/edit.h"
#include "document-store/operators.h"
#include "document-store/write_rules.h"
#include "quor-app-base/schema_endpoints.h"
#include "tessra/backend/data/app_types.h"
#include "tessra/backend/data/data_test_fixture.h"

namespace tessra::data {
namespace {

using testing::buf;
using testing::js;

class AppTypesTest : public testing::DataFixture {};

TEST_F(AppTypesTest, TwelveTypesRegisterInTheirOrder) {
  const std::vector<std::string> expected = {"profile", "discussion", "comment", "channel",
                                             "videoPost", "album", "playlist", "presentation",
                                             "invite", "subscription", "readCursor", "pullRoots"};
  // The names are read twice, once from the table rows and once from the built specs. A row whose
  // name differs from that of its definition would pass one comparison and fail the other.
  std::vector<std::string> listed;
  for (const AppType& type : app_types()) listed.push_back(type.name);
  EXPECT_EQ(listed, expected);
  std::vector<std::string> built;
  for (const auto& type : app_type_definitions()) built.push_back(type.name);
  EXPECT_EQ(built, expected);
  for (const auto& name : expected) EXPECT_TRUE(store->registry.has_type(name)) << name;
  EXPECT_EQ(store->registry.type_names().size(), 12u);
}

TEST_F(AppTypesTest, ATakenNameIsPassedOverAndTheOthersStillRegister) {
  // A second store in its own directory, because the taken name has to be registered before the
  // application's types, and the fixture's store already holds them.
  auto fresh = ds::open_ds((dir / "second").string());
  ASSERT_TRUE(fresh.ok());
  ds::TypeSpec squatter;
  squatter.name = "comment";
  ASSERT_TRUE((*fresh)->register_types(squatter, ds::TimeFieldName::by_default(), ds::TimeFieldName::by_default()));
  register_app_types(**fresh);
  // Twelve and not thirteen: the squatter plus the eleven other types. It also shows that the
  // failure at the third row did not stop the nine rows after it.
  EXPECT_EQ((*fresh)->registry.type_names().size(), 12u);
  // The earlier "comment" stays: it has no fields, so no comment text is required.
  EXPECT_TRUE((*fresh)->validate_against_schema("comment", *ds::Document::from_value(js("{}"))).ok());
}

TEST_F(AppTypesTest, FieldSchemas) {
  // One text at the limit and one just over it: 64 letters pass as an alias and 65 fail. The 65
  // letters in t65 do the same for an attachment's type.
  const std::string a64(64, 'a'), a65(65, 'a'), t65(65, 't');
  const std::string ref = R"({"hash":)" + buf(1) + R"(,"name":"n","type":"image/png"})";
  struct Case {
    const char* type;
    std::string doc;
    bool valid;
  } cases[] = {
      {"profile", "{}", true},
      {"profile", R"({"alias":")" + a64 + R"("})", true},
      {"profile", R"({"alias":")" + a65 + R"("})", false},
      {"profile", R"({"image":)" + ref + "}", true},
      {"profile", R"({"image":{"hash":)" + buf(1) + R"(,"type":"x"}})", false},
      {"profile", R"({"image":{"hash":{"__buf":"0102"},"name":"n","type":"x"}})", false},
      {"discussion", R"({"description":"no name"})", false},
      {"discussion", R"({"name":")" + std::string(129, 'n') + R"("})", false},
      {"discussion", R"({"name":"d","members":[{"userId":)" + buf(2) + R"(,"role":"member"}]})", true},
      {"discussion", R"({"name":"d","members":[{"userId":)" + buf(2) + R"(,"role":"editor"}]})", false},
      {"channel", R"({"name":"c","members":[{"userId":)" + buf(2) + R"(,"role":"editor"}]})", true},
      {"channel", R"({"name":"c","members":[{"userId":)" + buf(2) + R"(,"role":"member"}]})", false},
      {"album", R"({"name":"a","members":[{"role":"admin"}]})", false},
      {"comment", R"({"comment":"hi","files":[{"hash":)" + buf(3) + R"(,"name":"f","type":")" + t65 + R"("}]})",
       false},
      {"comment", R"({"comment":"hi","files":[)" + ref + "]}", true},
      {"presentation", R"({"name":"p","slides":[{"id":"s","position":{"x":1},"element":{}}]})", true},
      {"presentation", R"({"name":"p","slides":[{"id":"s","position":{"x":1}}]})", false},
      {"invite", R"({"context":)" + buf(4) + R"(,"contextType":"discussion","invitee":)" + buf(5) + "}", true},
      {"invite", R"({"context":)" + buf(4) + R"(,"contextType":"discussion","invitee":)" + buf(5) +
                     R"(,"status":"maybe"})",
       false},
      {"readCursor", R"({"discussionHash":)" + buf(6) + "}", false},
      {"pullRoots", "{}", true},
      {"profile", R"({"alias":"x","extra":{"any":1}})", true},
  };
  // The document and its type are printed on a mismatch, since the cases share one line of code.
  // Beyond limits and required keys, the table shows that a two-byte hash is refused, that roles
  // are checked per type, and that an unknown field such as "extra" is accepted.
  for (const auto& c : cases) {
    auto doc = ds::Document::from_value(js(c.doc)).value();
    EXPECT_EQ(store->validate_against_schema(c.type, doc).ok(), c.valid) << c.type << " " << c.doc;
  }
}

// schema.get marks the fields that hold another document's hash with that document's
// type, so the form offers its document picker; file hashes and the invite's context
// (of a type named in the invite) stay plain hashes.
TEST_F(AppTypesTest, SchemaFieldsMarkTheDocumentReferences) {
  struct Case {
    const char* type;
    const char* path;  // within the fields of schema.get
    const char* ref_doc;  // nullptr: no mark
  } cases[] = {
      {"comment", "replyTo", "comment"},
      {"videoPost", "channelId", "channel"},
      {"subscription", "channelHash", "channel"},
      {"readCursor", "discussionHash", "discussion"},
      {"invite", "profileHash", "profile"},
      {"invite", "context", nullptr},
      {"profile", "image", nullptr},
  };
  for (const auto& c : cases) {
    auto type_def = store->registry.get_schema(c.type);
    ASSERT_TRUE(type_def) << c.type;
    // Must be a named variable: map_get() returns pointers into it, and they are used until the
    // end of the loop body.
    const ds::Value described = appbase::describe_type_fields(*type_def);
    const ds::Value* fields = ds::map_get(described.map, "fields");
    ASSERT_TRUE(fields && fields->is_map()) << c.type;
    const ds::Value* field = ds::map_get(fields->map, c.path);
    ASSERT_TRUE(field && field->is_map()) << c.type << "." << c.path;
    const ds::Value* ref = ds::map_get(field->map, "refDoc");
    if (c.ref_doc) {
      ASSERT_TRUE(ref && ref->is_text()) << c.type << "." << c.path;
      EXPECT_EQ(ref->text, c.ref_doc);
      // Checks just that a display field is given, not which one. A wrong name in a reference()
      // call would not be caught here.
      EXPECT_NE(ds::map_get(field->map, "refDisplay"), nullptr) << c.type << "." << c.path;
    } else {
      EXPECT_EQ(ref, nullptr) << c.type << "." << c.path;
    }
  }
}

// Every label an action or rule shows has its Finnish text beside the English one (a
// rule without a label of its own shows its key).
TEST_F(AppTypesTest, EveryActionLabelHasItsFinnishText) {
  for (const AppType& type : app_types()) {
    const std::string name = type.name;
    auto type_def = store->registry.get_schema(name);
    ASSERT_TRUE(type_def) << name;
    for (const auto& c : ds::describe_capabilities(*type_def).capabilities) {
      // Skips labels without English and those equal to their key, as for the invite's rules,
      // which have no label. The count comes first because at() throws when the code is missing.
      if (c.label.count("en") == 0 || c.label.at("en") == c.key) continue;
      EXPECT_EQ(c.label.count("fi"), 1u) << name << " " << c.key << ": " << c.label.at("en");
    }
  }
}

TEST_F(AppTypesTest, DeclaredWriteRules) {
  auto rules = [](const ds::TypeSpec& type) { return ds::value_to_json_text(ds::describe_write_rules(type)).value(); };
  // These three compare the whole text, so a rule added to one of the types fails here. The output
  // does not follow declaration order: the invite sets status before profileHash, yet profileHash
  // is printed first.
  EXPECT_EQ(rules(pull_roots_type_definition()), R"({"*":"uid"})");
  EXPECT_EQ(rules(subscription_type_definition()), R"({"$delete":"uid"})");
  EXPECT_EQ(rules(invite_type_definition()), R"({"$delete":["uid","invitee"],"*":"uid","profileHash":"invitee","status":"invitee"})");
  // Looks for one fragment because the full text holds other rules as well. It pins the nested
  // form of the child rules; the whole text is printed on failure.
  std::string comment = rules(comment_type_definition());
  EXPECT_NE(comment.find(R"("$child":{"comment":{"$create":"any","*":"any"}})"), std::string::npos) << comment;
  std::string discussion = rules(discussion_type_definition());
  EXPECT_NE(discussion.find(R"("$delete":["^uid",{"role":"admin"}])"), std::string::npos) << discussion;
}

TEST_F(AppTypesTest, APullRootsDocumentCannotBeDeletedEvenByItsOwner) {
  const ds::Bytes owner(32, 0x11);
  // The stored document carries its own write map with "*" and no $delete. The user who edits is
  // its uid, so the refusal cannot come from a wrong user.
  auto hash = seed(R"({"_type":"pullRoots","uid":)" + buf(0x11) + R"(,"roots":[],"share":{"self":true},)" +
                   R"("write":{"*":"uid"},"time":5})");
  auto plan = ds::parse_update(js(R"({"$delete":true})"));
  ASSERT_TRUE(plan.ok());
  auto out = ds::edit_document(*store, ds::eq_hash({}, hash), plan.value(), owner);
  ASSERT_FALSE(out.ok());
  // The exact message is compared so that a refusal for some other reason does not pass. The check
  // after it makes sure that the document is still stored.
  EXPECT_EQ(out.error().display(), "write-rule validation failed: No $delete rule - deletion not allowed");
  EXPECT_TRUE(store->persistence->get_document(hash).value().has_value());
}

}  // namespace
}  // namespace tessra::data
