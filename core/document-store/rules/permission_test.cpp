/*
 * Feeds hand-built values to the permission parsers and compares the results with permissions made
 * by the factory functions. Single permissions go through parse_permission and field rule bodies
 * through parse_field_rule, while the last test reads entries of a whole rule document by key. The
 * tests share no state, so each can change alone.
 */
#include "document-store/rules/permission.h"
#include "document-store/testing/values.h"

#include <gtest/gtest.h>

namespace ds {
namespace {

using namespace ds::testing_fixture;

Value b(std::initializer_list<uint8_t> v) { return bytes_value(Bytes(v)); }

// An empty want means the value is no permission at all. That differs from an empty array, which
// parses to an any_of with no alternatives.
TEST(Permission, ParsesEveryWrittenForm) {
  struct Case {
    const char* what;
    Value in;
    std::optional<Permission> want;
  };
  // Only the exact lower-case words any and none are keywords; other text is a field path, even
  // when empty. An array of uids folds into one of_uids, but a single item of another kind turns
  // the whole array into any_of.
  const Case cases[] = {
      {"any", t("any"), Permission::any()},
      {"none", t("none"), Permission::none()},
      {"upper-case ANY is a path", t("ANY"), Permission::field("ANY")},
      {"empty text", t(""), Permission::field("")},
      {"parent path", t("^owner"), Permission::parent_field("owner")},
      {"lone caret", t("^"), Permission::parent_field("")},
      {"one uid", b({1, 2}), Permission::of_uid({1, 2})},
      {"two uids", a({b({1}), b({2})}), Permission::of_uids({{1}, {2}})},
      {"uid and any", a({b({1}), t("any")}), Permission::any_of({Permission::of_uid({1}), Permission::any()})},
      {"unparsable items dropped", a({int_value(1), t("any")}), Permission::any_of({Permission::any()})},
      {"empty array", a({}), Permission::any_of({})},
      {"nested uids", a({t("none"), a({b({1}), b({2})})}),
       Permission::any_of({Permission::none(), Permission::of_uids({{1}, {2}})})},
      {"role", m({{"role", t("admin")}}), Permission::role("admin")},
      {"require when role is not text", m({{"role", int_value(1)}, {"require", t("x")}}), Permission::require("x")},
      {"role wins over require", m({{"require", t("x")}, {"role", t("admin")}}), Permission::role("admin")},
      {"empty map", m({}), std::nullopt},
      {"role integer only", m({{"role", int_value(1)}}), std::nullopt},
      {"integer", int_value(1), std::nullopt},
      {"boolean", bool_value(true), std::nullopt},
      {"null", null_value(), std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(parse_permission(c.in), c.want) << c.what;
}

TEST(Permission, FieldRuleBodies) {
  auto any = Permission::any();
  {
    // Bare permission text is shorthand for a rule that has only an allow.
    auto r = parse_field_rule(t("any"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->allow, any);
    EXPECT_FALSE(r->immutable);
  }
  {
    // A map with immutable alone is still a rule, and its allow stays empty instead of defaulting
    // to a permission.
    auto r = parse_field_rule(m({{"immutable", bool_value(true)}}));
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->allow);
    EXPECT_TRUE(r->immutable);
  }
  EXPECT_FALSE(parse_field_rule(m({{"immutable", t("yes")}}))->immutable);
  // The last repeat decides: the integer resets the flag that the earlier true had set.
  EXPECT_FALSE(parse_field_rule(m({{"immutable", bool_value(true)}, {"immutable", int_value(1)}}))->immutable);
  // A later unparsable allow clears the earlier one.
  EXPECT_FALSE(parse_field_rule(m({{"allow", t("none")}, {"allow", int_value(1)}}))->allow);
  // A later non-map unless leaves the earlier condition.
  {
    auto r = parse_field_rule(m({{"unless", m({{"locked", bool_value(true)}})}, {"unless", int_value(1)}}));
    ASSERT_TRUE(r && r->unless);
    EXPECT_EQ(*r->unless, m({{"locked", bool_value(true)}}));
    // The unusable condition is dropped, yet the key is enough to make the map a rule.
    auto alone = parse_field_rule(m({{"unless", int_value(1)}}));
    ASSERT_TRUE(alone);
    EXPECT_FALSE(alone->unless);
  }
  {
    // Both forms of a sub-rule are covered, bare text for add and a map for remove. Inside the
    // sub-rule unless keeps the integer 3, whereas the rule's own unless accepts only a map.
    auto r = parse_field_rule(m({{"add", t("any")}, {"remove", m({{"allow", t("^owner")}, {"unless", int_value(3)}})}}));
    ASSERT_TRUE(r && r->add && r->remove);
    EXPECT_EQ(r->add->allow, any);
    EXPECT_FALSE(r->add->unless);
    EXPECT_EQ(r->remove->allow, Permission::parent_field("owner"));
    EXPECT_EQ(*r->remove->unless, int_value(3));
  }
  // A sub-rule without a readable allow is dropped whole, even if it carries an unless.
  EXPECT_FALSE(parse_field_rule(m({{"add", m({{"allow", int_value(1)}})}}))->add);
  EXPECT_FALSE(parse_field_rule(m({{"add", m({{"unless", t("x")}})}}))->add);
  // A bare role map is a rule allowing that role; an ordinary data map is no rule.
  EXPECT_EQ(parse_field_rule(m({{"role", t("admin")}}))->allow, Permission::role("admin"));
  EXPECT_FALSE(parse_field_rule(m({{"title", t("x")}})));
}

TEST(Permission, RuleMapLookups) {
  auto rules = *Document::from_value(m({
      {"$create", t("any")},
      {"$create", t("none")},  // duplicates are never read
      {"$child", m({{"comment", m({{"$delete", t("^owner")}})}, {"vote", t("any")}})},
      {"title", m({{"allow", t("uid")}, {"immutable", bool_value(true)}})},
  }));
  // The first $create answers here, unlike repeated keys inside a field rule, where the later
  // entry counts.
  EXPECT_EQ(parse_rule_permission(rules, RuleKey::Create), Permission::any());
  // An absent key gives an empty result, which callers can tell apart from an explicit none.
  EXPECT_FALSE(parse_rule_permission(rules, RuleKey::Delete));
  auto title = parse_field_rule_entry(rules, "title");
  ASSERT_TRUE(title);
  // The text uid is no keyword, so it is read as the path of a field with that name.
  EXPECT_EQ(title->allow, Permission::field("uid"));
  EXPECT_TRUE(title->immutable);
  // Field names match by exact letter case.
  EXPECT_FALSE(parse_field_rule_entry(rules, "Title"));
  auto comment = child_rule_lookup(rules, "comment");
  ASSERT_TRUE(comment);
  // The nested map comes back as a rule document of its own, so the same lookup works on it.
  EXPECT_EQ(parse_rule_permission(*comment, RuleKey::Delete), Permission::parent_field("owner"));
  EXPECT_FALSE(child_rule_lookup(rules, "vote"));  // "any" is not a rule map
  EXPECT_FALSE(child_rule_lookup(rules, "missing"));
  EXPECT_FALSE(child_rule_lookup(*Document::from_value(m({{"$child", t("any")}})), "comment"));
}

}  // namespace
}  // namespace ds
