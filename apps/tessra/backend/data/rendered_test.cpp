/*
 * Checks the data layer's helpers at two levels. The pure ones (hex, document maps, paging,
 * argument shapes, LIKE patterns) are compared with literal values and need no database. The rest
 * open a real database, seed or alter rows, call ensure_rendered_tables or read_temporal_rows, and
 * then look at the schema or the rows through run_query. run_query expects its caller to hold the
 * connection lock, so tests take the lock in short inner scopes and release it before calling a
 * function that is given the handle.
 */
#include <gtest/gtest.h>
#include <algorithm>
#include <set>
#include <sqlite3.h>

#include "document-store/testing/temp_dir.h"
#include "tessra/backend/data/data_test_fixture.h"
#include "tessra/backend/data/rendered.h"

namespace tessra::data {
namespace {

using testing::js;

// Length is judged before digits: "zzz" is both odd and not hex, and reports the length. Empty
// text is valid and decodes to no bytes.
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
    // The optional picks the branch, so an expected empty result still counts as a success,
    // distinct from an expected error.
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
  // Content that is an array adds nothing, leaving the hash as the only pair.
  EXPECT_EQ(row_to_document_map(h, js("[1,2]")), ds::map_value({{ds::text_value("hash"), ds::bytes_value(h)}}));
  auto twice = row_to_document_map(h, js(R"({"hash":"x"})"));
  // A "hash" key inside the content is not dropped. The map then holds two such pairs, and the
  // row's own hash must be the one at index 0.
  ASSERT_EQ(twice.map.size(), 2u);
  EXPECT_EQ(twice.map[0].value, ds::bytes_value(h));
  auto kept = discussion_with_latest(h, js(R"({"latestMessageTime":5,"name":"n"})"));
  // Three pairs are hash, latestMessageTime and name: a stored time of 5 is kept, and no second
  // one is appended.
  ASSERT_EQ(kept.map.size(), 3u);
  EXPECT_EQ(kept.map[1].value, ds::int_value(5));
  auto added = discussion_with_latest(h, js(R"({"name":"n"})"));
  EXPECT_EQ(added.map.back().key, ds::text_value("latestMessageTime"));
  EXPECT_EQ(added.map.back().value, ds::int_value(0));
  // A row that does not convert is left out; the others keep their order.
  auto list = collect_document_rows({{{1}, R"({"a":1})"}, {{2}, "{broken"}, {{3}, R"({"__buf":"zz"})"}, {{4}, "{}"}});
  // Row 2 is malformed JSON and row 3 wraps text that is not hex, so of four rows only 1 and 4
  // remain.
  ASSERT_EQ(list.array.size(), 2u);
  EXPECT_EQ(list.array[0].map[0].value, ds::bytes_value(ds::Bytes{1}));
  EXPECT_EQ(list.array[1].map[0].value, ds::bytes_value(ds::Bytes{4}));
}

// A limit that is negative or fractional gives the default 50, not an error, and so do arguments
// that are no array or whose first element is no map. With limit given as 10 and then -3 the
// answer is 50, so the 10 does not survive the bad value after it.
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
  // A third argument is ignored; only the first two have to be byte strings.
  auto ok = parse_two_byte_args(ds::array_value({b(1), b(2), ds::int_value(7)}));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->second, ds::Bytes{2});
}

TEST(LikePattern, WildcardsAndTheEscapeItselfAreLiteral) {
  // As SQLite sees it the pattern is %50\%%: the outer percent signs are wildcards, the escaped
  // one is the caller's own character.
  EXPECT_EQ(like_contains_pattern("50%"), "%50\\%%");
  EXPECT_EQ(like_contains_pattern("a_b"), "%a\\_b%");
  EXPECT_EQ(like_contains_pattern("a\\"), "%a\\\\%");
  // An empty query leaves just the two wildcards, which match any text.
  EXPECT_EQ(like_contains_pattern(""), "%%");
}

// Supplies db and seed; seed renders one JSON document into db and returns its hash.
class RenderedTablesTest : public testing::DataFixture {};

// What sqlite_master holds of one kind ("table", "index", "trigger"), the
// ones SQLite makes for itself left out.
std::set<std::string> schema_names(const ds::RenderedDbHandle& db, const std::string& kind) {
  auto conn = db->lock();
  // The names left out include the sqlite_autoindex entries that SQLite adds for primary keys,
  // which the type table knows nothing about.
  auto rows = run_query(conn.value()->get(),
                        "SELECT name FROM sqlite_master WHERE type = ?1 AND name NOT LIKE 'sqlite_%'", {kind});
  std::set<std::string> names;
  for (const auto& r : rows.value()) names.insert(r[0].text);
  return names;
}

// rendered.db's whole layout follows from the type table (and the node's own
// tables): a real file, once a document of every type is rendered, holds
// exactly the tables, indexes and triggers app_types() names, nothing more.
TEST_F(RenderedTablesTest, EveryTableIndexAndTriggerComesFromTheTypeTable) {
  // Sets, because several types name the same shared tables, such as members_changed and
  // sync_roots, and these must count once.
  std::set<std::string> tables, indexes, triggers;
  // Gives each type's document its own value. It advances only when the document is seeded, so the
  // temporal elements and "n" of one document share a number: 1 for the first type, 2 for the
  // second.
  uint8_t fill = 1;
  for (const AppType& type : app_types()) {
    const std::string table = rendered_table(type);
    tables.insert(table);
    indexes.insert("idx_" + table + "_created");
    if (type.by_parent) indexes.insert("idx_" + table + "_parent");
    if (type.members) {
      tables.insert(table + "_member_index");
      for (const char* op : {"insert", "update", "delete"}) triggers.insert(table + "_member_index_" + op);
      tables.insert("members_changed");
      indexes.insert("idx_members_changed_seq");
      // There is no delete trigger here, unlike the member index above: the table records rows
      // written, not rows removed.
      for (const char* op : {"insert", "update"}) triggers.insert(table + "_members_changed_" + op);
    }
    if (type.sync_root) {
      tables.insert("sync_roots");
      indexes.insert("idx_sync_roots_seq");
      // There is no update trigger: a root keeps the place it first got.
      for (const char* op : {"insert", "delete"}) triggers.insert(table + "_sync_roots_" + op);
    }
    // A document of the type, with an element in each temporal field so the
    // renderer makes that field's table.
    std::string doc = std::string(R"({"_type":")") + type.name + R"(","time":1)";
    for (const auto& [field, field_def] : type.definition().fields) {
      // Each temporal field gets exactly one element, which is why the member index count further
      // down is 1.
      if (!field_def.temporal) continue;
      tables.insert(field_def.temporal->table);
      indexes.insert("idx_" + field_def.temporal->table + "_active");
      doc += ",\"" + field + "\":[{\"" + field_def.temporal->key + "\":" + testing::buf(fill) + R"(,"role":"member"}])";
    }
    // Temporal tables come only with a render, so every type has to be seeded before the schema is
    // compared.
    seed(doc + ",\"n\":" + std::to_string(fill++) + "}");
  }
  for (const LocalTable& t : kLocalTables) tables.insert(t.name);
  ensure_rendered_tables(db);
  // Set equality fails on an extra name as well as a missing one. schema_names locks the
  // connection for itself, so these three calls come before the lock is held for the counts.
  EXPECT_EQ(schema_names(db, "table"), tables);
  EXPECT_EQ(schema_names(db, "index"), indexes);
  EXPECT_EQ(schema_names(db, "trigger"), triggers);
  // Every type's table got its row; the member types' index its member.
  auto conn = db->lock();
  for (const AppType& type : app_types()) {
    const std::string table = rendered_table(type);
    EXPECT_EQ(run_query(conn.value()->get(), "SELECT count(*) FROM " + table, {}).value()[0][0].integer, 1) << table;
    if (type.sync_root) {
      // sync_roots is shared by the root types; the join on hash leaves only the entries that
      // belong to this type's table.
      EXPECT_EQ(run_query(conn.value()->get(), "SELECT count(*) FROM sync_roots s JOIN " + table + " t USING (hash)",
                          {})
                    .value()[0][0]
                    .integer,
                1)
          << table;
    }
    if (type.members) {
      EXPECT_EQ(run_query(conn.value()->get(), "SELECT count(*) FROM " + table + "_member_index", {})
                    .value()[0][0]
                    .integer,
                1)
          << table;
    }
  }
}

// A type table the renderer made first (an older start, or a render before
// ensure_rendered_tables) is the same table: ensuring keeps its rows and adds
// what the layout has beside it.
TEST_F(RenderedTablesTest, EnsuringAgainKeepsRowsAndCompletesTheLayout) {
  seed(R"({"_type":"profile","uid":)" + testing::buf(1) + R"(,"alias":"a"})");
  {
    auto conn = db->lock();
    // Leaves the table with its row but without its index, the state an incomplete layout would
    // have.
    ASSERT_TRUE(run_query(conn.value()->get(), "DROP INDEX idx_profile_created", {}).ok());
  }
  ensure_rendered_tables(db);
  EXPECT_EQ(schema_names(db, "index").count("idx_profile_created"), 1u);
  auto conn = db->lock();
  EXPECT_EQ(run_query(conn.value()->get(), "SELECT count(*) FROM profile", {}).value()[0][0].integer, 1);
}

// The member index holds exactly the userIds of each row's members through
// inserts, replacements and deletions, and a file written before the index
// existed gets it filled from its rows.
TEST_F(RenderedTablesTest, MemberIndexFollowsTheRowsAndIsFilledForOlderFiles) {
  // Gives one "document user" line per index entry. The user column holds hex text, while doc_hash
  // is a blob and has to be converted before the two can be joined.
  auto members = [&]() {
    auto conn = db->lock();
    std::vector<std::string> out;
    auto rows = run_query(conn.value()->get(),
                          "SELECT lower(hex(doc_hash)) || ' ' || user FROM discussion_member_index ORDER BY 1", {});
    EXPECT_TRUE(rows.ok()) << rows.error();
    if (rows)
      for (const auto& r : rows.value()) out.push_back(r[0].text);
    return out;
  };
  auto doc = [](const std::string& name, std::vector<uint8_t> users) {
    std::string m;
    for (uint8_t u : users) m += std::string(m.empty() ? "" : ",") + R"({"userId":)" + testing::buf(u) + R"(,"role":"member"})";
    return R"({"_type":"discussion","name":")" + name + R"(","time":1,"members":[)" + m + "]}";
  };
  auto row = [](const ds::Hash32& h, uint8_t u) { return hex_encode(testing::hb(h)) + " " + hex_encode(ds::Bytes(32, u)); };
  const ds::Hash32 one = seed(doc("one", {1, 2}));
  const ds::Hash32 two = seed(doc("two", {2}));
  // Which of the two document hashes sorts first is not known beforehand, so the expected lines
  // are sorted like the query's result.
  auto sorted = [](std::vector<std::string> v) { std::sort(v.begin(), v.end()); return v; };
  EXPECT_EQ(members(), sorted({row(one, 1), row(one, 2), row(two, 2)}));
  {
    auto conn = db->lock();
    sqlite3* raw = conn.value()->get();
    // A replacement as the renderer writes it, then a deletion.
    ASSERT_TRUE(run_query(raw,
                          "INSERT OR REPLACE INTO discussion (hash, content) VALUES (?1, json_object('members', "
                          "json_array(json_object('userId', json_object('__buf', ?2)))))",
                          {testing::hb(one), hex_encode(ds::Bytes(32, 3))})
                    .ok());
    ASSERT_TRUE(run_query(raw, "DELETE FROM discussion WHERE hash = ?1", {testing::hb(two)}).ok());
  }
  // Users 1 and 2 must have left with the old row. SQLite runs delete triggers for a REPLACE only
  // when recursive_triggers is on, so this cannot be taken for granted from the delete trigger
  // alone.
  EXPECT_EQ(members(), std::vector<std::string>{row(one, 3)});
  {
    auto conn = db->lock();
    ASSERT_TRUE(run_query(conn.value()->get(), "DROP TABLE discussion_member_index", {}).ok());
  }
  ensure_rendered_tables(db);
  // No document was written since the drop, so this entry can only come from filling the index out
  // of the stored row.
  EXPECT_EQ(members(), std::vector<std::string>{row(one, 3)});

  // The timeline walks the createdAt index and probes the member index: no
  // sort of the table, no JSON scan of its rows.
  auto conn = db->lock();
  auto plan = run_query(conn.value()->get(),
                        "EXPLAIN QUERY PLAN SELECT hash, content FROM discussion WHERE EXISTS (SELECT 1 FROM "
                        "discussion_member_index i WHERE i.doc_hash = discussion.hash AND i.user = ?1) "
                        "ORDER BY createdAt DESC, hash DESC LIMIT 50 OFFSET 0",
                        {std::string("x")});
  ASSERT_TRUE(plan.ok()) << plan.error();
  std::string text;
  // The last column of EXPLAIN QUERY PLAN is the readable description of the step.
  for (const auto& r : plan.value()) text += r.back().text + "\n";
  EXPECT_NE(text.find("idx_discussion_created"), std::string::npos) << text;
  // SQLite reports a separate sort as a temporary B-tree. Both sort keys run descending, so
  // walking the (createdAt, hash) index backwards already gives the order.
  EXPECT_EQ(text.find("TEMP B-TREE"), std::string::npos) << text;
}

TEST(RenderedTables, AReadOnlyFileGetsOneLinePerTable) {
  const ds::testing_fixture::TempDir dir("tessra_ro_");
  ASSERT_FALSE(dir.path().empty());
  const std::string path = (dir / "rendered.db").string();
  { auto made = ds::open_rendered_db(path); ASSERT_TRUE(made.ok()); }
  sqlite3* raw = nullptr;
  // The file was created and closed just above, so it exists here, but every write to it fails.
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  auto handle = std::make_shared<platform::Guarded<ds::SqliteDb>>("rendered db", ds::SqliteDb(raw));
  ::testing::internal::CaptureStderr();
  ensure_rendered_tables(handle);
  std::string err = ::testing::internal::GetCapturedStderr();
  size_t lines = std::count(err.begin(), err.end(), '\n');
  // One per step of the layout: each type's table, each member index, each
  // root type's sync_roots triggers, each local table.
  size_t steps = std::size(kLocalTables);
  // A type that has members and is also a root adds three lines. The exact total shows that a
  // failed step does not stop those after it.
  for (const AppType& type : app_types()) steps += 1 + type.members + type.sync_root;
  EXPECT_EQ(lines, steps) << err;
  EXPECT_NE(err.find("ensure_rendered_tables(readCursor): "), std::string::npos) << err;
  EXPECT_NE(err.find("ensure video_progress: "), std::string::npos) << err;
  EXPECT_NE(err.find("ensure invite_joins: "), std::string::npos) << err;
  handle.reset();
}

TEST_F(RenderedTablesTest, TemporalRowsCarryRemovals) {
  auto h = seed(R"({"_type":"discussion","name":"d","time":1,"members":[{"userId":)" + testing::buf(1) +
                R"(,"role":"admin"},{"userId":)" + testing::buf(2) + R"(,"role":"member"}]})");
  {
    auto conn = db->lock();
    // Marks the second member as removed directly in the table, finding it by the hex text under
    // which its userId bytes are stored.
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
  // If neither row or both rows were marked removed, this choice still fails one of the checks
  // below.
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
  // Only the prefix is compared, since the text after it comes from the database.
  EXPECT_EQ(missing.error().rfind("schema.temporal: ", 0), 0u);
}

}  // namespace
}  // namespace tessra::data
