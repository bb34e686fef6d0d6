#include <gtest/gtest.h>
#include <sqlite3.h>

#include "tessra/backend/data/data_test_fixture.h"
#include "tessra/backend/data/rendered.h"

namespace tessra::data {
namespace {

using testing::js;

TEST(Hex, DecodeAndEncode) {
  struct Case {
    const char* text;
    std::optional<ds::Bytes> bytes;
    const char* error;
  } cases[] = {
      {"", ds::Bytes{}, nullptr},
      {"ABcd", ds::Bytes{0xab, 0xcd}, nullptr},
      {"abc", std::nullopt, "hex length not even"},
      {"zz", std::nullopt, "invalid hex"},
      {"zzz", std::nullopt, "hex length not even"},
  };
  for (const auto& c : cases) {
    auto r = hex_decode(c.text);
    if (c.bytes) {
      ASSERT_TRUE(r.ok()) << c.text;
      EXPECT_EQ(r.value(), *c.bytes);
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error(), c.error);
    }
  }
  EXPECT_EQ(hex_encode({0x00, 0xff}), "00ff");
}

TEST(DocumentMap, RowHashComesFirstAndLatestMessageTimeIsGuaranteed) {
  const ds::Bytes h{1, 2};
  EXPECT_EQ(row_to_document_map(h, js("[1,2]")), ds::map_value({{ds::text_value("hash"), ds::bytes_value(h)}}));
  auto twice = row_to_document_map(h, js(R"({"hash":"x"})"));
  ASSERT_EQ(twice.map.size(), 2u);
  EXPECT_EQ(twice.map[0].value, ds::bytes_value(h));
  auto kept = discussion_with_latest(h, js(R"({"latestMessageTime":5,"name":"n"})"));
  ASSERT_EQ(kept.map.size(), 3u);
  EXPECT_EQ(kept.map[1].value, ds::int_value(5));
  auto added = discussion_with_latest(h, js(R"({"name":"n"})"));
  EXPECT_EQ(added.map.back().key, ds::text_value("latestMessageTime"));
  EXPECT_EQ(added.map.back().value, ds::int_value(0));
  // A row that does not convert is left out; the others keep their order.
  auto list = collect_document_rows({{{1}, R"({"a":1})"}, {{2}, "{broken"}, {{3}, R"({"__buf":"zz"})"}, {{4}, "{}"}});
  ASSERT_EQ(list.array.size(), 2u);
  EXPECT_EQ(list.array[0].map[0].value, ds::bytes_value(ds::Bytes{1}));
  EXPECT_EQ(list.array[1].map[0].value, ds::bytes_value(ds::Bytes{4}));
}

TEST(Paging, OptionsAndTheirDefaults) {
  struct Case {
    const char* args;
    uint64_t skip, limit;
  } cases[] = {
      {"[]", 0, 50},
      {R"([{"limit":-1}])", 0, 50},
      {R"([{"limit":2.5}])", 0, 50},
      {R"([{"skip":4}])", 4, 50},
      {"[[1]]", 0, 50},
      {R"([{"limit":10,"limit":-3}])", 0, 50},
      {R"([{"limit":2,"skip":2}])", 2, 2},
      {R"({"limit":2})", 0, 50},
  };
  for (const auto& c : cases) {
    Paging p = parse_paging(js(c.args));
    EXPECT_EQ(p.skip, c.skip) << c.args;
    EXPECT_EQ(p.limit, c.limit) << c.args;
  }
}

TEST(TwoByteArgs, Shapes) {
  auto b = [](uint8_t v) { return ds::bytes_value(ds::Bytes{v}); };
  EXPECT_EQ(parse_two_byte_args(ds::map_value()).error(), "args must be array");
  EXPECT_EQ(parse_two_byte_args(ds::array_value({b(1)})).error(), "expected [bytes, bytes]");
  EXPECT_EQ(parse_two_byte_args(ds::array_value({b(1), ds::text_value("t")})).error(), "expected [bytes, bytes]");
  auto ok = parse_two_byte_args(ds::array_value({b(1), b(2), ds::int_value(7)}));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->second, ds::Bytes{2});
}

TEST(LikePattern, WildcardsAndTheEscapeItselfAreLiteral) {
  EXPECT_EQ(like_contains_pattern("50%"), "%50\\%%");
  EXPECT_EQ(like_contains_pattern("a_b"), "%a\\_b%");
  EXPECT_EQ(like_contains_pattern("a\\"), "%a\\\\%");
  EXPECT_EQ(like_contains_pattern(""), "%%");
}

class RenderedTablesTest : public testing::DataFixture {
 protected:
  std::vector<std::string> tables() {
    auto conn = db->lock();
    auto rows = run_query(conn.value()->get(), "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name", {});
    std::vector<std::string> names;
    for (const auto& r : rows.value()) names.push_back(r[0].text);
    return names;
  }
};

TEST_F(RenderedTablesTest, AFreshFileHasTheTwelveTablesAndVideoProgress) {
  auto names = tables();
  for (const auto& t : app_type_names()) {
    EXPECT_NE(std::find(names.begin(), names.end(), t), names.end()) << t;
  }
  EXPECT_NE(std::find(names.begin(), names.end(), "video_progress"), names.end());
  EXPECT_EQ(names.size(), 13u);  // member tables come with the first render that needs them
  // Existing tables and their rows stay as they were.
  seed(R"({"_type":"profile","uid":)" + testing::buf(1) + R"(,"alias":"a"})");
  ensure_rendered_tables(db);
  auto conn = db->lock();
  EXPECT_EQ(run_query(conn.value()->get(), "SELECT count(*) FROM profile", {}).value()[0][0].integer, 1);
}

TEST(RenderedTables, AReadOnlyFileGetsOneLinePerTable) {
  char tmpl[] = "/tmp/tessra_ro_XXXXXX";
  std::filesystem::path dir = mkdtemp(tmpl);
  const std::string path = (dir / "rendered.db").string();
  { auto made = ds::open_rendered_db(path); ASSERT_TRUE(made.ok()); }
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  auto handle = std::make_shared<platform::Guarded<ds::SqliteDb>>("rendered db", ds::SqliteDb(raw));
  ::testing::internal::CaptureStderr();
  ensure_rendered_tables(handle);
  std::string err = ::testing::internal::GetCapturedStderr();
  size_t lines = std::count(err.begin(), err.end(), '\n');
  EXPECT_EQ(lines, 13u) << err;
  EXPECT_NE(err.find("ensure_rendered_tables(readCursor): "), std::string::npos) << err;
  EXPECT_NE(err.find("ensure video_progress: "), std::string::npos) << err;
  handle.reset();
  { std::error_code ignored; std::filesystem::remove_all(dir, ignored); }
}

TEST_F(RenderedTablesTest, TemporalRowsCarryRemovals) {
  auto h = seed(R"({"_type":"discussion","name":"d","time":1,"members":[{"userId":)" + testing::buf(1) +
                R"(,"role":"admin"},{"userId":)" + testing::buf(2) + R"(,"role":"member"}]})");
  {
    auto conn = db->lock();
    ASSERT_TRUE(run_query(conn.value()->get(),
                          "UPDATE discussion_members SET removed_at = 7, removed_by = ?1 "
                          "WHERE json_extract(row, '$.userId.__buf') = ?2",
                          {ds::Bytes(32, 9), hex_encode(ds::Bytes(32, 2))})
                    .ok());
  }
  // A hyphen in the name reads the underscore table.
  auto rows = read_temporal_rows(db, "discussion-members", testing::hb(h));
  ASSERT_TRUE(rows.ok()) << rows.error();
  ASSERT_EQ(rows->size(), 2u);
  // Both rows were added at the same time, so their order is not fixed.
  const bool first_removed = ds::map_get((*rows)[0].map, "removedAt") != nullptr;
  const ds::Value& kept = (*rows)[first_removed ? 1 : 0];
  const ds::Value& removed = (*rows)[first_removed ? 0 : 1];
  EXPECT_EQ(ds::map_get(kept.map, "removedAt"), nullptr);
  const ds::Value* at = ds::map_get(removed.map, "removedAt");
  const ds::Value* by = ds::map_get(removed.map, "removedBy");
  ASSERT_TRUE(at && by);
  EXPECT_EQ(*at, ds::int_value(7));
  EXPECT_EQ(*by, ds::bytes_value(ds::Bytes(32, 9)));
  auto missing = read_temporal_rows(db, "no_such", testing::hb(h));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().rfind("schema.temporal: ", 0), 0u);
}

}  // namespace
}  // namespace tessra::data
