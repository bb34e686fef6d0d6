/*
 * Exercises the member, channel, profile, subscription, read cursor and schema methods over seeded
 * documents, and file_info over a directory it fills by hand. Each call goes straight to the
 * method with an argument array and the reply is compared by data, code or message. The file test
 * does not touch the database: it writes content files and their JSON metadata under the fixture's
 * directory and passes that path in.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "tessra/backend/data/data_test_fixture.h"
#include "tessra/backend/data/files_method.h"
#include "tessra/backend/data/methods.h"

namespace tessra::data {
namespace {

using ds::Bytes;
using ds::Value;
using testing::buf;
using testing::hb;
using testing::hx;
using testing::js;

class OtherMethodsTest : public testing::DataFixture {
 protected:
  static Value args(std::initializer_list<Value> items) { return ds::array_value(items); }
  static Value bytes(uint8_t fill, size_t n = 32) { return ds::bytes_value(Bytes(n, fill)); }
};

TEST_F(OtherMethodsTest, ListsByMemberAndByChannel) {
  // One user holds two roles in this presentation, and the list by member must still return it
  // once.
  seed(R"({"_type":"presentation","name":"twice","time":1,"members":[{"userId":)" + buf(1) +
       R"(,"role":"admin"},{"userId":)" + buf(1) + R"(,"role":"member"}]})");
  seed(R"({"_type":"videoPost","title":"in c","description":"d","time":1,"channelId":)" + buf(0xc1) +
       R"(,"videoFile":{"hash":)" + buf(9) + R"(,"name":"v","type":"video/mp4"}})");
  seed(R"({"_type":"videoPost","title":"elsewhere","description":"d","time":2,"videoFile":{"hash":)" + buf(8) +
       R"(,"name":"v","type":"video/mp4"}})");
  EXPECT_EQ(member_list(db, "presentation.list", "presentation", args({bytes(1)})).data.array.size(), 1u);
  // A uid of the wrong length is accepted as bytes and simply matches nothing, while text in its
  // place is an argument error.
  EXPECT_TRUE(member_list(db, "playlist.list", "playlist", args({bytes(1, 5)})).data.array.empty());
  EXPECT_EQ(member_list(db, "album.list", "album", args({ds::text_value("abc")})).msg,
            "expected [uid: bytes]");
  // The channelId key appears twice, as text and then as bytes. The text entry must not hide the
  // bytes one, so the filter applies and one of the two posts is left.
  EXPECT_EQ(video_post_list(db, args({ds::map_value({{ds::text_value("channelId"), ds::text_value("x")},
                                                      {ds::text_value("channelId"), bytes(0xc1)}})}))
                .data.array.size(),
            1u);
  // The same channel given as hex text does not filter, and both posts come back.
  EXPECT_EQ(video_post_list(db, args({js(R"({"channelId":")" + hx(Bytes(32, 0xc1)) + R"("})")})).data.array.size(),
            2u);
  EXPECT_EQ(channel_list(db, args({ds::text_value("x")})).data.array.size(), 0u);
}

TEST_F(OtherMethodsTest, ProfilesSubscriptionsAndReadCursors) {
  auto profile = seed(R"({"_type":"profile","uid":)" + buf(1) + R"(,"alias":"a"})");
  auto sub = seed(R"({"_type":"subscription","uid":)" + buf(1) + R"(,"channelHash":)" + buf(0xc1) + "}");
  auto cursor = seed(R"({"_type":"readCursor","uid":)" + buf(1) + R"(,"discussionHash":)" + buf(0xd1) +
                     R"(,"lastReadTime":42})");
  // This cursor and the next hold a fractional and a missing lastReadTime, the two cases where get
  // cannot return the stored value as an integer.
  seed(R"({"_type":"readCursor","uid":)" + buf(1) + R"(,"discussionHash":)" + buf(0xd2) + R"(,"lastReadTime":1.5})");
  seed(R"({"_type":"readCursor","uid":)" + buf(1) + R"(,"discussionHash":)" + buf(0xd3) + "}");

  EXPECT_EQ(profile_get(db, args({bytes(1)})).data.map[0].value, ds::bytes_value(hb(profile)));
  // A user without a profile gets null data, not an empty map.
  EXPECT_TRUE(profile_get(db, args({bytes(2)})).data.is_null());
  EXPECT_EQ(profile_get(db, js("{}")).msg, "args must be array");
  // The argument is a bare number, which profile_list ignores, whereas profile_get insists on an
  // array.
  EXPECT_EQ(profile_list(db, js("7")).data.array.size(), 1u);

  EXPECT_EQ(subscription_check(db, args({bytes(1), bytes(0xc1)})).data,
            ds::map_value({{ds::text_value("subscribed"), ds::bool_value(true)},
                           {ds::text_value("hash"), ds::bytes_value(hb(sub))}}));
  // The hash key is left out altogether when there is no subscription, so a caller must test for
  // its presence.
  EXPECT_EQ(subscription_check(db, args({bytes(1), bytes(0xc2)})).data,
            ds::map_value({{ds::text_value("subscribed"), ds::bool_value(false)}}));
  EXPECT_EQ(subscription_check(db, args({bytes(1), ds::text_value(hx(Bytes(32, 0xc1)))})).msg,
            "expected [bytes, bytes]");

  EXPECT_EQ(read_cursor_get(db, args({bytes(1), bytes(0xd1)})).data,
            ds::map_value({{ds::text_value("hash"), ds::bytes_value(hb(cursor))},
                           {ds::text_value("lastReadTime"), ds::int_value(42)}}));
  // With no cursor stored, the reply has no hash and a time of 0. A stored cursor that lacks the
  // time also reads as 0 but keeps its hash, which is why the next check looks at the second
  // entry.
  EXPECT_EQ(read_cursor_get(db, args({bytes(1), bytes(0xd9)})).data,
            ds::map_value({{ds::text_value("lastReadTime"), ds::int_value(0)}}));
  EXPECT_EQ(read_cursor_get(db, args({bytes(1), bytes(0xd3)})).data.map[1].value, ds::int_value(0));
  // A time of 1.5 is answered with an error, neither cut to 1 nor replaced by 0. The list below
  // still counts that cursor among its three.
  EXPECT_EQ(read_cursor_get(db, args({bytes(1), bytes(0xd2)})).code, 500);
  EXPECT_EQ(read_cursor_list(db, args({bytes(1)})).data.array.size(), 3u);

}

TEST_F(OtherMethodsTest, SchemaBrowsingNamesOnlyTablesAndBindsValues) {
  for (int i = 0; i < 3; ++i) seed(R"({"_type":"channel","name":"c)" + std::to_string(i) + R"(","time":)" + std::to_string(i) + "}");
  EXPECT_EQ(schema_documents(db, args({ds::text_value("channel")})).data.array.size(), 3u);
  EXPECT_EQ(schema_documents(db, args({ds::text_value("channel"), js(R"({"limit":2})")})).data.array.size(), 2u);
  EXPECT_EQ(schema_documents(db, args({ds::text_value("channel"), js(R"({"limit":-1})")})).data.array.size(), 3u);
  auto injected = schema_documents(db, args({ds::text_value("channel; DROP TABLE channel")}));
  EXPECT_EQ(injected.code, 500);
  // The semicolon and each space become underscores, which leaves one harmless identifier; the
  // failure is then an ordinary missing table, and the message shows the name that was tried.
  EXPECT_NE(injected.msg.find("schema.documents: no such table: channel__DROP_TABLE_channel"), std::string::npos)
      << injected.msg;
  EXPECT_EQ(schema_documents(db, args({ds::text_value("channel")})).data.array.size(), 3u);
  EXPECT_EQ(schema_documents(db, args({ds::text_value("video_progress")})).code, 500);
  EXPECT_EQ(schema_documents(db, args({ds::int_value(42)})).msg, "expected [type: string]");
  // Argument positions in the message count from 0, so "arg 1" is the second one, missing here. A
  // first argument that is not text gets the full signature instead.
  EXPECT_EQ(schema_temporal(db, args({ds::text_value("discussion_members")})).msg, "expected docHash: bytes at arg 1");
  EXPECT_EQ(schema_temporal(db, args({bytes(1), bytes(1)})).msg, "expected [table: string, docHash: bytes]");
}

TEST_F(OtherMethodsTest, FileInfoFromTheStoreDirectory) {
  auto files = dir / "files";
  std::filesystem::create_directories(files / ".meta");
  // Three states of a stored file: metadata with content, content alone, and unreadable metadata
  // without content.
  const std::string with_meta = hx(Bytes(32, 0xf1)), bare = hx(Bytes(32, 0xf2)), broken = hx(Bytes(32, 0xf3));
  // Each stream is a temporary, closed at the end of its statement, so the bytes are on disk
  // before file_info reads them.
  std::ofstream(files / with_meta) << "abc";
  std::ofstream(files / ".meta" / (with_meta + ".json"))
      << R"({"type":"image/png","size":3,"name":"a.png","hash":")" << with_meta << R"("})";
  std::ofstream(files / bare) << "12345";
  std::ofstream(files / ".meta" / (broken + ".json")) << "{not json";

  auto got = file_info(files.string(), args({bytes(0xf1)}));
  ASSERT_TRUE(got.ok) << got.msg;
  std::vector<std::string> keys;
  for (const auto& e : got.data.map) keys.push_back(e.key.text);
  // The metadata was written with type first and hash last, so this order comes from the method
  // and not from the JSON. The content flag follows as the last entry, true because the content
  // file exists.
  EXPECT_EQ(keys, (std::vector<std::string>{"hash", "name", "size", "type", "content"}));
  EXPECT_EQ(got.data.map.back().value, ds::bool_value(true));
  // Without metadata the size is taken from the content file: "12345" gives 5. The hash may be hex
  // text here as well as bytes.
  auto fallback = file_info(files.string(), args({ds::text_value(bare)}));
  EXPECT_EQ(*ds::map_get(fallback.data.map, "size"), ds::int_value(5));
  // Metadata that exists but does not parse has its own message, distinct from the one for a hash
  // with neither file.
  EXPECT_EQ(file_info(files.string(), args({ds::text_value(broken)})).msg, "meta JSON malformed");
  EXPECT_EQ(file_info(files.string(), args({bytes(0xf4)})).msg, "File not found (meta missing)");
  // Only hex digits name a file: no path can be smuggled in.
  for (const char* t : {"../secret", "", "ab/cd"}) {
    EXPECT_EQ(file_info(files.string(), args({ds::text_value(t)})).msg, "expected [hash]") << t;
  }
}

}  // namespace
}  // namespace tessra::data
