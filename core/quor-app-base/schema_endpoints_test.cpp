/*
 * Registers two types in a real store and checks how the schema.* methods describe them. The type
 * "topic" is built to reach most branches of the description code: nested objects, both item
 * shapes, a file reference, a document reference, rules and sharing. The type "plain" has just a
 * name and a label and shows which keys are left out. SetUp registers both before the test sends
 * its calls through a Window, and the key lists are compared in order, so a changed key order
 * fails as well.
 */
#include "quor-app-base/schema_endpoints.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "quor-app-base/testing/test_support.h"
#include "quor-core/testing/quor_test_client.h"

namespace appbase {
namespace {

using namespace appbase::testing;

// Keeps the order of the entries, so comparing the result checks order and content together. A key
// that is not text shows as "?", and a value that is not a map gives an empty list.
std::vector<std::string> keys_of(const ds::Value& m) {
  std::vector<std::string> out;
  if (m.is_map())
    for (const auto& e : m.map) out.push_back(e.key.is_text() ? e.key.text : "?");
  return out;
}

// Registers the schema methods alone; types go into the store directly, not through an endpoint.
class SchemaEndpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = open_services_store(dir_ + "/state", nullptr, nullptr);
    ASSERT_TRUE(store.ok());
    services_ = std::make_shared<Services>(Services{dir_ + "/state", store.value(), nullptr});

    ds::TypeSpec topic;
    topic.name = "topic";
    // Given with "fi" first, but the map sorts by code, so the answer is expected as en, fi.
    topic.meta.label = ds::LangMap{{"fi", "Aihe"}, {"en", "Topic"}};
    topic.meta.icon = "chat";
    // Declared out of order: descriptions list fields by name.
    topic.fields["zeta"].label = ds::LangMap{{"en", "Z"}};
    // Indexing creates the field on first use. Its kind is left at the default, which the answer
    // must name "string".
    topic.fields["alpha"].placeholder = ds::LangMap{{"en", "type here"}};
    topic.fields["alpha"].required = true;
    topic.fields["alpha"].max_length = 80;
    topic.fields["zeta"].kind = ds::FieldKind::Number;
    // A limit of zero, to show that a set minimum is written even when its value is 0.
    topic.fields["zeta"].minimum = 0;
    topic.fields["members"].kind = ds::FieldKind::Array;
    // Items with named properties: the answer's "items" is then a map from userId and role to
    // their specifications.
    topic.fields["members"].items_form = ds::FieldSpec::ItemsForm::Properties;
    topic.fields["members"].item_properties["userId"].kind = ds::FieldKind::Uid;
    topic.fields["members"].item_properties["role"].kind = ds::FieldKind::Enum;
    topic.fields["members"].item_properties["role"].values = std::vector<std::string>{"admin", "member"};
    topic.fields["tags"].kind = ds::FieldKind::Array;
    topic.fields["tags"].items_form = ds::FieldSpec::ItemsForm::One;
    // One default item, so "items" is a single specification of type "string".
    topic.fields["tags"].items.emplace_back();
    topic.fields["file"].kind = ds::FieldKind::Object;
    // The optional map has to exist before the lines below dereference it. Together hash, name and
    // type make this object a file reference.
    topic.fields["file"].properties = ds::FieldMap{};
    (*topic.fields["file"].properties)["hash"].kind = ds::FieldKind::Hash;
    (*topic.fields["file"].properties)["name"];
    (*topic.fields["file"].properties)["type"];
    topic.fields["parent"].kind = ds::FieldKind::Hash;
    topic.fields["parent"].ref_doc = "topic";
    topic.fields["parent"].ref_display = "alpha";
    // A reference on a field that holds no hash names nothing the form could pick.
    topic.fields["zeta"].ref_doc = "topic";
    // Shows up in schema.capabilities only; the field specification of schema.get does not write
    // temporal settings.
    topic.fields["members"].temporal = ds::TemporalConfig{"topic_members", "userId"};
    ds::ActionSpec del;
    del.rule = ds::Permission::field("uid");
    del.label = ds::LangMap{{"en", "Delete"}};
    del.category = ds::Category::Danger;
    // The delete rule becomes the action "$delete", while the rule on alpha below becomes an
    // action under the field's name.
    topic.remove = del;
    ds::FieldRuleSpec settings;
    settings.allow = ds::Permission::any();
    settings.category = ds::Category::Settings;
    topic.field_rules["alpha"] = settings;
    // An arbitrary nested value, since the description passes the sharing settings on as declared.
    topic.share = ds::map_value({{ds::text_value("public"), ds::map_value({{ds::text_value("license"), ds::text_value("CC-BY")}})}});
    ASSERT_TRUE(services_->store->register_types(topic, ds::TimeFieldName{}, ds::TimeFieldName{}).ok());

    // Sets nothing beyond the required texts, so "icon" and "share" must be absent from its
    // descriptions.
    ds::TypeSpec plain;
    plain.name = "plain";
    plain.meta.label = ds::LangMap{{"en", "Plain"}};
    ASSERT_TRUE(services_->store->register_types(plain, ds::TimeFieldName{}, ds::TimeFieldName{}).ok());

    server_ = std::make_shared<quor::RpcServer>();
    register_schema_endpoints(server_, services_);
    window_ = std::make_unique<Window>(std::make_shared<RpcBridge>(server_, server_->add_session()));
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Expects success and unwraps the data. An error reply or a missing answer is recorded as a
  // failure with the method's name, and a missing one yields null.
  ds::Value ack(const std::string& op, ds::Value args) {
    auto r = window_->call(op, std::move(args));
    EXPECT_TRUE(r && entry(*r, "ack")) << op << ": " << (r ? *r : ds::null_value());
    return r ? ack_data(*r) : ds::null_value();
  }

  std::string dir_ = quor_test::make_temp_dir("appbase-schema-");
  std::shared_ptr<Services> services_;
  std::shared_ptr<quor::RpcServer> server_;
  std::unique_ptr<Window> window_;
};

TEST_F(SchemaEndpoints, DescribesRegisteredTypes) {
  // The extra integer after the type name must not disturb the call, because only the first
  // element is read.
  auto get = ack("schema.get", ds::array_value({ds::text_value("topic"), ds::int_value(1)}));
  EXPECT_EQ(keys_of(get), (std::vector<std::string>{"type", "meta", "fields"}));
  const ds::Value* meta = entry(get, "meta");
  ASSERT_TRUE(meta);
  EXPECT_EQ(keys_of(*meta), (std::vector<std::string>{"label", "icon"}));
  EXPECT_EQ(keys_of(*entry(*meta, "label")), (std::vector<std::string>{"en", "fi"}));  // ascending codes

  EXPECT_EQ(keys_of(*entry(ack("schema.get", ds::array_value({ds::text_value("plain")})), "meta")),
            std::vector<std::string>{"label"});

  // The form's field specifications: kinds and limits, nested for objects
  // and array items, and the file widget for a file reference.
  const ds::Value* fields = entry(get, "fields");
  ASSERT_TRUE(fields);
  EXPECT_EQ(keys_of(*fields), (std::vector<std::string>{"alpha", "file", "members", "parent", "tags", "zeta"}));
  const ds::Value& alpha = *entry(*fields, "alpha");
  // No "label" key, since alpha was given a placeholder but no label.
  EXPECT_EQ(keys_of(alpha), (std::vector<std::string>{"type", "placeholder", "required", "maxLength"}));
  EXPECT_EQ(*entry(alpha, "type"), ds::text_value("string"));
  EXPECT_EQ(*entry(alpha, "maxLength"), ds::int_value(80));
  const ds::Value& file = *entry(*fields, "file");
  EXPECT_EQ(*entry(file, "type"), ds::text_value("object"));
  EXPECT_EQ(*entry(file, "widget"), ds::text_value("file"));
  EXPECT_EQ(keys_of(*entry(file, "properties")), (std::vector<std::string>{"hash", "name", "type"}));
  EXPECT_EQ(*entry(*entry(*entry(file, "properties"), "hash"), "type"), ds::text_value("hash"));
  // Without a ref_doc the hash inside the file has "type" alone, unlike the parent field checked
  // next.
  EXPECT_EQ(keys_of(*entry(*entry(file, "properties"), "hash")), std::vector<std::string>{"type"});
  // A document reference: the type it names and the field that names it.
  const ds::Value& parent = *entry(*fields, "parent");
  EXPECT_EQ(keys_of(parent), (std::vector<std::string>{"type", "refDoc", "refDisplay"}));
  EXPECT_EQ(*entry(parent, "refDoc"), ds::text_value("topic"));
  EXPECT_EQ(*entry(parent, "refDisplay"), ds::text_value("alpha"));
  const ds::Value& members = *entry(*fields, "members");
  // The keys are the property names themselves, in name order, with no "type" beside them.
  EXPECT_EQ(keys_of(*entry(members, "items")), (std::vector<std::string>{"role", "userId"}));
  EXPECT_EQ(*entry(*entry(*entry(members, "items"), "role"), "values"),
            ds::array_value({ds::text_value("admin"), ds::text_value("member")}));
  const ds::Value& tags = *entry(*fields, "tags");
  EXPECT_EQ(*entry(*entry(tags, "items"), "type"), ds::text_value("string"));
  EXPECT_EQ(*entry(*entry(*fields, "zeta"), "type"), ds::text_value("number"));
  EXPECT_EQ(*entry(*entry(*fields, "zeta"), "min"), ds::float_value(0));
  // ref_doc was set on zeta, but its kind is Number, so the reference is dropped.
  EXPECT_FALSE(entry(*entry(*fields, "zeta"), "refDoc"));

  auto caps = ack("schema.capabilities", ds::array_value({ds::text_value("topic")}));
  EXPECT_EQ(keys_of(caps), (std::vector<std::string>{"type", "meta", "fields", "actions", "share"}));
  EXPECT_EQ(keys_of(*entry(caps, "fields")), (std::vector<std::string>{"alpha", "file", "members", "parent", "tags", "zeta"}));
  // The field has no texts of its own, which leaves the temporal settings as its single key.
  EXPECT_EQ(keys_of(*entry(*entry(caps, "fields"), "members")), std::vector<std::string>{"temporal"});
  const auto& actions = entry(caps, "actions")->array;
  // One action from the delete rule and one from the rule on alpha; the other fields have no rule
  // and give none.
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(*entry(actions[0], "key"), ds::text_value("$delete"));
  EXPECT_EQ(*entry(actions[0], "category"), ds::text_value("danger"));
  EXPECT_EQ(*entry(actions[1], "key"), ds::text_value("alpha"));
  EXPECT_EQ(*entry(actions[1], "category"), ds::text_value("settings"));
  EXPECT_EQ(keys_of(*entry(caps, "share")), std::vector<std::string>{"public"});
  EXPECT_FALSE(entry(ack("schema.capabilities", ds::array_value({ds::text_value("plain")})), "share"));

  auto rules = ack("schema.writeRules", ds::array_value({ds::text_value("topic")}));
  EXPECT_EQ(keys_of(rules), (std::vector<std::string>{"$delete", "alpha"}));

  // Null arguments are accepted here, because the handler does not look at them.
  auto list = ack("schema.list", ds::null_value());
  ASSERT_TRUE(list.is_array());
  EXPECT_EQ(list.array.size(), 2u);
  auto all = ack("schema.allCapabilities", ds::array_value());
  auto names = keys_of(all);
  // Sorted first, so the test does not depend on the order in which the registry returns its
  // names.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"plain", "topic"}));
  // Compares the whole value, so the combined answer cannot drift from what schema.capabilities
  // says about one type.
  EXPECT_EQ(*entry(all, "topic"), caps);
}

}  // namespace
}  // namespace appbase
