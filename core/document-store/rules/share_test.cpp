/*
 * Covers the share checks, the reading of member lists and the making of access keys, each on
 * documents built in memory. Most tests are tables whose rows carry a name that is printed on
 * failure. The last test joins the parts: it runs a member list, or a hook in its place, through
 * to the finished keys.
 */
#include "document-store/rules/share.h"

#include <gtest/gtest.h>

#include "document-store/json_form.h"
#include "document-store/testing/values.h"

namespace ds {
namespace {

using namespace ds::testing_fixture;

// Map keys are values themselves, so the name is wrapped as text.
MapEntry kv(std::string k, Value v) { return {text_value(std::move(k)), std::move(v)}; }
Bytes id(uint8_t b) { return Bytes(32, b); }

TEST(ShareTest, ShareAllows) {
  const Hash32 local = filled(0x11);
  const Bytes req = id(0xab);
  std::string upper_hex;
  // 32 times "AB" gives 64 characters, the upper-case form of the requester's hex.
  for (int i = 0; i < 32; i++) upper_hex += "AB";
  struct Case {
    const char* name;
    Bytes requester;
    Map doc;
    bool allowed;
  };
  // Each refusal sits close to a grant: half of the local identity against all of it, upper-case
  // against lower-case hex, and an array of users against a map.
  const Case cases[] = {
      {"wildcard", Bytes{'*'}, {}, true},
      {"owner without share", req, {kv("uid", bytes_value(req))}, true},
      {"local identity", Bytes(local.begin(), local.end()), {}, true},
      {"prefix of local identity", Bytes(local.begin(), local.begin() + 16), {}, false},
      {"no share", req, {}, false},
      {"share not a map", req, {kv("share", array_value())}, false},
      {"public false still public", req, {kv("share", map_value({kv("public", bool_value(false))}))}, true},
      {"listed user", req, {kv("share", map_value({kv("users", map_value({kv(to_hex(req), null_value())}))}))}, true},
      {"upper-case hex user", req, {kv("share", map_value({kv("users", map_value({kv(upper_hex, null_value())}))}))},
       false},
      {"users not a map", req, {kv("share", map_value({kv("users", array_value({text_value(to_hex(req))}))}))},
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(share_allows(c.requester, local, doc_of(c.doc)), c.allowed) << c.name;
}

TEST(ShareTest, TokensRefAndMatch) {
  // Integers stand on both sides of k2, so the search must step over items that are not text and
  // go on.
  Document d = doc_of({kv("share", map_value({kv("tokens", array_value({int_value(1), text_value("k2"),
                                                                         int_value(3)})),
                                               kv("ref", text_value("parent"))}))});
  EXPECT_TRUE(share_has_token({"k1", "k2"}, d));
  EXPECT_FALSE(share_has_token({"k1"}, d));
  EXPECT_FALSE(share_has_token({}, d));
  // The text equals the held token, but tokens has to be an array to be read at all.
  EXPECT_FALSE(share_has_token({"k2"}, doc_of({kv("share", map_value({kv("tokens", text_value("k2"))}))})));
  EXPECT_TRUE(d.share_refers_to_parent());
  // A ref held as bytes does not count as a reference to the parent.
  EXPECT_FALSE(doc_of({kv("share", map_value({kv("ref", bytes_value(Bytes{'p'}))}))}).share_refers_to_parent());
  EXPECT_FALSE(Document().share_refers_to_parent());
  EXPECT_TRUE(share_member_match({"a", "b"}, {"c", "b"}));
  EXPECT_FALSE(share_member_match({"a"}, {"b"}));
  EXPECT_FALSE(share_member_match({}, {"b"}));
}

TEST(ShareTest, MembersOf) {
  std::string hex = to_hex(id(0x01));
  std::string upper = hex;
  // The hex is 0101... and has no letters to raise. Putting A at positions 4 and 5 keeps the
  // length at 64, so letter case is the only reason to drop it.
  upper[5] = 'A';
  upper[4] = 'A';
  MemberSpec member_list{"members", "uid", {"admin", "member"}, "role"};
  // Of eight elements four survive: the two-byte uid, the good hex text, the admin map and the map
  // whose role is an integer. The others lack a usable id.
  Document d = doc_of({kv(
      "members",
      array_value({bytes_value(Bytes{0xab, 0xcd}), text_value(hex), text_value(upper), text_value("short"),
                   int_value(5),
                   map_value({kv("uid", bytes_value(id(2))), kv("role", text_value("admin"))}),
                   map_value({kv("uid", text_value(hex)), kv("role", int_value(1))}),
                   map_value({kv("uid", text_value("nothex")), kv("role", text_value("admin"))})}))});
  auto m = members_of(d, member_list);
  ASSERT_TRUE(m.has_value());
  // Order is kept and repeats stay: the same hex comes once from text and once from a map.
  EXPECT_EQ(*m, (std::vector<Member>{{"abcd", std::nullopt},
                                     {hex, std::nullopt},
                                     {to_hex(id(2)), "admin"},
                                     {hex, std::nullopt}}));
  member_list.role_key.reset();
  // Index 2 is the member that was admin above. With no role key in the spec its role is no longer
  // read.
  EXPECT_EQ((*members_of(d, member_list))[2].role, std::nullopt);
  // A list with no usable element and a value that is no list both give nothing.
  EXPECT_FALSE(members_of(doc_of({kv("members", array_value({int_value(1)}))}), member_list).has_value());
  EXPECT_FALSE(members_of(doc_of({kv("members", map_value())}), member_list).has_value());
}

TEST(ShareTest, AccessKeys) {
  const Hash32 ctx = filled(0xcd);
  const std::string h = to_hex(ctx);
  // Order carries meaning: the highest role comes first, and a member holds its own role and those
  // after it.
  const std::vector<std::string> roles{"admin", "editor", "member"};
  struct Case {
    const char* name;
    std::optional<std::string> role;
    std::vector<std::string> roles;
    std::vector<std::string> keys;
  };
  // The row for guest shows that an unlisted role still gets the lowest key, while a missing role
  // or an empty role list gives the key without a role.
  const Case cases[] = {
      {"editor and below", "editor", roles, {"album_" + h + ":editor", "album_" + h + ":member"}},
      {"admin holds all", "admin", roles,
       {"album_" + h + ":admin", "album_" + h + ":editor", "album_" + h + ":member"}},
      {"unknown role holds the lowest", "guest", roles, {"album_" + h + ":member"}},
      {"no role", std::nullopt, roles, {"album_" + h}},
      {"no roles", "admin", {}, {"album_" + h}},
  };
  for (const auto& c : cases) EXPECT_EQ(member_access_keys(c.role, "album", ctx, c.roles), c.keys) << c.name;

  // No member is involved here, so each listed role gets its key.
  EXPECT_EQ(context_access_keys(ctx, "album", {"admin", "member"}),
            (std::vector<std::string>{"album_" + h + ":admin", "album_" + h + ":member"}));
  EXPECT_EQ(context_access_keys(ctx, "album", {}), (std::vector<std::string>{"album_" + h}));
  // Without a context id there is nothing to name, so no key is made, not even one without a role.
  EXPECT_TRUE(context_access_keys(std::nullopt, "album", roles).empty());
}

TEST(ShareTest, AppendMemberAccessKeys) {
  const Hash32 ctx = filled(0xcd);
  const std::string h = to_hex(ctx);
  const std::string me = to_hex(id(7));
  MemberSpec member_list{"members", "uid", {"admin", "member"}, "role"};
  // The requester is listed twice, as admin and then as member. Only the first entry may count;
  // using both would add the member key a second time.
  Document d = doc_of({kv("members", array_value({map_value({kv("uid", bytes_value(id(7))),
                                                             kv("role", text_value("admin"))}),
                                                  map_value({kv("uid", bytes_value(id(7))),
                                                             kv("role", text_value("member"))})}))});
  // The existing entry must survive, since keys are appended and the list is not replaced.
  std::vector<std::string> out{"kept"};
  append_member_access_keys(me, d, ctx, "d", member_list, nullptr, out);
  EXPECT_EQ(out, (std::vector<std::string>{"kept", "d_" + h + ":admin", "d_" + h + ":member"}));

  // A hook that answers replaces the list; one that returns nothing falls back.
  int calls = 0;
  MemberHook answers = [&](const Document&) {
    calls++;
    return std::optional<std::vector<Member>>{{{me, "member"}}};
  };
  MemberHook silent = [&](const Document&) {
    calls++;
    return std::optional<std::vector<Member>>{};
  };
  out.clear();
  append_member_access_keys(me, d, ctx, "d", member_list, answers, out);
  // The document says admin, but the hook says member, so the admin key must be missing.
  EXPECT_EQ(out, (std::vector<std::string>{"d_" + h + ":member"}));
  out.clear();
  append_member_access_keys(me, d, ctx, "d", member_list, silent, out);
  // Two keys mean that the document's own admin entry was used after the hook gave nothing.
  EXPECT_EQ(out.size(), 2u);
  // Each hook was asked once, the silent one included.
  EXPECT_EQ(calls, 2);
  out.clear();
  // A requester who is not listed adds no keys, not even the lowest role's.
  append_member_access_keys(to_hex(id(8)), d, ctx, "d", member_list, nullptr, out);
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace ds
