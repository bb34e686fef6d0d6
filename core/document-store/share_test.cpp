/*
 * Checks the rules that decide who may see a document through its share and member fields, on
 * documents built in memory with no store behind them. Small helpers turn literal entries into
 * documents and repeat one byte into 32-byte identities, so an id's bytes and its hex text are
 * easy to match. The tests go from yes-or-no checks to reading a member list, then to turning a
 * role into access keys, and last to the function that joins those two steps. They share no state,
 * so they can run in any order.
 */
#include "document-store/share.h"

#include <gtest/gtest.h>

#include "document-store/json_form.h"

using namespace ds;

namespace {

Hash32 h(uint8_t n) {
  Hash32 x;
  x.fill(n);
  return x;
}
Bytes hb(uint8_t n) { return Bytes(32, n); }
// hex(3) is "03" written 32 times, 64 characters in all, the form in which users and members are
// named as text.
std::string hex(uint8_t n) { return to_hex(hb(n)); }
Value tv(const std::string& s) { return text_value(s); }

// Entries keep the order given and a repeated key is not merged here.
Value map_of(std::initializer_list<std::pair<std::string, Value>> entries) {
  Map m;
  for (const auto& [k, v] : entries) m.push_back({text_value(k), v});
  return map_value(std::move(m));
}

// The result is dereferenced unchecked, so the entries must form a map that Document::from_value
// accepts.
Document doc_of(std::initializer_list<std::pair<std::string, Value>> entries) {
  return *Document::from_value(map_of(entries));
}

}  // namespace

TEST(Share, AllowsByWildcardOwnerLocalPublicOrUsers) {
  const Hash32 local = h(0x11);
  struct Case {
    const char* what;
    Bytes requester;
    Document doc;
    bool allowed;
  };
  // Each denied case sits one step from an allowed one: the same owner id as text instead of
  // bytes, or 16 bytes of the local identity instead of 32. "public" counts by being present,
  // since false still opens the document.
  const Case cases[] = {
      {"wildcard requester", Bytes{0x2A}, doc_of({}), true},
      {"owner without share", hb(2), doc_of({{"uid", bytes_value(hb(2))}}), true},
      {"uid as text is not the owner", hb(2), doc_of({{"uid", tv(hex(2))}}), false},
      {"local identity", hb(0x11), doc_of({}), true},
      {"prefix of the local identity", Bytes(16, 0x11), doc_of({}), false},
      {"no share", hb(3), doc_of({{"uid", bytes_value(hb(2))}}), false},
      {"share not a map", hb(3), doc_of({{"share", tv("public")}}), false},
      {"public false still public", hb(3), doc_of({{"share", map_of({{"public", bool_value(false)}})}}), true},
      {"listed user", hb(3), doc_of({{"share", map_of({{"users", map_of({{hex(3), bool_value(true)}})}})}}), true},
      {"other user", hb(4), doc_of({{"share", map_of({{"users", map_of({{hex(3), bool_value(true)}})}})}}), false},
      {"users not a map", hb(3), doc_of({{"share", map_of({{"users", array_value({tv(hex(3))})}})}}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(share_allows(c.requester, local, c.doc), c.allowed) << c.what;

  // Keys are compared byte for byte: the requester's hex in upper case is not it.
  Document upper = doc_of({{"share", map_of({{"users", map_of({{std::string(64, 'A'), null_value()}})}})}});
  // The requester's 32 bytes of 0xaa become 64 lower-case a's. The null value in both maps shows
  // that the key alone grants access, whatever it maps to.
  EXPECT_FALSE(share_allows(Bytes(32, 0xaa), local, upper));
  Document lower = doc_of({{"share", map_of({{"users", map_of({{std::string(64, 'a'), null_value()}})}})}});
  EXPECT_TRUE(share_allows(Bytes(32, 0xaa), local, lower));
}

TEST(Share, TokensRefAndMatch) {
  // The integers around "k1" must be passed over without ending the search or failing it.
  Document with_tokens =
      doc_of({{"share", map_of({{"tokens", array_value({int_value(1), tv("k1"), int_value(2)})}, {"ref", tv("parent")}})}});
  EXPECT_TRUE(share_has_token({"zz", "k1"}, with_tokens));
  EXPECT_FALSE(share_has_token({"k2"}, with_tokens));
  EXPECT_FALSE(share_has_token({}, with_tokens));
  // A bare text equal to the token is not taken for a list of one.
  EXPECT_FALSE(share_has_token({"k1"}, doc_of({{"share", map_of({{"tokens", tv("k1")}})}})));
  EXPECT_TRUE(share_refers_to_parent(with_tokens));
  EXPECT_FALSE(share_refers_to_parent(doc_of({{"share", map_of({{"ref", tv("Parent")}})}})));
  EXPECT_FALSE(share_refers_to_parent(doc_of({{"share", tv("parent")}})));

  // One common entry is enough, at any position, and an empty list on either side matches nothing.
  EXPECT_TRUE(share_member_match({"a", "b"}, {"c", "b"}));
  EXPECT_FALSE(share_member_match({"a"}, {"b"}));
  EXPECT_FALSE(share_member_match({}, {"a"}));
  EXPECT_FALSE(share_member_match({"a"}, {}));
}

TEST(Share, MembersOfReadsEachElementShape) {
  MemberSpec spec{"members", "id", {"admin", "member"}, "role"};
  std::string one_upper = hex(0xab);
  // Index 5 holds a 'b', so the text keeps its 64 characters and stays valid hex in mixed case.
  // Only the rule on case can make it skipped.
  one_upper[5] = 'B';
  Document doc = doc_of({{"members",
                          array_value({
                              bytes_value(Bytes{1, 2}),                                   // bytes of any length
                              tv(hex(3)),                                                 // lower-case hex text
                              tv(one_upper),                                              // skipped
                              tv("abc"),                                                  // skipped
                              int_value(7),                                               // skipped
                              map_of({{"id", bytes_value(hb(4))}, {"role", tv("admin")}}),
                              map_of({{"id", tv(hex(5))}, {"role", int_value(1)}}),       // role not text
                              map_of({{"id", int_value(5)}, {"role", tv("admin")}}),      // skipped
                              map_of({{"role", tv("admin")}}),                            // skipped
                          })}});
  auto m = members_of(doc, spec);
  ASSERT_TRUE(m.has_value());
  // Members come back in list order, with byte ids turned into hex. A role that is not text costs
  // the member its role, not its place.
  EXPECT_EQ(*m, (std::vector<Member>{{"0102", std::nullopt},
                                     {hex(3), std::nullopt},
                                     {hex(4), "admin"},
                                     {hex(5), std::nullopt}}));

  // With no role key in the spec, the element's "role" is ignored even though it is text.
  MemberSpec no_role_key{"members", "id", {}, std::nullopt};
  auto without = members_of(doc_of({{"members", array_value({map_of({{"id", tv(hex(4))}, {"role", tv("x")}})})}}),
                            no_role_key);
  ASSERT_TRUE(without.has_value());
  EXPECT_EQ(*without, (std::vector<Member>{{hex(4), std::nullopt}}));

  // No field, a field that is not a list, and a list without one readable element all give no
  // value rather than an empty list.
  EXPECT_FALSE(members_of(doc_of({}), spec).has_value());
  EXPECT_FALSE(members_of(doc_of({{"members", tv("x")}}), spec).has_value());
  EXPECT_FALSE(members_of(doc_of({{"members", array_value({int_value(1)})}}), spec).has_value());
}

TEST(Share, AccessKeysCoverTheRoleAndEveryLowerOne) {
  const Hash32 id = h(0xcd);
  const std::string base = "album_" + hex(0xcd);
  const std::vector<std::string> roles = {"admin", "editor", "member"};
  struct Case {
    std::optional<std::string> role;
    std::vector<std::string> roles;
    std::vector<std::string> want;
  };
  // Roles run from highest to lowest, so "editor" at index 1 yields the keys from there to the
  // end. An unlisted role such as "guest" gets only the lowest key, and a missing role or an empty
  // role list gives the bare key.
  const Case cases[] = {
      {"editor", roles, {base + ":editor", base + ":member"}},
      {"admin", roles, {base + ":admin", base + ":editor", base + ":member"}},
      {"guest", roles, {base + ":member"}},
      {std::nullopt, roles, {base}},
      {"editor", {}, {base}},
  };
  for (const auto& c : cases) EXPECT_EQ(member_access_keys(c.role, "album", id, c.roles), c.want);

  // The context gets a key for every role, the set a member's keys are matched against; without an
  // id there is none.
  EXPECT_EQ(context_access_keys(id, "album", {"admin", "member"}),
            (std::vector<std::string>{base + ":admin", base + ":member"}));
  EXPECT_EQ(context_access_keys(id, "album", {}), (std::vector<std::string>{base}));
  EXPECT_TRUE(context_access_keys(std::nullopt, "album", roles).empty());
}

TEST(Share, AppendMemberAccessKeysUsesTheHookOrTheList) {
  const Hash32 id = h(0xcd);
  const std::string base = "album_" + hex(0xcd);
  MemberSpec spec{"members", "id", {"admin", "member"}, "role"};
  Document doc = doc_of({{"members", array_value({map_of({{"id", tv(hex(1))}, {"role", tv("admin")}})})}});

  // The entry already present shows that keys are appended and the caller's list is not cleared.
  std::vector<std::string> out = {"kept"};
  append_member_access_keys(hex(1), doc, id, "album", spec, nullptr, out);
  EXPECT_EQ(out, (std::vector<std::string>{"kept", base + ":admin", base + ":member"}));

  // A hook that answers nothing falls back to the document's list.
  MemberHook silent = [](const Document&) { return std::optional<std::vector<Member>>(); };
  out.clear();
  append_member_access_keys(hex(1), doc, id, "album", spec, &silent, out);
  EXPECT_EQ(out, (std::vector<std::string>{base + ":admin", base + ":member"}));

  // A hook's list replaces the document's.
  MemberHook replacing = [](const Document&) {
    return std::optional<std::vector<Member>>({{hex(2), std::string("member")}});
  };
  out.clear();
  // The first id is an admin in the document but absent from the hook's list, so it gets nothing:
  // the two lists are not merged.
  append_member_access_keys(hex(1), doc, id, "album", spec, &replacing, out);
  EXPECT_TRUE(out.empty());
  append_member_access_keys(hex(2), doc, id, "album", spec, &replacing, out);
  EXPECT_EQ(out, (std::vector<std::string>{base + ":member"}));

  out.clear();
  append_member_access_keys(hex(9), doc, id, "album", spec, nullptr, out);
  EXPECT_TRUE(out.empty());
}
