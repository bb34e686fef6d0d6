// What the web interface's screens need across two machines: a video post
// made with "videoPost.add" reaches the peer under its channel; a deleted
// channel shows in the trash as one group and "trash.restore" brings the
// whole group back on both nodes; and the window's signal stream hears of
// the peer coming online and going away. A pull that brought something ends
// with "document.changed" on the receiver's stream.
#include <algorithm>
#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "tessra/backend/shell/tests/two_nodes.h"

namespace tessra::testing {
namespace {

using nlohmann::json;
constexpr auto kPatience = std::chrono::seconds(30);

// A channel shared with `viewer`, with the type's own rules, as the channel
// form makes it.
quor_test::Bytes make_channel(Node& n, const Node& viewer, const std::string& name) {
  json content = {{"name", name}, {"share", {{"users", {{viewer.uid_hex(), {{"license", "SRL"}}}}}}}};
  content["write"] = json_of(n.ok("schema.writeRules", ds::array_value({ds::text_value("channel")})));
  return added_hash(n, "channel", content);
}

// A post as the video form sends it: content, then {share: {ref: channel}}.
quor_test::Bytes add_video(Node& n, const quor_test::Bytes& channel, const std::string& title) {
  json content = {{"title", title},
                  {"description", "filmed on the way"},
                  {"tags", json::array({"trip"})},
                  {"channelId", buf(channel)},
                  {"videoFile", {{"hash", buf(quor_test::Bytes(32, 0x42))}, {"name", "trip.mp4"}, {"type", "video/mp4"}}}};
  json options = {{"share", {{"ref", buf(channel)}}}};
  ds::Value h = n.ok("videoPost.add", ds::array_value({n.uid_value(), value_of(content), value_of(options)}));
  EXPECT_TRUE(h.is_bytes() && h.bytes.size() == 32) << h;
  return h.is_bytes() ? h.bytes : quor_test::Bytes{};
}

// The channel's posts on this node, as its channel view lists them.
json videos_on(Node& n, const quor_test::Bytes& channel) {
  auto r = n.call("videoPost.list", ds::array_value({value_of({{"channelId", buf(channel)}})}));
  return r ? json_of(ack_data(*r)) : json::array();
}

bool lists(const json& rows, const quor_test::Bytes& hash) {
  return rows.is_array() && std::any_of(rows.begin(), rows.end(), [&](const json& r) {
           return r.is_object() && r.value("hash", json()) == buf(hash);
         });
}

json channels_on(Node& n) {
  auto r = n.call("channel.list", ds::array_value());
  return r ? json_of(ack_data(*r)) : json::array();
}

// The payloads of `topic` on n's signal stream that name `ruid`.
size_t told_about(Node& n, const std::string& topic, const quor_test::Bytes& ruid) {
  size_t count = 0;
  for (const auto& s : n.signals()) {
    if (s.array.size() != 2 || !s.array[0].is_text(topic) || !s.array[1].is_map()) continue;
    const ds::Value* r = ds::map_get(s.array[1].map, "ruid");
    if (r && r->is_bytes() && r->bytes == ruid) count++;
  }
  return count;
}

TEST(TwoNodesInterface, VideoPostReachesThePeerAndATrashedGroupComesBackOnBoth) {
  Node a, b;
  ASSERT_NO_FATAL_FAILURE(start_node(a, "alice"));
  ASSERT_NO_FATAL_FAILURE(start_node(b, "bob"));
  ASSERT_NO_FATAL_FAILURE(link(a, b));
  ASSERT_NO_FATAL_FAILURE(follow_bus(b));

  const quor_test::Bytes channel = make_channel(a, b, "Travels");
  const quor_test::Bytes video = add_video(a, channel, "Mountain pass");
  ASSERT_EQ(video.size(), 32u);
  json here = videos_on(a, channel);
  ASSERT_TRUE(lists(here, video)) << here.dump();
  EXPECT_EQ(here[0].value("uid", json()), buf(a.uid));

  // B gets it like any post: under its channel, by its author.
  ASSERT_TRUE(wait_for([&] { return lists(videos_on(b, channel), video); }, kPatience))
      << a.core->output() << "\n----\n" << b.core->output();
  const json there = videos_on(b, channel);
  EXPECT_EQ(there[0].value("uid", json()), buf(a.uid));
  EXPECT_EQ(there[0].value("title", ""), "Mountain pass");
  // Both cores find the author's signature good, on the author's node and on
  // the peer's.
  for (Node* n : {&a, &b}) {
    const json verdict = json_of(n->ok("debug.document.verify", ds::array_value({ds::bytes_value(video)})));
    ASSERT_TRUE(verdict.contains("signatures") && verdict["signatures"].size() == 1) << n->name << ": " << verdict.dump();
    EXPECT_EQ(verdict["signatures"][0].value("valid", false), true) << n->name << ": " << verdict.dump();
  }
  EXPECT_TRUE(lists(channels_on(b), channel));
  // The pull that brought it ended with the window told to re-read.
  EXPECT_TRUE(wait_for([&] { return appbase::testing::count_topic(b.signals(), "document.changed") > 0; }, kPatience));

  // Deleting the channel takes its post along, as one group, on both sides.
  ds::Value deleted = a.ok("document.delete", ds::array_value({a.uid_value(), ds::bytes_value(channel)}));
  ASSERT_EQ(deleted.array.size(), 2u) << deleted;
  const json trash = json_of(a.ok("trash.list", ds::array_value({value_of({{"limit", 100}})})));
  ASSERT_TRUE(trash.is_array() && trash.size() == 2) << trash.dump();
  EXPECT_EQ(trash[0].value("group", json()), trash[1].value("group", json()));
  EXPECT_TRUE(lists(trash, channel) && lists(trash, video)) << trash.dump();
  for (const auto& e : trash) {
    EXPECT_TRUE(e["deletedAt"].is_number_integer());
    EXPECT_TRUE(e["content"].is_object());
  }
  ASSERT_TRUE(wait_for([&] { return !lists(channels_on(b), channel) && !lists(videos_on(b, channel), video); },
                       kPatience))
      << b.core->output();

  // B may not restore what it may not delete.
  auto refused = b.call("trash.restore", ds::array_value({b.uid_value(), ds::bytes_value(video)}));
  ASSERT_TRUE(refused);
  EXPECT_FALSE(appbase::testing::entry(*refused, "ack")) << *refused;

  const json restored =
      json_of(a.ok("trash.restore", ds::array_value({a.uid_value(), ds::text_value(ds::to_hex(video))})));
  ASSERT_TRUE(restored.contains("restored")) << restored.dump();
  EXPECT_EQ(restored["restored"].size(), 2u);
  for (const auto& h : {channel, video})
    EXPECT_NE(std::find(restored["restored"].begin(), restored["restored"].end(), buf(h)), restored["restored"].end());
  EXPECT_TRUE(lists(channels_on(a), channel));
  EXPECT_TRUE(lists(videos_on(a, channel), video));
  EXPECT_TRUE(json_of(a.ok("trash.list", ds::array_value())).empty());
  ASSERT_TRUE(wait_for([&] { return lists(channels_on(b), channel) && lists(videos_on(b, channel), video); },
                       kPatience))
      << b.core->output();
}

TEST(TwoNodesInterface, WindowHearsThePeerComeOnlineAndGoAway) {
  Node a, b;
  ASSERT_NO_FATAL_FAILURE(start_node(a, "alice"));
  ASSERT_NO_FATAL_FAILURE(start_node(b, "bob"));
  ASSERT_NO_FATAL_FAILURE(follow_bus(a));
  EXPECT_TRUE(a.ok("peers.online", ds::array_value()).array.empty());

  ASSERT_NO_FATAL_FAILURE(link(a, b));
  ASSERT_TRUE(wait_for([&] { return told_about(a, "peer.online", b.uid) > 0; }, kPatience));
  for (const auto& s : a.signals()) {
    if (!s.array[0].is_text("peer.online")) continue;
    const ds::Value* luid = ds::map_get(s.array[1].map, "luid");
    ASSERT_TRUE(luid);
    EXPECT_EQ(*luid, a.uid_value());
  }
  EXPECT_EQ(a.ok("peers.online", ds::array_value()), ds::array_value({b.uid_value()}));

  // B's core goes away: every session with it ends and the window is told
  // promptly, as A's core sees the link close at once (no wait for a time-out).
  b.core.reset();
  ASSERT_TRUE(wait_for([&] { return a.ok("peers.online", ds::array_value()).array.empty(); }, std::chrono::seconds(5)))
      << a.core->output();
  EXPECT_GE(told_about(a, "peer.offline", b.uid), 1u);
}

}  // namespace
}  // namespace tessra::testing
