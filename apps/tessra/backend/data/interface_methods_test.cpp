// The write methods and reads the web interface relies on, against a real
// store and rendered.db: video posts, channel ownership, read cursors, the
// reset of this installation, online peers, and the joined reads.
#include <gtest/gtest.h>

#include <fstream>

#include "document-store/write_rules.h"
#include "quor-app-base/ds_endpoints.h"
#include "tessra/backend/data/data_test_fixture.h"
#include "tessra/backend/data/methods.h"
#include "tessra/backend/data/peers.h"
#include "tessra/backend/data/write_methods.h"

namespace tessra::data {
namespace {

using ds::Bytes;
using ds::Value;
using testing::hb;
using testing::hx;
using testing::js;

Value text(const char* s) { return ds::text_value(s); }
Value args(std::initializer_list<Value> items) { return ds::array_value(items); }
// Gives null for a missing key and for a value that is not a map. Tests that dereference the
// result directly count on the field being there.
const Value* get(const Value& m, const char* k) { return m.is_map() ? ds::map_get(m.map, k) : nullptr; }

// Wires a WriteContext to the fixture's store and database and replaces its outward effects with
// records: emitted topics land in a list and each clearing of the sync state adds one to a
// counter.
class InterfaceMethods : public testing::DataFixture {
 protected:
  void SetUp() override {
    // Must come first, because the context is filled from the store, db and dir that it creates.
    DataFixture::SetUp();
    ctx.store = store;
    ctx.rendered = db;
    ctx.files_dir = (dir / "files").string();
    // Keeps the topic and drops the payload; a test that needs payloads supplies its own callback.
    ctx.emit = [this](const std::string& topic, const ds::Array&) { topics.push_back(topic); };
    // A local copy lets the lambda below hold the store by shared pointer instead of reaching it
    // through this.
    auto s = store;
    ctx.add_document = [s](const std::string& type, const Value& content,
                           const Bytes& author) -> platform::Result<ds::Hash32, std::string> {
      // Adds through the same call as the channel helper, and turns its error into the plain text
      // that a WriteContext expects.
      auto hash = appbase::add_local_document(*s, author, type, ds::Document::from_value(content).value());
      if (!hash) return platform::fail(hash.error().display());
      return hash.value();
    };
    ctx.clear_sync_state = [this] { cleared++; };
  }

  // A channel of `owner` with the type's own rules, as the channel form makes it.
  ds::Hash32 channel(const Bytes& owner, const std::string& name) {
    ds::Document doc = ds::Document::from_value(js(R"({"name":")" + name + R"(","share":{"public":{"license":"SRL"}}})")).value();
    // The rules are written into the document itself from the registered channel schema, as the
    // ownership tests need a channel that carries them.
    doc.set("write", ds::describe_write_rules(*store->registry.get_schema("channel")));
    auto h = appbase::add_local_document(*store, owner, "channel", std::move(doc));
    EXPECT_TRUE(h.ok()) << (h ? "" : h.error().display());
    return h.ok() ? h.value() : ds::Hash32{};
  }
  // A complete post, with channelId in the {"__buf": hex} form that the channel filter of
  // video_post_list looks for in the JSON.
  Value post(const ds::Hash32& in_channel, const std::string& title) {
    return js(R"({"title":")" + title + R"(","description":"d","tags":["x"],"channelId":{"__buf":")" +
              hx(hb(in_channel)) + R"("},"videoFile":{"hash":)" + testing::buf(9) +
              R"(,"name":"v.mp4","type":"video/mp4"}})");
  }
  // The options argument of video_post_add: a share that points at a channel by its hash.
  Value share_ref(const ds::Hash32& h) {
    return ds::map_value({{text("share"), ds::map_value({{text("ref"), ds::bytes_value(hb(h))}})}});
  }

  WriteContext ctx;
  std::vector<std::string> topics;
  int cleared = 0;
  // Two distinct 32-byte identities; alice owns the channels in these tests and bob is the
  // outsider or the new owner.
  Bytes alice = Bytes(32, 0xa1), bob = Bytes(32, 0xb0);
};

// Follows a post from the add call to the filtered list and the stored document, then checks that
// refused adds leave nothing behind.
TEST_F(InterfaceMethods, VideoPostAddMakesAChildOfItsChannelListedUnderIt) {
  const ds::Hash32 c = channel(alice, "films");
  MethodReply added = video_post_add(ctx, args({ds::bytes_value(alice), post(c, "first"), share_ref(c)}));
  ASSERT_TRUE(added.ok) << added.msg;
  ASSERT_TRUE(added.data.is_bytes() && added.data.bytes.size() == 32);
  // Exactly one topic is expected, since the channel helper adds its document without going
  // through ctx.
  EXPECT_EQ(topics, std::vector<std::string>{"peer.notify"});

  Value listed = video_post_list(db, args({ds::map_value({{text("channelId"), ds::bytes_value(hb(c))}})})).data;
  ASSERT_EQ(listed.array.size(), 1u) << listed;
  const Value& row = listed.array[0];
  EXPECT_EQ(*get(row, "hash"), added.data);
  EXPECT_EQ(*get(row, "uid"), ds::bytes_value(alice));
  EXPECT_EQ(*get(row, "title"), text("first"));
  // The stored post hangs under the channel and shares as the channel does.
  auto stored = store->persistence->get_document(ds::hash_from_hex(hx(added.data.bytes)).value()).value().value();
  EXPECT_EQ(stored.doc.parent(), c);
  // The caller named the channel by hash, yet the stored reference is the word "parent", which
  // ties the share to the parent checked just above.
  EXPECT_EQ(*get(*stored.doc.get("share"), "ref"), text("parent"));
  EXPECT_TRUE(stored.doc.get("write"));

  // Who has no part in the channel may not post in it: the rule's refusal.
  MethodReply refused = video_post_add(ctx, args({ds::bytes_value(bob), post(c, "intruder"), share_ref(c)}));
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.code, 500);
  // rfind with position 0 can match only at the start, so comparing with 0 is a prefix test. It
  // leaves the details after the prefix free to vary.
  EXPECT_EQ(refused.msg.rfind("videoPost.add: write-rule validation failed", 0), 0u) << refused.msg;

  // A second channel that really exists and belongs to alice, so the share.ref case below can fail
  // only because the reference and the post's channelId differ.
  const ds::Hash32 other = channel(alice, "elsewhere");
  // Each row is an argument list with its expected code and message prefix. They go from a wrong
  // outer shape to a missing field, a malformed channelId, a mismatched reference and last a post
  // without a videoFile, which gets as far as the add and so answers 500 instead of 400.
  struct Case {
    Value a;
    int64_t code;
    std::string prefix;
  } cases[] = {
      {js("{}"), 400, "args must be array"},
      {args({ds::bytes_value(alice)}), 400, "expected [uid: bytes, content: map, options?]"},
      {args({ds::bytes_value(alice), js(R"({"title":"t","channelId":"abc"})")}), 400, "channelId must be a 32-byte hash"},
      {args({ds::bytes_value(alice), post(c, "x"), share_ref(other)}), 400, "share.ref must name the post's channel"},
      {args({ds::bytes_value(alice), js(R"({"title":"no file","description":"d"})")}), 500, "videoPost.add: "},
  };
  for (const auto& k : cases) {
    MethodReply r = video_post_add(ctx, k.a);
    EXPECT_FALSE(r.ok) << k.a;
    EXPECT_EQ(r.code, k.code) << k.a << " " << r.msg;
    EXPECT_EQ(r.msg.rfind(k.prefix, 0), 0u) << r.msg;
  }
  // Still just the first post: neither bob's attempt nor one of the failed cases was stored.
  EXPECT_EQ(video_post_list(db, args({})).data.array.size(), 1u);
}

// Hands a channel from alice to bob by updating its uid, then shows that the rules follow the new
// owner: alice can no longer take it back, while bob can rename it.
TEST_F(InterfaceMethods, ChannelUpdateTransfersOwnershipUnderTheChannelsRules) {
  const ds::Hash32 c = channel(alice, "mine");
  // The channel is named by hex text here and by raw bytes in bob's update further down, so both
  // accepted forms are exercised.
  const Value hex = ds::text_value(hx(hb(c)));
  MethodReply moved = channel_update(ctx, args({ds::bytes_value(alice), hex, ds::map_value({{text("uid"), ds::bytes_value(bob)}})}));
  ASSERT_TRUE(moved.ok) << moved.msg;
  Value listed = channel_list(db, args({})).data;
  // One row after the transfer shows that the listed channel was changed in place and not joined
  // by a second one.
  ASSERT_EQ(listed.array.size(), 1u);
  EXPECT_EQ(*get(listed.array[0], "uid"), ds::bytes_value(bob));

  // The former owner has lost it; the new one edits.
  MethodReply back = channel_update(ctx, args({ds::bytes_value(alice), hex, ds::map_value({{text("uid"), ds::bytes_value(alice)}})}));
  EXPECT_FALSE(back.ok);
  EXPECT_EQ(back.msg.rfind("channel.update: write-rule validation failed", 0), 0u) << back.msg;
  EXPECT_TRUE(channel_update(ctx, args({ds::bytes_value(bob), ds::bytes_value(hb(c)),
                                        ds::map_value({{text("name"), text("ours")}})})).ok);
  EXPECT_EQ(*get(channel_list(db, args({})).data.array[0], "name"), text("ours"));

  // This document exists but is a profile, so its 404 below comes from the type and not from an
  // unknown hash.
  const ds::Hash32 not_channel = seed(R"({"_type":"profile","alias":"p","time":1})");
  struct Case {
    Value a;
    int64_t code;
    std::string msg;
  } cases[] = {
      {js("[]"), 400, "expected [uid: bytes, channel: bytes|hex, fields: map]"},
      {args({ds::bytes_value(bob), text("zz"), js(R"({"name":"n"})")}), 400, "hash must be 32 bytes or 64 hex digits"},
      {args({ds::bytes_value(bob), hex, js("{}")}), 400, "fields must not be empty"},
      {args({ds::bytes_value(bob), hex, js(R"({"$set":{"name":"n"}})")}), 400, "field names must be plain text"},
      {args({ds::bytes_value(bob), ds::bytes_value(hb(not_channel)), js(R"({"name":"n"})")}), 404, "channel not found"},
  };
  // Messages are compared whole here. The calls use bob, the current owner, so ownership is not
  // what turns them down.
  for (const auto& k : cases) {
    MethodReply r = channel_update(ctx, k.a);
    EXPECT_EQ(r.code, k.code) << k.a;
    EXPECT_EQ(r.msg, k.msg) << k.a;
  }
}

// Checks that a read position moves only forward and that each pair of user and discussion keeps a
// single cursor document.
TEST_F(InterfaceMethods, ReadCursorMarkRecordsTheNewestPositionInOneDocument) {
  const Value uid = ds::bytes_value(alice), chat = ds::bytes_value(Bytes(32, 0xd1));
  // Marking 100 records 100; marking the older 50 leaves 100 in place; marking 250.7 moves on and
  // is recorded as the integer 250.
  struct Step {
    Value time;
    int64_t recorded;
  } steps[] = {{ds::int_value(100), 100}, {ds::int_value(50), 100}, {ds::float_value(250.7), 250}};
  Value first_hash;
  for (const auto& s : steps) {
    MethodReply r = read_cursor_mark(ctx, args({uid, chat, s.time}));
    ASSERT_TRUE(r.ok) << r.msg;
    EXPECT_EQ(*get(r.data, "lastReadTime"), ds::int_value(s.recorded));
    // Remembers the hash from the first step; the later steps must return the same one, which
    // shows that the document is updated and not replaced.
    if (first_hash.is_null()) first_hash = *get(r.data, "hash");
    EXPECT_EQ(*get(r.data, "hash"), first_hash);
    EXPECT_EQ(*get(read_cursor_get(db, args({uid, chat})).data, "lastReadTime"), ds::int_value(s.recorded));
  }
  EXPECT_EQ(read_cursor_list(db, args({uid})).data.array.size(), 1u);
  // Another discussion gets a cursor of its own; another user's stays apart.
  EXPECT_TRUE(read_cursor_mark(ctx, args({uid, ds::bytes_value(Bytes(32, 0xd2)), ds::int_value(1)})).ok);
  EXPECT_TRUE(read_cursor_mark(ctx, args({ds::bytes_value(bob), chat, ds::int_value(7)})).ok);
  // Alice now has two, one for each discussion she marked. Bob's cursor on the shared discussion
  // is not counted among them.
  EXPECT_EQ(read_cursor_list(db, args({uid})).data.array.size(), 2u);
  EXPECT_EQ(*get(read_cursor_get(db, args({ds::bytes_value(bob), chat})).data, "lastReadTime"), ds::int_value(7));

  // In turn: arguments that are not an array, a missing time, a time given as text, and a
  // discussion id of 3 bytes instead of 32.
  for (const Value& bad : {js("{}"), args({uid, chat}), args({uid, chat, text("77")}),
                           args({uid, ds::bytes_value(Bytes(3, 1)), ds::int_value(1)})}) {
    MethodReply r = read_cursor_mark(ctx, bad);
    EXPECT_EQ(r.code, 400) << bad;
  }
}

// Fills the documents, the tables and the files directory, then compares a refused call, which
// must change nothing, with a confirmed one.
TEST_F(InterfaceMethods, SystemNukeClearsThisInstallationOnlyAndOnlyWhenConfirmed) {
  namespace fs = std::filesystem;
  channel(alice, "gone soon");
  seed(R"({"_type":"profile","alias":"p","time":1})");
  // Video progress is written through the database handle and is not among the stored documents,
  // so it must be emptied as well but adds nothing to the count of documents.
  ASSERT_TRUE(video_progress_set(db, args({text("abc"), ds::int_value(5)})).ok);
  const fs::path files = dir / "files";
  fs::create_directories(files / ".meta");
  fs::create_directories(files / "cache");
  // Of the three files written here only this one adds to the count in the reply; the record in
  // .meta and the image in cache are removed without being counted.
  std::ofstream(files / "aa") << "x";
  std::ofstream(files / ".meta" / "aa.json") << "{}";
  std::ofstream(files / "cache" / "aa-small.jpg") << "j";
  // Something of another's that a link in the store points at.
  const fs::path outside = dir / "someone-elses";
  fs::create_directories(outside);
  std::ofstream(outside / "keep.txt") << "mine";
  // The first path is the target and the second the link, so files/link leads out of the files
  // directory. A removal that followed it would delete keep.txt.
  fs::create_directory_symlink(outside, files / "link");

  MethodReply unconfirmed = system_nuke(ctx, args({text("yes")}));
  EXPECT_EQ(unconfirmed.code, 400);
  EXPECT_EQ(unconfirmed.msg, "system.nuke: confirmation required");
  EXPECT_EQ(channel_list(db, args({})).data.array.size(), 1u);
  EXPECT_TRUE(fs::exists(files / "aa"));

  MethodReply done = system_nuke(ctx, args({text(kNukeConfirmation)}));
  ASSERT_TRUE(done.ok) << done.msg;
  // The channel and the seeded profile make two.
  EXPECT_EQ(*get(done.data, "documents"), ds::int_value(2));
  EXPECT_EQ(*get(done.data, "files"), ds::int_value(1));
  EXPECT_TRUE(store->persistence->query_documents({}).value().empty());
  EXPECT_TRUE(channel_list(db, args({})).data.array.empty());
  EXPECT_TRUE(profile_list(db, args({})).data.array.empty());
  EXPECT_TRUE(video_progress_list(db, args({})).data.array.empty());
  EXPECT_FALSE(fs::exists(files / "aa"));
  EXPECT_FALSE(fs::exists(files / ".meta"));
  // symlink_status looks at the link itself. A plain exists would follow it to the outside
  // directory, which is still there, and report true.
  EXPECT_FALSE(fs::exists(fs::symlink_status(files / "link")));
  // The cache directory must survive empty, unlike .meta, which goes altogether.
  EXPECT_TRUE(fs::is_directory(files / "cache"));
  EXPECT_TRUE(fs::is_empty(files / "cache"));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  // One and not two, so the unconfirmed call did not touch the sync state.
  EXPECT_EQ(cleared, 1);
  EXPECT_EQ(topics.back(), "document.changed");
  // The store still works afterwards.
  channel(alice, "fresh start");
  // A new channel can be added and listed, so the tables were emptied but are still usable.
  EXPECT_EQ(channel_list(db, args({})).data.array.size(), 1u);
}

// Presence is kept by session while the list shows peers, so a peer on two machines appears once
// and leaves the list only when both sessions have ended.
TEST_F(InterfaceMethods, OnlinePeersAreListedOnceAndTheirComingAndGoingIsTold) {
  std::vector<std::pair<std::string, Value>> told;
  // The callback holds told by reference. told is declared first and so is destroyed after
  // presence.
  PeerPresence presence([&](const std::string& topic, const ds::Array& payload) {
    told.emplace_back(topic, payload.empty() ? ds::null_value() : payload[0]);
  });
  const PeerSession one{alice, bob, Bytes(32, 1), Bytes(32, 2), "tessra"};
  PeerSession two = one;
  two.rhid = Bytes(32, 3);  // the same peer on a second machine
  presence.online(one);
  presence.online(two);
  // Repeats a session already online. It is still announced, but does not need a second offline:
  // one call for each machine empties the list below.
  presence.online(one);
  EXPECT_EQ(peers_online(presence, args({})).data, args({ds::bytes_value(bob)}));
  presence.offline(one);
  // Bob remains listed through the second machine.
  EXPECT_EQ(peers_online(presence, args({})).data, args({ds::bytes_value(bob)}));
  presence.offline(two);
  EXPECT_TRUE(peers_online(presence, args({})).data.array.empty());
  // Three online calls and two offline calls, each told once and in order, so index 4 is the end
  // of the second machine's session.
  ASSERT_EQ(told.size(), 5u);
  EXPECT_EQ(told[0].first, "peer.online");
  EXPECT_EQ(*get(told[0].second, "ruid"), ds::bytes_value(bob));
  EXPECT_EQ(*get(told[0].second, "luid"), ds::bytes_value(alice));
  EXPECT_EQ(told[4].first, "peer.offline");
  EXPECT_EQ(*get(told[4].second, "rhid"), ds::bytes_value(Bytes(32, 3)));
}

// Checks what the two reads add to a document: an invite row gains the local identity it was
// stored under, and a subscription gains the channel it names when that channel is held.
TEST_F(InterfaceMethods, InviteRowsCarryTheirLocalIdentityAndSubscriptionsTheirChannel) {
  const Bytes local(32, 0x5a);
  seed(R"({"_type":"invite","uid":)" + testing::buf(1) + R"(,"invitee":)" + testing::buf(2) +
           R"(,"context":)" + testing::buf(3) + R"(,"status":"pending","time":1})",
       local);
  Value invites = invite_list(db, args({})).data;
  ASSERT_EQ(invites.array.size(), 1u);
  // The identity was passed to seed beside the document and is not in its JSON, so it must come
  // from the stored row.
  EXPECT_EQ(*get(invites.array[0], "luid"), ds::bytes_value(local));
  EXPECT_EQ(*get(invites.array[0], "status"), text("pending"));

  const ds::Hash32 c = seed(R"({"_type":"channel","name":"joined","time":1})");
  seed(R"({"_type":"subscription","uid":)" + testing::buf(1) + R"(,"channelHash":{"__buf":")" + hx(hb(c)) +
       R"("},"time":2})");
  // Names a channel hash that was never seeded. Its time of 1 is older than the other's 2, which
  // puts it second in the list.
  seed(R"({"_type":"subscription","uid":)" + testing::buf(1) + R"(,"channelHash":)" + testing::buf(0xee) +
       R"(,"time":1})");
  Value subs = subscription_list(db, args({ds::bytes_value(Bytes(32, 1))})).data;
  // Both rows must be there: a subscription whose channel cannot be found is listed without the
  // channel field, not dropped.
  ASSERT_EQ(subs.array.size(), 2u) << subs;
  const Value* joined = get(subs.array[0], "channel");
  ASSERT_TRUE(joined) << subs.array[0];
  EXPECT_EQ(*get(*joined, "hash"), ds::bytes_value(hb(c)));
  EXPECT_EQ(*get(*joined, "name"), text("joined"));
  EXPECT_FALSE(get(subs.array[1], "channel"));  // a channel this node does not hold
}

}  // namespace
}  // namespace tessra::data
