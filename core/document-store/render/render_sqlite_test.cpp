/*
 * Runs the SQLite renderer against a real database file in a temporary directory and checks the
 * stored rows, columns and error texts. Each fixture test opens its own database in SetUp, renders
 * items through db_.renderer, then reads the result back as text over the same connection. Both
 * query and exec take the connection lock themselves and release it on return. Statements run
 * through exec bypass the renderer, so its record of created tables does not follow them; several
 * tests depend on that gap.
 */
#include "document-store/render_sqlite.h"
#include "document-store/testing/temp_dir.h"
#include "document-store/testing/values.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace ds {
namespace {

using namespace ds::testing_fixture;

namespace fs = std::filesystem;

// The 32 bytes of filled(1) as hex. It holds digits only, so it fits both the uppercase output of
// hex() and an x'...' blob literal.
const std::string k01 = "0101010101010101010101010101010101010101010101010101010101010101";

class RenderedDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes the test framework skip the test body, so no test runs with
    // an empty db_.
    auto opened = open_rendered_db((dir_ / "rendered.db").string());
    ASSERT_TRUE(opened) << opened.error();
    db_ = opened.value();
  }

  // Rows of a query as text, one "a|b|c" line per row; NULL shows as "NULL".
  std::vector<std::string> query(const std::string& sql) {
    // The guard lives until the function returns, so the whole result is read while this call
    // holds the connection.
    auto conn = db_.handle->lock();
    EXPECT_TRUE(conn);
    sqlite3_stmt* stmt = nullptr;
    std::vector<std::string> out;
    // The recorded failure matters for callers that expect no rows: the empty result alone would
    // look like a pass to them.
    if (sqlite3_prepare_v2((**conn).get(), sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sqlite3_errmsg((**conn).get());
      return out;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::string line;
      for (int i = 0; i < sqlite3_column_count(stmt); i++) {
        if (i) line += "|";
        // SQLite converts integers and blobs to text here and returns a null pointer for SQL NULL.
        // Blobs are therefore wrapped in hex() by the queries, since raw bytes would not compare
        // as readable text.
        auto text = sqlite3_column_text(stmt, i);
        line += text ? reinterpret_cast<const char*>(text) : "NULL";
      }
      out.push_back(line);
    }
    // An unfinalized statement would keep the connection from closing.
    sqlite3_finalize(stmt);
    return out;
  }
  // Changes the schema behind the renderer's back. A failed assertion leaves only this helper; the
  // calling test goes on, marked as failed.
  void exec(const std::string& sql) {
    auto conn = db_.handle->lock();
    ASSERT_EQ(sqlite3_exec((**conn).get(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  }
  // Renders one batch that must succeed. As in exec, the assertion ends the helper and not the
  // test.
  void render_ok(const std::vector<RenderItem>& items) {
    auto r = db_.renderer->render(items);
    ASSERT_TRUE(r) << r.error();
  }

  // Members are destroyed in reverse order, so the database handles are released before the
  // directory that holds the file.
  TempDir dir_{"rendered-test-"};
  RenderedDb db_;
};

TEST(SanitizeSqlIdent, ReplacesEachNonAlphanumericCharacter) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The two-byte and the four-byte character each give one underscore, not one per byte. A leading
  // digit is kept, although SQL does not accept such a name unquoted; the table creation test
  // shows the result.
  const Case cases[] = {
      {"videoPost", "videoPost"}, {"x-y.z", "x_y_z"},   {"\xC3\xA4x", "_x"}, {"", ""},
      {"a b;DROP", "a_b_DROP"},   {"\xF0\x9F\x98\x80", "_"}, {"9lives", "9lives"},
  };
  for (auto& c : cases) EXPECT_EQ(sanitize_sql_ident(c.in), c.out) << c.in;
}

TEST_F(RenderedDbTest, OpensInWalMode) { EXPECT_EQ(query("PRAGMA journal_mode"), std::vector<std::string>{"wal"}); }

TEST_F(RenderedDbTest, TablesAppearOnFirstUseWithExactlyTheirColumns) {
  // Opening creates no table, so the schema is empty until the first render.
  EXPECT_TRUE(query("SELECT name FROM sqlite_master").empty());
  render_ok({RenderItem::upsert(doc({{"title", t("x")}}), filled(1), "video-post"),
             RenderItem::temporal_insert(doc({{"docHash", bytes_value(hb(filled(1)))}}), "video_members")});
  // "video-post" has become video_post. The name filter drops the index that SQLite makes by
  // itself for the BLOB primary key, which starts with sqlite_.
  EXPECT_EQ(query("SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name"),
            (std::vector<std::string>{"idx_video_members_active", "idx_video_post_created", "video_members",
                                      "video_post"}));
  // The lists' order: createdAt, then hash.
  EXPECT_EQ(query("SELECT name FROM pragma_index_info('idx_video_post_created')"),
            (std::vector<std::string>{"createdAt", "hash"}));
  // Each line is name, type, not-null flag and primary key position: "hash BLOB 0 1" is the key
  // column, "content TEXT 1 0" a required one. The quotes around notnull are needed because it is
  // an SQL keyword.
  EXPECT_EQ(query("SELECT name || ' ' || type || ' ' || \"notnull\" || ' ' || pk FROM pragma_table_info('video_post')"),
            (std::vector<std::string>{"hash BLOB 0 1", "uid BLOB 0 0", "luid BLOB 0 0", "parent BLOB 0 0",
                                      "createdAt INTEGER 0 0", "updatedAt INTEGER 0 0", "content TEXT 1 0"}));
  // removed_at has to allow NULL, because NULL there marks a row as active.
  EXPECT_EQ(query("SELECT name || ' ' || type || ' ' || \"notnull\" FROM pragma_table_info('video_members')"),
            (std::vector<std::string>{"doc_hash BLOB 1", "key TEXT 1", "added_at INTEGER 1", "added_by BLOB 0",
                                      "removed_at INTEGER 0", "removed_by BLOB 0", "row TEXT 1"}));
  EXPECT_EQ(query("SELECT name FROM pragma_index_info('idx_video_members_active')"),
            (std::vector<std::string>{"doc_hash", "key", "removed_at"}));
}

TEST_F(RenderedDbTest, UpsertColumns) {
  // 2^63 is one more than a signed 64-bit column can hold, so createdAt is stored as NULL, while
  // big - 1 is the largest value that fits. The content text keeps both numbers in full.
  const Int big = Int(1) << 63;
  render_ok({RenderItem::upsert(doc({{"uid", bytes_value(Bytes{0xAB})},
                                     {"parent", t("not bytes")},
                                     {"createdAt", int_value(big)},
                                     {"updatedAt", int_value(big - 1)},
                                     {"luid", bytes_value(Bytes{0xCD})}}),
                                 filled(1), "post"),
             RenderItem::upsert(doc({{"uid", t("not bytes")}, {"createdAt", int_value(-3)}}), filled(2), "post")});
  // hex() turns NULL into empty text, while quote() shows the word NULL, so the "|||" of the
  // second row means that uid and luid are unset. A value of the wrong kind leaves its column NULL
  // but stays in content, where keys are sorted and bytes appear as lowercase hex under "__buf".
  EXPECT_EQ(query("SELECT hex(hash), hex(uid), hex(luid), quote(parent), quote(createdAt), quote(updatedAt), content "
                  "FROM post ORDER BY hash"),
            (std::vector<std::string>{
                k01 +
                    "|AB|CD|NULL|NULL|9223372036854775807|"
                    R"({"createdAt":9223372036854775808,"luid":{"__buf":"cd"},"parent":"not bytes",)"
                    R"("uid":{"__buf":"ab"},"updatedAt":9223372036854775807})",
                "0202020202020202020202020202020202020202020202020202020202020202|||NULL|-3|NULL|"
                R"({"createdAt":-3,"uid":"not bytes"})"}));
  // Rendering the same document again replaces its row.
  render_ok({RenderItem::upsert(doc({{"v", int_value(2)}}), filled(1), "post")});
  // One row with the new content shows that the second upsert replaced the first instead of
  // merging with it: the earlier fields are gone.
  EXPECT_EQ(query("SELECT count(*), max(content) FROM post WHERE hash = x'" + k01 + "'"),
            std::vector<std::string>{R"(1|{"v":2})"});
  // Two type names that sanitize alike share one table; deleting a missing row succeeds.
  render_ok({RenderItem::upsert(doc({}), filled(3), "post"), RenderItem::remove("post", filled(9))});
  // Hashes 1, 2 and 3 have rows; removing hash 9 touched none of them.
  EXPECT_EQ(query("SELECT count(*) FROM post"), std::vector<std::string>{"3"});
  render_ok({RenderItem::remove("post", filled(3))});
  EXPECT_EQ(query("SELECT count(*) FROM post"), std::vector<std::string>{"2"});
}

TEST_F(RenderedDbTest, ArchiveThenInsertLeavesOneArchivedAndOneActiveRow) {
  const Hash32 d = filled(1);
  const Bytes a_uid = {0xAA, 0x0F};
  // The element has no "key" entry, so its key column holds the JSON text null. The archive below
  // must find the row through userId inside the row JSON.
  auto element = [&](const char* role, int64_t at) {
    return doc({{"userId", bytes_value(a_uid)}, {"role", t(role)}, {"docHash", bytes_value(hb(d))},
                {"addedAt", int_value(at)}, {"addedBy", bytes_value(Bytes{1})}});
  };
  render_ok({RenderItem::upsert(doc({}), d, "discussion"),
             RenderItem::temporal_insert(element("member", 10), "discussion_members")});
  // The archive has to come before the insert. In the other order the new row would already be
  // active under the same userId when the archive ran.
  render_ok({RenderItem::upsert(doc({}), d, "discussion"),
             RenderItem::temporal_archive(d, bytes_value(a_uid), 20, Bytes{2}, "discussion_members", "userId"),
             RenderItem::temporal_insert(element("admin", 20), "discussion_members")});
  // The old row keeps its added_at of 10 and gains removed_at 20, the same time at which the new
  // row starts, so the two periods meet without a gap.
  EXPECT_EQ(query("SELECT key, added_at, hex(added_by), quote(removed_at), hex(removed_by), "
                  "json_extract(row, '$.role') FROM discussion_members ORDER BY rowid"),
            (std::vector<std::string>{"null|10|01|20|02|member", "null|20|01|NULL||admin"}));
  // No active row matches: nothing changes, still a success.
  render_ok({RenderItem::temporal_archive(d, bytes_value(Bytes{0xBB}), 30, std::nullopt, "discussion_members", "userId"),
             RenderItem::temporal_archive(filled(2), bytes_value(a_uid), 30, std::nullopt, "discussion_members",
                                          "userId")});
  // The first archive has the right document but another key, the second the right key but another
  // document. Both must match for a row to be archived.
  EXPECT_EQ(query("SELECT count(*) FROM discussion_members WHERE removed_at IS NULL"), std::vector<std::string>{"1"});
}

TEST_F(RenderedDbTest, ArchiveMatchesKeysOfEveryScalarKind) {
  const Hash32 d = filled(4);
  struct Case {
    const char* what;
    Value key;
  };
  const Case cases[] = {
      {"text", t("alice")},
      {"integer", int_value(42)},
      {"boolean", bool_value(true)},
      {"float", float_value(1.5)},
  };
  for (auto& c : cases) {
    // A table per kind leaves one row in each, so a single "5" proves that this key matched. The
    // rows carry no addedAt, and the insert still succeeds.
    std::string table = std::string("keys_") + c.what;
    render_ok({RenderItem::temporal_insert(doc({{"k", c.key}, {"docHash", bytes_value(hb(d))}}), table),
               RenderItem::temporal_archive(d, c.key, 5, std::nullopt, table, "k")});
    EXPECT_EQ(query("SELECT quote(removed_at) FROM " + table), std::vector<std::string>{"5"}) << c.what;
  }
  // A key field that is no plain name never reaches the JSON path.
  auto r = db_.renderer->render({RenderItem::temporal_archive(d, t("x"), 5, std::nullopt, "keys_text", "k') OR 1=1 --")});
  ASSERT_FALSE(r);
  // rfind with position 0 tests for a prefix; the rest of the message is left open.
  EXPECT_EQ(r.error().rfind("temporal archive: ", 0), 0u);
}

TEST_F(RenderedDbTest, TemporalInsertColumns) {
  const Hash32 d = filled(5);
  render_ok({RenderItem::temporal_insert(
      doc({{"key", t("k1")}, {"docHash", bytes_value(hb(d))}, {"addedAt", int_value(-1)}}), "tt")});
  // The key is stored as JSON, so text keeps its quotes: k1 becomes "k1". A negative addedAt is
  // stored as 0, and a missing addedBy as NULL.
  EXPECT_EQ(query("SELECT key, added_at, quote(added_by) FROM tt"), std::vector<std::string>{"\"k1\"|0|NULL"});
  auto r = db_.renderer->render({RenderItem::temporal_insert(doc({{"docHash", t("not bytes")}}), "tt")});
  ASSERT_FALSE(r);
  // A docHash of the wrong kind is reported just like an absent one.
  EXPECT_EQ(r.error(), "temporal row missing docHash");
}

TEST_F(RenderedDbTest, AFailingItemStopsTheBatchAndKeepsNoneOfIt) {
  render_ok({RenderItem::upsert(doc({}), filled(1), "b")});
  exec("DROP TABLE b");  // the renderer still believes it exists
  // The item for a succeeds, the one for b fails on the dropped table, and c comes after the
  // failure. The renderer remembers b, so it does not create the table again first.
  auto r = db_.renderer->render({RenderItem::upsert(doc({}), filled(1), "a"), RenderItem::remove("b", filled(1)),
                                 RenderItem::upsert(doc({}), filled(1), "c")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "delete: no such table: b");
  // One change is rendered whole or not at all.
  EXPECT_EQ(query("SELECT count(*) FROM a"), std::vector<std::string>{"0"});
  // Counting needs the table to exist, or query would record a failure. So the tables for a and c
  // were created outside the transaction that was rolled back, even though c's item comes after
  // the failing one.
  EXPECT_EQ(query("SELECT count(*) FROM c"), std::vector<std::string>{"0"});
}

// A received page renders a few hundred documents to a transaction: a list
// that fails, in any of them, is the only one missing.
TEST_F(RenderedDbTest, RenderEachKeepsEveryListButTheOneThatFailedAcrossItsTransactions) {
  // Three transactions mean 200 to 299 lists in each, so the failing lists 7, 300 and 599 fall one
  // into each transaction.
  constexpr size_t kLists = 600;  // three transactions
  std::vector<std::vector<RenderItem>> lists;
  for (size_t i = 0; i < kLists; i++) {
    Hash32 h{};
    // The index goes in low byte first, which gives every list its own hash. One byte alone would
    // repeat after 256 lists, and the upserts would replace each other's rows. List 300 is 0x012C,
    // so its hash starts with 2C 01.
    h[0] = uint8_t(i & 0xff);
    h[1] = uint8_t(i >> 8);
    lists.push_back({RenderItem::upsert(doc({}), h, "page")});
  }
  // An archive by a key field that is no name fails its list alone.
  for (size_t bad : {7u, 300u, 599u})
    lists[bad].push_back(
        RenderItem::temporal_archive(lists[bad].front().hash, text_value("k"), 1, std::nullopt, "page_m", "not a name"));
  const auto out = db_.renderer->render_each(lists);
  // There is one result per list, in input order, which lets the loop compare by index.
  ASSERT_EQ(out.size(), kLists);
  for (size_t i = 0; i < kLists; i++) EXPECT_EQ(bool(out[i]), i != 7 && i != 300 && i != 599) << i;
  EXPECT_EQ(query("SELECT count(*) FROM page"), std::vector<std::string>{std::to_string(kLists - 3)});
  EXPECT_TRUE(query("SELECT hash FROM page WHERE hex(hash) LIKE '2C01%'").empty());  // list 300
}

TEST_F(RenderedDbTest, TableCreationRunsOncePerRendererAndFailuresAreRetried) {
  ASSERT_TRUE(db_.renderer->ensure_doc_table("once"));
  exec("DROP TABLE once");
  ASSERT_TRUE(db_.renderer->ensure_doc_table("once"));  // remembered: no statement ran
  EXPECT_TRUE(query("SELECT name FROM sqlite_master WHERE name = 'once'").empty());
  // It shares the connection but starts with its own empty set of created tables, so the dropped
  // table is made again.
  SqliteRenderer second(db_.handle);  // a new renderer creates it again
  ASSERT_TRUE(second.ensure_doc_table("once"));
  EXPECT_EQ(query("SELECT name FROM sqlite_master WHERE name = 'once'"), std::vector<std::string>{"once"});

  // An index name already taken by a table makes creation fail; once it is
  // freed, the next call succeeds, so the failure was not remembered.
  exec("CREATE TABLE idx_late_active (x)");
  auto r = db_.renderer->ensure_temporal_table("late");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("create temporal table: ", 0), 0u) << r.error();
  exec("DROP TABLE idx_late_active");
  ASSERT_TRUE(db_.renderer->ensure_temporal_table("late"));
  EXPECT_EQ(query("SELECT name FROM sqlite_master WHERE name = 'idx_late_active'").size(), 1u);

  // The sanitizer leaves "9lives" as it is, and SQLite rejects the name when the table is created.
  // render passes that error on before any item is written.
  auto bad = db_.renderer->render({RenderItem::upsert(doc({}), filled(1), "9lives")});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("create doc table: ", 0), 0u) << bad.error();
}

// SQLite can create a missing file but not a missing directory, so this path cannot be opened.
TEST(OpenRenderedDb, ReportsAnUnopenableFile) {
  auto r = open_rendered_db("/nonexistent-dir/for/sure/rendered.db");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("open rendered db: ", 0), 0u) << r.error();
}

}  // namespace
}  // namespace ds
