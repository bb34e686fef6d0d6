/*
 * Seeds JSON documents through the fixture and calls the discussion, comment and video progress
 * methods as plain functions on the same db handle, with no responder or task between. Arguments
 * are built as the array a request would carry, and replies are checked by data, code and message.
 * The fixture's seed returns the new document's hash, which later documents use as a parent or
 * replyTo link. Within a test the order counts: later seeds and progress writes change what the
 * calls after them return.
 */
#include <gtest/gtest.h>

#include <map>

#include "tessra/backend/data/data_test_fixture.h"
#include "tessra/backend/data/methods.h"

namespace tessra::data {
namespace {

using testing::buf;
using testing::hb;
using testing::js;

class MethodsTest : public testing::DataFixture {
 protected:
  // Lists the same user twice, under two roles, so a lookup by member that yields a row per
  // membership would return the discussion twice. The extra text goes in after the members array
  // and must start with its own comma.
  ds::Hash32 discussion(const std::string& name, int time, uint8_t member, const std::string& extra = "") {
    return seed(R"({"_type":"discussion","name":")" + name + R"(","time":)" + std::to_string(time) +
                R"(,"members":[{"userId":)" + buf(member) + R"(,"role":"member"},{"userId":)" + buf(member) +
                R"(,"role":"admin"}])" + extra + "}");
  }
  // The text is pasted into the JSON unescaped, so a caller must write quotes and backslashes as
  // JSON escapes. With no extra, the comment has neither parent nor replyTo and counts as top
  // level.
  ds::Hash32 comment(const std::string& text, int time, const std::string& extra = "") {
    return seed(R"({"_type":"comment","comment":")" + text + R"(","time":)" + std::to_string(time) + extra + "}");
  }
  // Collects one field per document in reply order. A missing or non-text field becomes "?", which
  // keeps positions and counts comparable. The check is EXPECT because gtest's ASSERT macros
  // cannot be used in a function that returns a value.
  static std::vector<std::string> texts(const MethodReply& r, const char* key) {
    std::vector<std::string> out;
    EXPECT_TRUE(r.ok) << r.msg;
    for (const auto& doc : r.data.array) {
      const ds::Value* v = ds::map_get(doc.map, key);
      out.push_back(v && v->is_text() ? v->text : "?");
    }
    return out;
  }
  static ds::Value args(std::initializer_list<ds::Value> items) { return ds::array_value(items); }
  static ds::Value bytes(uint8_t fill, size_t n = 32) { return ds::bytes_value(ds::Bytes(n, fill)); }
};

// The card's unread mark needs the newest message of each discussion.
TEST_F(MethodsTest, DiscussionListCarriesItsNewestMessageTime) {
  const ds::Hash32 talk = discussion("talk", 10, 1);
  discussion("quiet", 20, 1);
  const ds::Hash32 kept = discussion("kept", 30, 1, R"(,"latestMessageTime":500)");
  // Builds the extra fragment that links a comment to a discussion; the hash goes in as hex inside
  // a __buf object, which is how seeds express bytes.
  auto under = [](const ds::Hash32& h) { return R"(,"parent":{"__buf":")" + testing::hx(testing::hb(h)) + R"("})"; };
  comment("first", 70, under(talk));
  comment("second", 90, under(talk));
  // Its time of 80 is below the 500 stored on its discussion, and the stored value must survive.
  comment("older than kept", 80, under(kept));
  // Has no parent; its 95 is later than both comments of "talk" and would show there if comments
  // were not matched by parent.
  comment("elsewhere", 95);
  std::map<std::string, int64_t> latest;
  auto listed = discussion_list(db, args({bytes(1)}));
  ASSERT_TRUE(listed.ok) << listed.msg;
  for (const auto& doc : listed.data.array) {
    const ds::Value* name = ds::map_get(doc.map, "name");
    const ds::Value* time = ds::map_get(doc.map, "latestMessageTime");
    ASSERT_TRUE(name && time && time->is_integer());
    latest[name->text] = time->integer;
  }
  // "talk" takes the later of 70 and 90, "quiet" has no comments and gets 0 instead of a missing
  // key, and "kept" reports its stored 500.
  EXPECT_EQ(latest, (std::map<std::string, int64_t>{{"talk", 90}, {"quiet", 0}, {"kept", 500}}));
  // The list runs newest first by the discussion's own time (30, 20, 10), so the last entry is
  // "talk", which stores no such key.
  EXPECT_EQ(listed.data.array.back().map.back().key, ds::text_value("latestMessageTime")) << "appended when not stored";
}

TEST_F(MethodsTest, DiscussionListPagesNewestFirstAndFiltersByParent) {
  const ds::Bytes parent(32, 0x77);
  for (int i = 1; i <= 5; ++i) discussion("d" + std::to_string(i), i * 10, 1);
  // At time 100 this would head the list if the member filter let it through.
  discussion("other member", 100, 2);
  discussion("child", 60, 1, R"(,"parent":)" + buf(0x77));
  using V = std::vector<std::string>;
  EXPECT_EQ(texts(discussion_list(db, args({bytes(1)})), "name"), (V{"child", "d5", "d4", "d3", "d2", "d1"}));
  // Skipping two passes "child" (60) and "d5" (50), so the page starts at "d4".
  EXPECT_EQ(texts(discussion_list(db, args({bytes(1), js(R"({"limit":2,"skip":2})")})), "name"), (V{"d4", "d3"}));
  // A limit of -1 lifts the limit: all six discussions of member 1 come back.
  EXPECT_EQ(texts(discussion_list(db, args({bytes(1), js(R"({"limit":-1})")})), "name").size(), 6u);
  EXPECT_EQ(texts(discussion_list(db, args({bytes(1), ds::map_value({{ds::text_value("parent"), bytes(0x77)}})})),
                  "name"),
            (V{"child"}));
  // A parent given as hex text does not filter.
  EXPECT_EQ(texts(discussion_list(db, args({bytes(1), js(R"({"parent":")" + testing::hx(parent) + R"("})")})),
                  "name").size(),
            6u);
  auto listed = discussion_list(db, args({bytes(1)}));
  EXPECT_EQ(listed.data.array[0].map.back().key, ds::text_value("latestMessageTime"));

  struct Bad {
    ds::Value args;
    const char* msg;
  } bad[] = {{args({ds::text_value("u")}), "expected [uid: bytes]"}, {js("{}"), "args must be array"}};
  for (const auto& b : bad) {
    auto r = discussion_list(db, b.args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, 400);
    EXPECT_EQ(r.msg, b.msg);
  }
}

TEST_F(MethodsTest, DiscussionGetAndGetByParent) {
  auto h = discussion("one", 1, 1, R"(,"parent":)" + buf(0x44));
  auto got = discussion_get(db, args({ds::bytes_value(hb(h))}));
  ASSERT_TRUE(got.ok) << got.msg;
  EXPECT_EQ(got.data.map[0].value, ds::bytes_value(hb(h)));
  EXPECT_EQ(discussion_get_by_parent(db, args({bytes(0x44)})).data.map[0].value, ds::bytes_value(hb(h)));
  // A hash of three bytes gets the same 404 as an unknown one of full length, not an argument
  // error.
  for (const auto& missing : {bytes(0x99), bytes(0x99, 3)}) {
    auto r = discussion_get(db, args({missing}));
    EXPECT_EQ(r.code, 404);
    EXPECT_EQ(r.msg, "Discussion not found");
  }
  EXPECT_EQ(discussion_get_by_parent(db, args({bytes(0x45)})).msg, "Discussion not found");
}

TEST_F(MethodsTest, CommentSearchTakesWildcardsLiterally) {
  comment("costs 50% less", 1);
  comment("costs 50 dollars", 2);
  comment("a_b", 3);
  comment("axb", 4);
  comment("hello world", 5);
  comment("path a\\\\ here", 6);  // JSON for the text: path a\ here
  // The seventh comment has no text to match, which is why the empty query below finds six.
  seed(R"({"_type":"comment","time":7})");  // no comment text
  using V = std::vector<std::string>;
  // Were % a wildcard, "costs 50 dollars" would match too; likewise an open _ would let "a_b" find
  // "axb".
  EXPECT_EQ(texts(comment_search(db, args({ds::text_value("50%")})), "comment"), (V{"costs 50% less"}));
  EXPECT_EQ(texts(comment_search(db, args({ds::text_value("a_b")})), "comment"), (V{"a_b"}));
  // Case is ignored: "Hello" finds "hello world".
  EXPECT_EQ(texts(comment_search(db, args({ds::text_value("Hello")})), "comment"), (V{"hello world"}));
  EXPECT_EQ(texts(comment_search(db, args({ds::text_value("a\\")})), "comment"), (V{"path a\\ here"}));
  EXPECT_EQ(texts(comment_search(db, args({ds::text_value("")})), "comment").size(), 6u);
  for (int i = 0; i < 60; ++i) comment("bulk", 100 + i);
  // Sixty comments match and 500 are asked for, yet 50 come back: the method caps the limit.
  EXPECT_EQ(comment_search(db, args({ds::text_value("bulk"), js(R"({"limit":500})")})).data.array.size(), 50u);
  for (const auto& a : {args({}), args({ds::int_value(5)})}) {
    auto r = comment_search(db, a);
    EXPECT_EQ(r.code, 400);
    EXPECT_EQ(r.msg, "expected [query: string]");
  }
}

TEST_F(MethodsTest, CommentTreeLevelsOrderAndArgumentError) {
  auto top1 = comment("top1", 1);
  comment("top2", 2);
  comment("child of discussion", 3, R"(,"parent":)" + buf(0x31));
  // Carries both links. It is listed under top1 through replyTo, and its parent does not keep it
  // out.
  comment("reply1", 4, R"(,"replyTo":{"__buf":")" + testing::hx(hb(top1)) + R"("},"parent":)" + buf(0x31));
  comment("reply2", 5, R"(,"replyTo":{"__buf":")" + testing::hx(hb(top1)) + R"("})");
  using V = std::vector<std::string>;
  // With no argument or null, the result is the comments having neither parent nor replyTo, newest
  // first; the child and both replies stay out.
  EXPECT_EQ(texts(comment_tree(db, args({})), "comment"), (V{"top2", "top1"}));
  EXPECT_EQ(texts(comment_tree(db, args({ds::null_value()})), "comment"), (V{"top2", "top1"}));
  EXPECT_EQ(texts(comment_tree(db, args({ds::null_value(), js(R"({"sortOrder":"ASC"})")})), "comment"),
            (V{"top1", "top2"}));
  // The order turns on the exact text "ASC"; another word such as "ascending" falls back to newest
  // first without an error.
  EXPECT_EQ(texts(comment_tree(db, args({ds::null_value(), js(R"({"sortOrder":"ascending"})")})), "comment"),
            (V{"top2", "top1"}));
  EXPECT_EQ(texts(comment_tree(db, args({ds::bytes_value(hb(top1))})), "comment"), (V{"reply2", "reply1"}));
  // The hash as hex text is refused, and with code 500, where the discussion and search methods
  // answer 400 for a wrong argument.
  auto bad = comment_tree(db, args({ds::text_value(testing::hx(hb(top1)))}));
  EXPECT_EQ(bad.code, 500);
  EXPECT_EQ(bad.msg, "first arg must be bytes or null");
  EXPECT_EQ(comment_tree(db, js("{}")).msg, "args must be array");
}

TEST_F(MethodsTest, VideoProgressSetGetAndList) {
  const std::string video_file = testing::hx(ds::Bytes(32, 0xa1));
  const std::string audio_file = testing::hx(ds::Bytes(32, 0xa2));
  const std::string untyped_file = testing::hx(ds::Bytes(32, 0xa3));
  auto post = seed(R"({"_type":"videoPost","title":"Clip","description":"d","time":1,"videoFile":{"hash":)" +
                   buf(0xa1) + R"(,"name":"clip.mp4","type":"video/mp4"}})");
  // Attached to a comment as well: the video post wins.
  seed(R"({"_type":"comment","comment":"c","time":2,"files":[{"hash":)" + buf(0xa1) +
       R"(,"name":"dup","type":"video/mp4"},{"hash":)" + buf(0xa2) + R"(,"name":"song.mp3","type":"audio/mpeg"},)" +
       R"({"hash":)" + buf(0xa3) + R"(,"name":"raw"}]})");
  auto t = [](const std::string& s) { return ds::text_value(s); };

  // A key never written reads as 0.0, so a caller cannot tell it from a stored zero.
  EXPECT_EQ(video_progress_get(db, args({t("never")})).data, ds::float_value(0.0));
  EXPECT_EQ(video_progress_get(db, args({})).msg, "expected [hashHex: string]");
  EXPECT_EQ(video_progress_set(db, args({t("k")})).msg, "progress must be a number");
  EXPECT_EQ(video_progress_set(db, args({t("k"), t("12")})).msg, "progress must be a number");
  EXPECT_EQ(video_progress_set(db, js("{}")).msg, "args must be array");

  // Progress set as an integer is read back as a float, and get ignores arguments after the key.
  ASSERT_TRUE(video_progress_set(db, args({t(video_file), ds::int_value(12)})).ok);
  EXPECT_EQ(video_progress_get(db, args({t(video_file), t("ignored")})).data, ds::float_value(12.0));
  ASSERT_TRUE(video_progress_set(db, args({t(audio_file), ds::int_value(10), js(R"({"duration":600})")})).ok);
  ASSERT_TRUE(video_progress_set(db, args({t(audio_file), ds::int_value(20)})).ok);  // duration back to NULL
  // The duration key appears twice, first as text and then as a number; the list below must report
  // 300.
  ASSERT_TRUE(video_progress_set(db, args({t(untyped_file), ds::float_value(1.5),
                                            js(R"({"duration":"long","duration":300})")}))
                  .ok);
  // Matches no seeded file, so its row checks what the list gives when no parent document is
  // found.
  ASSERT_TRUE(video_progress_set(db, args({t("ABCD"), ds::int_value(3)})).ok);
  ASSERT_TRUE(video_progress_set(db, args({t("zero"), ds::int_value(0)})).ok);
  EXPECT_EQ(video_progress_get(db, args({t("zero")})).data, ds::float_value(0.0));

  auto list = video_progress_list(db, args({}));
  ASSERT_TRUE(list.ok) << list.msg;
  ASSERT_EQ(list.data.array.size(), 4u);  // "zero" is never listed
  std::map<std::string, ds::Value> by_key;
  // Indexed by hash so the checks below do not depend on the order of the list.
  for (const auto& r : list.data.array) by_key[ds::map_get(r.map, "hash")->text] = r;
  // Tells an absent key ("-") from one of an unexpected kind ("?"). Floats are cut to whole
  // numbers for comparison.
  auto field = [&](const std::string& key, const char* name) -> std::string {
    const ds::Value* v = ds::map_get(by_key[key].map, name);
    if (!v) return "-";
    if (v->is_text()) return v->text;
    if (v->is_float()) return std::to_string(static_cast<int>(v->number));
    return "?";
  };
  EXPECT_EQ(field(video_file, "parentType"), "videoPost");
  EXPECT_EQ(field(video_file, "parentHash"), testing::hx(hb(post)));
  // The name is the post's title, not the file name "clip.mp4" or the comment's "dup". A file
  // found through a comment has its own name instead, as "song.mp3" shows.
  EXPECT_EQ(field(video_file, "name"), "Clip");
  EXPECT_EQ(field(video_file, "type"), "video");
  EXPECT_EQ(field(audio_file, "type"), "audio");
  EXPECT_EQ(field(audio_file, "name"), "song.mp3");
  EXPECT_EQ(field(audio_file, "duration"), "-");
  // The attachment declares no type, and the list falls back to "video".
  EXPECT_EQ(field(untyped_file, "type"), "video");
  EXPECT_EQ(field(untyped_file, "duration"), "300");
  EXPECT_EQ(field("ABCD", "parentType"), "-");
  EXPECT_EQ(by_key["ABCD"].map.size(), 3u);  // hash, progress, updatedAt: no parent keys

  EXPECT_TRUE(video_progress_list(db, args({js(R"({"limit":0})")})).data.array.empty());
  // A fractional limit is cut, not rounded: 2.9 gives two rows of the four.
  EXPECT_EQ(video_progress_list(db, args({js(R"({"limit":2.9})")})).data.array.size(), 2u);
  // Arguments that are not an array are ignored here, limit included, so all four rows return; get
  // and set take a different line and need their arguments in an array.
  EXPECT_EQ(video_progress_list(db, js(R"({"limit":1})")).data.array.size(), 4u);
}

}  // namespace
}  // namespace tessra::data
