// Lists that two users compare side by side must come out the same on every
// node: rows with the same createdAt are ordered by their hash, whatever order
// they were rendered in.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "tessra/backend/data/data_test_fixture.h"
#include "tessra/backend/data/methods.h"

namespace tessra::data {
namespace {

using testing::buf;
using testing::hb;
using testing::js;

// Compares list replies with an order worked out in the test itself: the seeded documents' hashes
// are sorted here and set against the hashes the list method returns.
class ListOrderTest : public testing::DataFixture {
 protected:
  // Keeps one entry per row: a row without a bytes hash becomes an empty one, so a comparison
  // fails instead of passing over it. The check on r.ok is not fatal, so a failed reply is
  // reported and the caller goes on.
  static std::vector<ds::Bytes> hashes(const MethodReply& r) {
    std::vector<ds::Bytes> out;
    EXPECT_TRUE(r.ok) << r.msg;
    for (const auto& row : r.data.array) {
      const ds::Value* h = ds::map_get(row.map, "hash");
      out.push_back(h && h->is_bytes() ? h->bytes : ds::Bytes{});
    }
    return out;
  }
  // Works on its own copy, so the caller's vector keeps its seeding order. Hashes compare byte by
  // byte from the first.
  static std::vector<ds::Bytes> sorted(std::vector<ds::Bytes> v, bool descending) {
    std::sort(v.begin(), v.end());
    if (descending) std::reverse(v.begin(), v.end());
    return v;
  }
};

TEST_F(ListOrderTest, EqualCreatedAtIsOrderedByHashInTheListsDirection) {
  const std::string discussion = buf(0x31);
  // The member is the identity that discussion.list is asked for below.
  const std::string member = R"(,"members":[{"userId":)" + buf(1) + R"(,"role":"member"}])";
  struct Case {
    const char* name;
    std::function<std::string(int)> doc;  // the i-th document, all with time 7
    std::function<MethodReply()> list;
    bool descending;
  };
  const Case cases[] = {
      {"chat (comment.tree asc)",
       [&](int i) {
         return R"({"_type":"comment","time":7,"comment":"m)" + std::to_string(i) + R"(","replyTo":)" + discussion +
                R"(,"parent":)" + discussion + "}";
       },
       [&] { return comment_tree(db, js(R"([{"__buf":")" + testing::hx(ds::Bytes(32, 0x31)) + R"("},{"sortOrder":"asc"}])")); },
       false},
      {"timeline comments (comment.tree)",
       [](int i) { return R"({"_type":"comment","time":7,"comment":"t)" + std::to_string(i) + R"("})"; },
       [&] { return comment_tree(db, js(R"([null,{"depth":0,"limit":100,"skip":0}])")); }, true},
      {"discussion.list",
       [&](int i) { return R"({"_type":"discussion","time":7,"name":"d)" + std::to_string(i) + "\"" + member + "}"; },
       [&] { return discussion_list(db, ds::array_value({ds::bytes_value(ds::Bytes(32, 1))})); }, true},
      {"videoPost.list",
       [](int i) { return R"({"_type":"videoPost","time":7,"title":"v)" + std::to_string(i) + R"("})"; },
       [&] { return video_post_list(db, js(R"([{"limit":50,"skip":0}])")); }, true},
      {"channel.list",
       [](int i) { return R"({"_type":"channel","time":7,"name":"c)" + std::to_string(i) + R"("})"; },
       [&] { return channel_list(db, js(R"([{"limit":100}])")); }, true},
  };
  // Nothing is cleared between cases. The second comment.tree case therefore also expects the
  // first case's twelve comments, which have a parent, to stay out of a list asked for with null.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ds::Bytes> made;
    // Only the number in the text differs between documents, which gives each its own hash while
    // the times stay tied.
    for (int i = 0; i < 12; i++) made.push_back(hb(seed(c.doc(i))));
    EXPECT_EQ(hashes(c.list()), sorted(made, c.descending));
  }
}

TEST_F(ListOrderTest, PagesOfTiedRowsNeitherRepeatNorSkip) {
  std::vector<ds::Bytes> made;
  for (int i = 0; i < 9; i++)
    made.push_back(hb(seed(R"({"_type":"comment","time":3,"comment":"p)" + std::to_string(i) + R"("})")));
  std::vector<ds::Bytes> paged;
  // Skips of 0, 4 and 8 give pages of 4, 4 and 1 rows. Both page boundaries fall inside the tie,
  // where only a fixed order by hash keeps separate queries consistent.
  for (int skip = 0; skip < 9; skip += 4) {
    auto page = hashes(comment_tree(db, js(R"([null,{"limit":4,"skip":)" + std::to_string(skip) + "}]")));
    paged.insert(paged.end(), page.begin(), page.end());
  }
  EXPECT_EQ(paged, sorted(made, true));
}

// The Browse list's keyset pages: each starts after the last row of the one
// before (its createdAt and hash), ties of createdAt included, and together
// they are the whole list in order.
TEST_F(ListOrderTest, KeysetPagesOfTheDiscussionListNeitherRepeatNorSkip) {
  const std::string member = R"(,"members":[{"userId":)" + buf(1) + R"(,"role":"member"}])";
  // Times 0, 1 and 2 get 4, 4 and 3 rows. Newest first in pages of four, the first page ends after
  // one row of time 1 and the second after one row of time 0, so both cursors point into the
  // middle of a tie.
  for (int i = 0; i < 11; i++)
    (void)seed(R"({"_type":"discussion","time":)" + std::to_string(i % 3) + R"(,"name":"d)" + std::to_string(i) + "\"" +
               member + "}");
  const ds::Value viewer = ds::bytes_value(ds::Bytes(32, 1));
  const auto whole = hashes(discussion_list(db, ds::array_value({viewer})));
  ASSERT_EQ(whole.size(), 11u);
  std::vector<ds::Bytes> paged;
  ds::Map options{{ds::text_value("limit"), ds::int_value(4)}};
  // Three pages hold the 11 rows and a fourth, empty one ends the loop. The bound stops a cursor
  // that never advances from looping forever.
  for (int guard = 0; guard < 10; guard++) {
    MethodReply page = discussion_list(db, ds::array_value({viewer, ds::map_value(options)}));
    auto got = hashes(page);
    if (got.empty()) break;
    paged.insert(paged.end(), got.begin(), got.end());
    const ds::Value& last = page.data.array.back();
    const ds::Value* created = ds::map_get(last.map, "createdAt");
    ASSERT_TRUE(created && created->is_integer());
    // The first request carries no cursor; from here on each names the last row received.
    options = {{ds::text_value("limit"), ds::int_value(4)},
               {ds::text_value("after"), ds::map_value({{ds::text_value("createdAt"), *created},
                                                        {ds::text_value("hash"), ds::bytes_value(got.back())}})}};
  }
  EXPECT_EQ(paged, whole);

  // A cursor that is no map, one whose createdAt is text and one lacking a hash must each be
  // refused, not answered with some page.
  for (const char* bad : {R"({"after":7})", R"({"after":{"createdAt":"x","hash":{"__buf":"00"}}})",
                          R"({"after":{"createdAt":1}})"}) {
    MethodReply r = discussion_list(db, ds::array_value({viewer, js(bad)}));
    EXPECT_FALSE(r.ok) << bad;
    EXPECT_EQ(r.code, 400) << bad;
  }
}

}  // namespace
}  // namespace tessra::data
