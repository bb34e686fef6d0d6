// An invitation end to end on two machines: A makes a discussion and invites
// B; sync brings the invite to B, B accepts, A's invitations task makes B a
// member, B's pull roots bring the discussion over, and then each side reads
// the other's messages. Everything goes through the window's bridge, as the
// web interface drives it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "tessra/backend/shell/tests/two_nodes.h"

namespace tessra::testing {
namespace {

using nlohmann::json;
constexpr auto kPatience = std::chrono::seconds(30);

// A profile as the people screen writes it: public, its owner's to change.
json profile_content(const std::string& alias) {
  return {{"alias", alias},
          {"share", {{"public", {{"license", "SRL"}}}}},
          {"write", {{"*", "uid"}, {"$delete", "uid"}}}};
}

// A chat message in a discussion, as the chat's composer writes it.
json message_content(const Node& author, const quor_test::Bytes& discussion, const std::string& text) {
  return {{"uid", buf(author.uid)},
          {"replyTo", buf(discussion)},
          {"parent", buf(discussion)},
          {"comment", text},
          {"share", {{"ref", "parent"}}}};
}

// The invite of this hash as B's "invite.list" shows it, or null.
json listed_invite(Node& n, const quor_test::Bytes& hash) {
  auto r = n.call("invite.list", ds::array_value());
  if (!r) return nullptr;
  for (const auto& row : json_of(ack_data(*r))) {
    if (row.is_object() && row.value("hash", json()) == buf(hash)) return row;
  }
  return nullptr;
}

// The discussion as "discussion.get" answers it on this node, or null.
json discussion_on(Node& n, const quor_test::Bytes& hash) {
  auto r = n.call("discussion.get", ds::array_value({ds::bytes_value(hash)}));
  if (!r || !appbase::testing::entry(*r, "ack")) return nullptr;
  return json_of(ack_data(*r));
}

// The member entry of `who` in the discussion, or null.
json member_entry(const json& discussion, const Node& who) {
  if (!discussion.is_object() || !discussion.contains("members") || !discussion["members"].is_array()) return nullptr;
  for (const auto& m : discussion["members"]) {
    if (m.is_object() && m.value("userId", json()) == buf(who.uid)) return m;
  }
  return nullptr;
}

bool lists_member(const json& discussion, const Node& who, const std::string& role) {
  const json m = member_entry(discussion, who);
  return m.is_object() && m.value("role", "") == role;
}

// The alias of `whose` profile as this node holds it, "" when it has none.
std::string alias_on(Node& n, const Node& whose) {
  auto r = n.call("profile.get", ds::array_value({whose.uid_value()}));
  if (!r) return "";
  const json p = json_of(ack_data(*r));
  return p.is_object() ? p.value("alias", "") : "";
}

// The texts of the discussion's messages on this node, oldest first.
std::vector<std::string> messages_on(Node& n, const quor_test::Bytes& discussion) {
  std::vector<std::string> out;
  auto r = n.call("comment.tree", ds::array_value({ds::bytes_value(discussion),
                                                   value_of({{"depth", 1}, {"limit", 100}, {"sortOrder", "asc"}})}));
  if (!r) return out;
  for (const auto& row : json_of(ack_data(*r))) {
    if (row.is_object() && row.contains("comment") && row["comment"].is_string()) out.push_back(row["comment"]);
  }
  return out;
}

bool holds(const std::vector<std::string>& texts, const std::string& text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

TEST(TwoNodes, InvitedPeerJoinsTheDiscussionAndBothReadEachOthersMessages) {
  Node a, b;
  ASSERT_NO_FATAL_FAILURE(start_node(a, "alice"));
  ASSERT_NO_FATAL_FAILURE(start_node(b, "bob"));
  ASSERT_NO_FATAL_FAILURE(link(a, b));
  const auto started = std::chrono::steady_clock::now();

  // B's profile is public: it reaches A by discovery, invitation or not.
  const quor_test::Bytes bob_profile = added_hash(b, "profile", profile_content("Bob"));
  ASSERT_EQ(bob_profile.size(), 32u);

  const std::string name = "Weekend plans";
  const quor_test::Bytes discussion = added_hash(a, "discussion", discussion_content(a, name));
  ASSERT_EQ(discussion.size(), 32u);
  const quor_test::Bytes invite = added_hash(a, "invite", invite_content(a, b, discussion, name));
  ASSERT_EQ(invite.size(), 32u);

  // The invite reaches B by sync; the discussion itself does not yet: B is no
  // member of it.
  json seen;
  ASSERT_TRUE(wait_for([&] { return !(seen = listed_invite(b, invite)).is_null(); }, kPatience))
      << a.core->output() << "\n----\n" << b.core->output();
  EXPECT_EQ(seen.value("status", ""), "pending");
  EXPECT_EQ(seen.value("invitee", json()), buf(b.uid));
  EXPECT_EQ(seen.value("uid", json()), buf(a.uid));
  EXPECT_EQ(seen.value("context", json()), buf(discussion));
  EXPECT_EQ(seen.value("contextName", ""), name);
  EXPECT_TRUE(discussion_on(b, discussion).is_null());

  ds::Value accepted = b.ok("invite.accept", ds::array_value({b.uid_value(), ds::bytes_value(invite)}));
  EXPECT_EQ(json_of(accepted), json({{"accepted", true}, {"context", buf(discussion)}}));

  // A's invitations task makes B a member once the accepted invite is back.
  ASSERT_TRUE(wait_for([&] { return lists_member(discussion_on(a, discussion), b, "member"); }, kPatience))
      << discussion_on(a, discussion).dump() << "\n" << a.core->output();
  EXPECT_TRUE(lists_member(discussion_on(a, discussion), a, "admin"));
  EXPECT_EQ(member_entry(discussion_on(a, discussion), b).value("profileHash", json()), buf(bob_profile));
  const json back = listed_invite(a, invite);
  EXPECT_EQ(back.value("status", ""), "accepted");
  EXPECT_EQ(back.value("profileHash", json()), buf(bob_profile));
  // The member's profile hash became one of A's pull roots as well.
  ASSERT_TRUE(wait_for([&] { return alias_on(a, b) == "Bob"; }, kPatience)) << a.core->output();

  // B's pull roots bring the discussion, with B among its members.
  ASSERT_TRUE(wait_for([&] { return lists_member(discussion_on(b, discussion), b, "member"); }, kPatience))
      << discussion_on(b, discussion).dump() << "\n" << b.core->output();
  EXPECT_EQ(discussion_on(b, discussion).value("name", ""), name);
  auto joined = b.call("discussion.list", ds::array_value({b.uid_value()}));
  ASSERT_TRUE(joined);
  const json mine = json_of(ack_data(*joined));
  ASSERT_TRUE(mine.is_array() && mine.size() == 1) << mine.dump();
  EXPECT_EQ(mine[0].value("hash", json()), buf(discussion));

  // Messages both ways.
  added_hash(b, "comment", message_content(b, discussion, "hello from bob"));
  ASSERT_TRUE(wait_for([&] { return holds(messages_on(a, discussion), "hello from bob"); }, kPatience))
      << a.core->output();
  added_hash(a, "comment", message_content(a, discussion, "welcome, bob"));
  ASSERT_TRUE(wait_for([&] { return holds(messages_on(b, discussion), "welcome, bob"); }, kPatience))
      << b.core->output();
  const std::vector<std::string> on_a = messages_on(a, discussion), on_b = messages_on(b, discussion);
  EXPECT_EQ(on_a, on_b);
  EXPECT_EQ(on_a, (std::vector<std::string>{"hello from bob", "welcome, bob"}));

  std::printf("invitation to shared messages took %.0f ms\n",
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
}

}  // namespace
}  // namespace tessra::testing
