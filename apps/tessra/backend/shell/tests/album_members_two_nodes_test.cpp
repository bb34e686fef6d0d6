// A member removed from an album stays removed on two machines: A invites B to
// one album, B joins and A removes him; then A invites B to a second album and
// B accepts. A's invitations task must not take the first acceptance again,
// B's own node shows he is no member of the first album any more, and a photo
// he tries to add there is refused with a text that says why.
#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "tessra/backend/shell/tests/two_nodes.h"

namespace tessra::testing {
namespace {

using nlohmann::json;
constexpr auto kPatience = std::chrono::seconds(30);

// An album as the albums screen writes it.
json album_content(const Node& creator, const std::string& name) {
  const json owner_or_admin = json::array({"uid", {{"role", "admin"}}});
  return {
      {"uid", buf(creator.uid)},
      {"name", name},
      {"members", json::array({{{"userId", buf(creator.uid)}, {"role", "admin"}}})},
      {"photos", json::array()},
      {"share", {{"self", true}}},
      {"write",
       {{"*", owner_or_admin},
        {"uid", "uid"},
        {"$delete", owner_or_admin},
        {"members", {{"allow", {{"role", "admin"}}}, {"add", {{"role", "admin"}}}, {"remove", {{"role", "admin"}}}}},
        {"photos",
         {{"allow", owner_or_admin},
          {"add", json::array({"uid", {{"role", "admin"}}, {{"role", "member"}}})},
          {"remove", owner_or_admin}}}}},
  };
}

json album_invite(const Node& inviter, const Node& invitee, const quor_test::Bytes& album, const std::string& name) {
  json invite = invite_content(inviter, invitee, album, name);
  invite["contextType"] = "album";
  return invite;
}

// A photo entry as the album's Add Photos writes it.
ds::Value photo_push(const std::string& name) {
  const quor_test::Bytes file(32, static_cast<uint8_t>(name.size() + name[0]));
  return value_of({{"$push", {{"photos", {{"file", {{"hash", buf(file)}, {"name", name}, {"type", "image/jpeg"}}}, {"caption", ""}}}}}});
}

// The album as "document.get" (the members panel's read) answers it on this
// node, or null.
json album_on(Node& n, const quor_test::Bytes& hash) {
  auto r = n.call("document.get", ds::array_value({ds::bytes_value(hash)}));
  if (!r || !appbase::testing::entry(*r, "ack")) return nullptr;
  return json_of(ack_data(*r));
}

bool lists_member(const json& album, const Node& who) {
  if (!album.is_object() || !album.contains("members") || !album["members"].is_array()) return false;
  for (const auto& m : album["members"]) {
    if (m.is_object() && m.value("userId", json()) == buf(who.uid)) return true;
  }
  return false;
}

size_t photo_count(const json& album) {
  return album.is_object() && album.contains("photos") && album["photos"].is_array() ? album["photos"].size() : 0;
}

// The hashes of the albums this node's "album.list" shows for its own identity.
std::vector<json> listed_albums(Node& n) {
  std::vector<json> out;
  auto r = n.call("album.list", ds::array_value({n.uid_value()}));
  if (!r) return out;
  for (const auto& row : json_of(ack_data(*r))) {
    if (row.is_object()) out.push_back(row.value("hash", json()));
  }
  return out;
}

bool lists_album(Node& n, const quor_test::Bytes& album) {
  for (const auto& h : listed_albums(n))
    if (h == buf(album)) return true;
  return false;
}

// B accepts the invitation once it has reached him; done when A lists him.
void join(Node& a, Node& b, const quor_test::Bytes& album, const quor_test::Bytes& invite) {
  ASSERT_TRUE(wait_for(
      [&] {
        auto r = b.call("invite.list", ds::array_value());
        if (!r) return false;
        for (const auto& row : json_of(ack_data(*r)))
          if (row.is_object() && row.value("hash", json()) == buf(invite)) return true;
        return false;
      },
      kPatience))
      << b.core->output();
  b.ok("invite.accept", ds::array_value({b.uid_value(), ds::bytes_value(invite)}));
  ASSERT_TRUE(wait_for([&] { return lists_member(album_on(a, album), b); }, kPatience))
      << album_on(a, album).dump() << "\n" << a.core->output();
  ASSERT_TRUE(wait_for([&] { return lists_member(album_on(b, album), b); }, kPatience))
      << album_on(b, album).dump() << "\n" << b.core->output();
}

TEST(TwoNodes, RemovedAlbumMemberStaysRemovedAndIsToldSo) {
  Node a, b;
  ASSERT_NO_FATAL_FAILURE(start_node(a, "alice"));
  ASSERT_NO_FATAL_FAILURE(start_node(b, "bob"));
  ASSERT_NO_FATAL_FAILURE(link(a, b));

  const quor_test::Bytes first = added_hash(a, "album", album_content(a, "Summer"));
  const quor_test::Bytes first_invite = added_hash(a, "invite", album_invite(a, b, first, "Summer"));
  ASSERT_NO_FATAL_FAILURE(join(a, b, first, first_invite));
  // As a member he adds the album's first photo.
  b.ok("document.edit", ds::array_value({b.uid_value(), value_of({{"hash", buf(first)}}), photo_push("one.jpg")}));
  ASSERT_TRUE(wait_for([&] { return photo_count(album_on(a, first)) == 1; }, kPatience)) << album_on(a, first).dump();

  a.ok("document.edit", ds::array_value({a.uid_value(), value_of({{"hash", buf(first)}}),
                                         value_of({{"$pull", {{"members", {{"userId", buf(b.uid)}}}}}})}));
  ASSERT_FALSE(lists_member(album_on(a, first), b));
  // The removal reaches B's own node: his window reads the album without him.
  ASSERT_TRUE(wait_for([&] { return !lists_member(album_on(b, first), b); }, kPatience))
      << album_on(b, first).dump() << "\n" << b.core->output();

  // A second invitation, accepted: A's task runs again over every accepted
  // invite, the first one included.
  const quor_test::Bytes second = added_hash(a, "album", album_content(a, "Winter"));
  const quor_test::Bytes second_invite = added_hash(a, "invite", album_invite(a, b, second, "Winter"));
  ASSERT_NO_FATAL_FAILURE(join(a, b, second, second_invite));
  settle(a, b);

  const json first_on_a = album_on(a, first), first_on_b = album_on(b, first);
  EXPECT_FALSE(lists_member(first_on_a, b)) << first_on_a.dump();
  EXPECT_FALSE(lists_member(first_on_b, b)) << first_on_b.dump();
  ASSERT_TRUE(first_on_b.is_object()) << "B no longer holds the album";
  EXPECT_EQ(first_on_b["members"].size(), 1u) << first_on_b.dump();
  // The page lists B's albums from "album.list": the second, not the first.
  EXPECT_TRUE(lists_album(b, second));
  EXPECT_FALSE(lists_album(b, first));

  // B's photo is refused on his own node, with the reason, and nothing forks.
  auto refused = b.call("document.edit", ds::array_value({b.uid_value(), value_of({{"hash", buf(first)}}), photo_push("two.jpg")}));
  ASSERT_TRUE(refused.has_value());
  ASSERT_TRUE(appbase::testing::entry(*refused, "err") != nullptr) << *refused;
  EXPECT_EQ(appbase::testing::err_msg(*refused), "You are no longer a member of this album") << *refused;
  EXPECT_EQ(photo_count(album_on(b, first)), 1u);
  settle(a, b);
  EXPECT_EQ(photo_count(album_on(a, first)), 1u);
  EXPECT_EQ(album_on(a, first), album_on(b, first));
}

}  // namespace
}  // namespace tessra::testing
