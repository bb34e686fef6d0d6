/*
 * Checks the rule map and the capabilities built from one shared fixture that covers the different
 * kinds of declaration. The rule map is compared as JSON text, by its entry order, and by reading
 * it back through the rule parsers. The capabilities are checked for key order, label fallback and
 * JSON form. Since the expected strings and indexes all depend on full_type, a change to that
 * fixture means updating several tests together.
 */
#include "document-store/write_rules.h"

#include <gtest/gtest.h>

#include "document-store/json_form.h"
#include "document-store/rules/permission.h"

namespace ds {
namespace {

// By default the action has no label and no category, which lets the tests reach the fallback
// label and the omitted "category" entry.
ActionSpec action(Permission rule, std::optional<LangMap> label = std::nullopt, Category cat = Category::None) {
  ActionSpec a;
  a.rule = std::move(rule);
  a.label = std::move(label);
  a.category = cat;
  return a;
}

// Sets the permission alone, so the result takes the short form unless a test adds more options to
// it.
FieldRuleSpec allow(Permission p) {
  FieldRuleSpec r;
  r.allow = std::move(p);
  return r;
}

std::string json_of(const Value& v) { return value_to_json_text(v).value(); }

// A discussion-like type with every kind of declaration.
TypeSpec full_type() {
  TypeSpec type_def;
  type_def.name = "discussion";
  type_def.fields["title"].label = LangMap{{"en", "Title"}};
  type_def.fields["members"].kind = FieldKind::Array;
  // The first string is the table name, which the capabilities test reads back from the field
  // texts.
  type_def.fields["members"].temporal = TemporalConfig{"discussion_members", "userId"};
  type_def.remove = action(Permission::field("uid"), LangMap{{"en", "Delete"}, {"de", "Löschen"}}, Category::Danger);
  ChildRules comment;
  comment.create = action(Permission::any());
  comment.remove = action(Permission::parent_field("owner"));
  comment.fields["body"] = allow(Permission::field("uid"));
  type_def.children["comment"] = comment;
  ChildRules vote;
  vote.create = action(Permission::role("member"));
  type_def.children["vote"] = vote;
  // Combines add and remove with the plain permission, so this rule needs the long map form and
  // yields three capabilities.
  FieldRuleSpec members = allow(Permission::role("admin"));
  members.add = action(Permission::any());
  members.remove = action(Permission::of_uids({{1, 2}, {3}}));
  type_def.field_rules["members"] = members;
  FieldRuleSpec title = allow(Permission::role("owner"));
  title.immutable = true;
  type_def.field_rules["title"] = title;
  FieldRuleSpec locked = allow(Permission::any());
  locked.unless = std::map<std::string, Value>{{"state", text_value("closed")}};
  type_def.field_rules["topic"] = locked;
  // Inserted after "topic" on purpose of no special order: the results still list "open" before
  // "title", because field rules are walked sorted by name.
  type_def.field_rules["open"] = allow(Permission::any());
  type_def.field_rules["zz"] = allow(Permission::any_of({Permission::require("x"), Permission::none()}));
  return type_def;
}

TEST(WriteRules, RuleMapForm) {
  // The JSON text has its keys sorted, so "$child" comes before "$delete" and "add" before
  // "allow", unlike the order in the map. Bytes appear as hex under "__buf", so the uid {1, 2}
  // reads "0102".
  EXPECT_EQ(json_of(describe_write_rules(full_type())),
            R"({"$child":{"comment":{"$create":"any","$delete":"^owner","body":"uid"},"vote":{"$create":{"role":"member"}}},)"
            R"("$delete":"uid",)"
            R"("members":{"add":"any","allow":{"role":"admin"},"remove":[{"__buf":"0102"},{"__buf":"03"}]},)"
            R"("open":"any",)"
            R"("title":{"allow":{"role":"owner"},"immutable":true},)"
            R"("topic":{"allow":"any","unless":{"state":"closed"}},)"
            R"("zz":[{"require":"x"},"none"]})");
  // Entry order of the map itself: $delete, $child, then the field rules.
  Value rules = describe_write_rules(full_type());
  // The sorted JSON above cannot show the order of entries, so the keys are taken from the map
  // directly.
  std::vector<std::string> keys;
  for (auto& e : rules.map) keys.push_back(e.key.text);
  EXPECT_EQ(keys, (std::vector<std::string>{"$delete", "$child", "members", "open", "title", "topic", "zz"}));
  EXPECT_EQ(json_of(describe_write_rules(TypeSpec{})), "{}");
}

TEST(WriteRules, RuleMapReadsBackThroughTheRuleParsers) {
  // Guards the agreement between writer and parsers: a shape changed on one side only makes these
  // comparisons fail. It covers short and long field rules, a nested child and an Or list.
  auto rules = *Document::from_value(describe_write_rules(full_type()));
  EXPECT_EQ(parse_rule_permission(rules, RuleKey::Delete), Permission::field("uid"));
  auto members = parse_field_rule_entry(rules, "members");
  // Stops the test here if a part is absent, because the next lines dereference these optionals.
  ASSERT_TRUE(members && members->add && members->remove);
  EXPECT_EQ(members->allow, Permission::role("admin"));
  EXPECT_EQ(members->remove->allow, Permission::of_uids({{1, 2}, {3}}));
  auto title = parse_field_rule_entry(rules, "title");
  ASSERT_TRUE(title);
  EXPECT_TRUE(title->immutable);
  auto comment = child_rule_lookup(rules, "comment");
  ASSERT_TRUE(comment);
  EXPECT_EQ(parse_rule_permission(*comment, RuleKey::Delete), Permission::parent_field("owner"));
  EXPECT_EQ(parse_field_rule_entry(rules, "zz")->allow,
            Permission::any_of({Permission::require("x"), Permission::none()}));
}

TEST(Capabilities, KeysInOrderWithTexts) {
  TypeCapabilities caps = describe_capabilities(full_type());
  std::vector<std::string> keys;
  for (auto& c : caps.capabilities) keys.push_back(c.key);
  // Twelve keys in the order they are pushed. The checks below use positions in this list: 0 is
  // "$delete", 5 is "members" and 6 is "members.add".
  EXPECT_EQ(keys, (std::vector<std::string>{"$delete", "$child.comment.$create", "$child.comment.$delete",
                                            "$child.comment.body", "$child.vote.$create", "members", "members.add",
                                            "members.remove", "open", "title", "topic", "zz"}));
  EXPECT_EQ(capability_json(caps.capabilities[0]).dump(),
            R"({"category":"danger","key":"$delete","label":{"de":"Löschen","en":"Delete"}})");
  // No label, category or other text was declared for this rule, so only the key and the fallback
  // label remain.
  EXPECT_EQ(capability_json(caps.capabilities[5]).dump(), R"({"key":"members","label":{"en":"members"}})");
  EXPECT_EQ(caps.capabilities[6].label, (LangMap{{"en", "members.add"}}));
  EXPECT_EQ(caps.name, "discussion");
  // Only declared fields count here; "topic", "open" and "zz" have rules but no field entry.
  ASSERT_EQ(caps.fields.size(), 2u);
  EXPECT_EQ(caps.fields["title"].label, (LangMap{{"en", "Title"}}));
  EXPECT_EQ(caps.fields["members"].temporal->table, "discussion_members");
}

TEST(Capabilities, TypeWithoutRules) {
  TypeSpec type_def;
  type_def.name = "note";
  // Indexing alone creates the entry with default values, which is enough for the field to be
  // listed.
  type_def.fields["a"];
  type_def.fields["b"];
  type_def.share = map_value({{text_value("public"), bool_value(true)}});
  auto caps = describe_capabilities(type_def);
  EXPECT_TRUE(caps.capabilities.empty());
  EXPECT_EQ(caps.fields.size(), 2u);
  EXPECT_EQ(caps.share, type_def.share);
}

}  // namespace
}  // namespace ds
