/*
 * Checks how a type definition is reduced to the facts a store looks up: the member list, the
 * temporal fields, the time field names and the registry entries. The first two tests build
 * TypeSpec values from array_field and pass them to member_spec_of and build_type_info. The last
 * one drives a TypeRegistry through lookups before and after an insert.
 */
#include "document-store/types.h"

#include <gtest/gtest.h>

namespace ds {
namespace {

FieldSpec array_field(std::optional<MemberConfig> members = std::nullopt,
                      std::optional<TemporalConfig> temporal = std::nullopt) {
  FieldSpec f;
  f.kind = FieldKind::Array;
  f.members = std::move(members);
  f.temporal = std::move(temporal);
  return f;
}

// Fields are visited in name order, so "attachments" is reached before "members"; having no member
// configuration, it ends the search with nothing. "a_title" also sorts first but is passed over,
// because its kind is not Array.
TEST(MemberSpecOf, TheFirstArrayFieldDecides) {
  MemberConfig with_roles{"userId", "role", std::vector<std::string>{"admin", "member"}};
  MemberConfig without_roles{"uid", std::nullopt, std::nullopt};
  FieldSpec text_with_config;
  text_with_config.members = with_roles;  // not an array: never a member list

  struct Case {
    const char* what;
    FieldMap fields;
    std::optional<MemberSpec> want;
  };
  const Case cases[] = {
      {"no array field", {{"title", FieldSpec{}}}, std::nullopt},
      {"an earlier array without configuration hides a later one",
       {{"attachments", array_field()}, {"members", array_field(with_roles)}},
       std::nullopt},
      {"configured", {{"a_title", text_with_config}, {"members", array_field(with_roles)}},
       MemberSpec{"members", "userId", {"admin", "member"}, "role"}},
      {"default roles", {{"people", array_field(without_roles)}},
       MemberSpec{"people", "uid", {"owner", "admin", "member"}, std::nullopt}},
  };
  for (auto& c : cases) {
    TypeSpec type;
    type.fields = c.fields;
    auto got = member_spec_of(type);
    // Stops the whole test on a mismatch, so the comparisons below never dereference an empty
    // expectation.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.what;
    if (got) {
      EXPECT_EQ(got->field, c.want->field) << c.what;
      EXPECT_EQ(got->id_key, c.want->id_key) << c.what;
      EXPECT_EQ(got->roles, c.want->roles) << c.what;
      EXPECT_EQ(got->role_key, c.want->role_key) << c.what;
    }
  }
}

TEST(BuildTypeInfo, TemporalFieldsInNameOrder) {
  TypeSpec type_def;
  // Inserted in reverse name order, so the expected alpha-then-zeta result cannot come from
  // insertion order. "plain" has no temporal configuration and must not appear.
  type_def.fields["zeta"] = array_field(std::nullopt, TemporalConfig{"t_zeta", "id"});
  type_def.fields["alpha"] = array_field(std::nullopt, TemporalConfig{"t_alpha", "userId"});
  type_def.fields["plain"] = array_field();
  TypeInfo info = build_type_info(type_def, TimeFieldName::custom("born"), TimeFieldName::omit());
  EXPECT_EQ(info.temporal, (std::vector<TemporalField>{{"alpha", "t_alpha", "userId"}, {"zeta", "t_zeta", "id"}}));
  EXPECT_EQ(info.created_at, TimeFieldName::custom("born"));
  EXPECT_EQ(info.updated_at, TimeFieldName::omit());
  EXPECT_FALSE(info.members);
}

TEST(TypeRegistry, LookupsOfUnknownNamesGiveNothing) {
  TypeRegistry r;
  EXPECT_FALSE(r.get_type("x"));
  EXPECT_EQ(r.get_schema("x"), nullptr);
  EXPECT_TRUE(r.type_meta("x").empty());
  EXPECT_TRUE(r.type_names().empty());

  TypeInfo info;
  info.temporal = {{"members", "x_members", "userId"}};
  ASSERT_TRUE(r.insert_types("x", info));
  // The second insert carries an empty TypeInfo: had it replaced the first, the final type_meta
  // check would see no temporal fields.
  auto again = r.insert_types("x", TypeInfo{});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "type 'x' is already registered");
  EXPECT_EQ(r.type_meta("x"), info.temporal);
}

}  // namespace
}  // namespace ds
