/*
 * Drives the SQLite-backed store through its calls and checks what comes back, what the database
 * file holds and what text the errors carry. Most tests run on the DsDb fixture, which pairs the
 * store with a raw SQLite connection to the same file: tests write through one side and read
 * through the other, or plant damaged rows and refusing triggers on the raw side. Statement
 * building is also tested alone, with no database. The later tests cover lock order, a throwing
 * task and a writer killed in mid-burst, for which this program starts itself again as a child
 * process.
 */
#include "document-store/sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "document-store/json_form.h"
#include "document-store/testing/store_fixture.h"
#include "document-store/testing/values.h"

using namespace ds;
namespace fs = std::filesystem;

namespace {

using namespace ds::testing_fixture;

Bytes b(std::initializer_list<uint8_t> l) { return Bytes(l); }

// Tests match this text exactly, or as a prefix with rfind(prefix, 0) == 0, which is true just
// when the text starts with the prefix. The prefix form is used where the rest of the text comes
// from a library.
std::string err(const PersistenceError& e) { return e.display(); }

// Polls cond until it holds or ten seconds pass. The condition is tested before the clock, so one
// that holds at once succeeds without a wait. A timeout returns false rather than failing here,
// which leaves the assertion and its place to the caller.
bool eventually(const std::function<bool()>& cond) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// A fresh ds.db in its own temporary directory, with a second raw connection
// for looking at (and damaging) the file behind the store's back.
class DsDb : public DsDbFixture {
 protected:
  // An ASSERT leaves just the function it stands in, so the base SetUp needs the wrapper: without
  // it a failed base setup would go on here with no store and no path.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DsDbFixture::SetUp());
    path_ = ds_db_path();
    store_ = persistence;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &raw_), SQLITE_OK);
    // The store writes to the same file from its own connection. With this timeout a raw statement
    // that meets a lock waits up to 5000 ms instead of failing at once with a busy error.
    sqlite3_busy_timeout(raw_, 5000);
  }
  // Both handles on the file are let go before the base class tears down. When SetUp stopped early
  // raw_ is still null, and sqlite3_close does nothing for a null handle.
  void TearDown() override {
    sqlite3_close(raw_);
    store_.reset();
    DsDbFixture::TearDown();
  }

  // Takes several statements separated by semicolons, which the damage cases rely on. A failure is
  // recorded and ends this helper, but the calling test runs on, because the ASSERT returns from
  // exec alone.
  void exec(const std::string& sql) {
    char* msg = nullptr;
    ASSERT_EQ(sqlite3_exec(raw_, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "") << "\n" << sql;
  }

  // Every value of column 0 of a query, as text (blobs as hex).
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(raw_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(raw_);
    // The EXPECT above does not stop the function, so st may be null here after a failed prepare;
    // the loop is then skipped and the caller gets an empty list. Finalizing a null statement is
    // also harmless.
    while (st && sqlite3_step(st) == SQLITE_ROW) {
      if (sqlite3_column_type(st, 0) == SQLITE_BLOB) {
        auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(st, 0));
        out.push_back(to_hex(std::span<const uint8_t>(p, size_t(sqlite3_column_bytes(st, 0)))));
      } else if (sqlite3_column_type(st, 0) == SQLITE_NULL) {
        out.push_back("NULL");
      } else {
        // SQLite converts numbers to text here, which is why counts and times are compared as
        // strings such as "1". The type is read before this call, since a conversion may change
        // what sqlite3_column_type reports.
        out.push_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
      }
    }
    sqlite3_finalize(st);
    return out;
  }

  std::string one(const std::string& sql) {
    auto c = column(sql);
    return c.empty() ? "<none>" : c.front();
  }

  // Values written after this must follow the same eight columns in this order; the raw inserts
  // below append just the VALUES part.
  const std::string log_cols = "INSERT INTO _ds_log (hash, prev, root, doc_type, time, received_at, cbor, signed) ";

  // Builds an unsigned log entry without a doc_type. A null prev together with hash equal to root
  // is how the tests write a genesis. received_at starts equal to time, so tests that need the two
  // apart set it afterwards. The one-byte cbor is an empty CBOR map.
  LogEntry entry(const Hash32& hash, std::optional<Hash32> prev, const Hash32& root, int64_t time) {
    LogEntry e;
    e.hash = hash;
    e.prev = prev;
    e.root = root;
    e.time = time;
    e.received_at = time;
    e.cbor = b({0xa0});
    return e;
  }

  std::string path_;
  // Shares ownership with the base fixture's persistence. A test that needs the store closed must
  // drop both references, as the render mark test does.
  std::shared_ptr<SqlitePersistence> store_;
  sqlite3* raw_ = nullptr;
};

// Hash columns hold blobs, and in SQLite a text literal never equals a blob, so raw SQL has to
// spell a hash as X'..'.
std::string hex_literal(const Hash32& x) { return "X'" + to_hex(std::span<const uint8_t>(x)) + "'"; }
// Makes blobs of a chosen length to plant hashes that are not 32 bytes: hex_literal_n(3, 31) is 31
// bytes of 03, written as 62 hex digits.
std::string hex_literal_n(uint8_t fill, size_t n) { return "X'" + to_hex(Bytes(n, fill)) + "'"; }

}  // namespace

// ---- schema and connection ----

TEST_F(DsDb, HoldsExactlyItsTablesAndIndexesAndReopenChangesNothing) {
  // The full definitions are compared, not just the names, so a reopen that altered an index would
  // show. Automatic indexes have no SQL text, and a null would turn the whole concatenation into
  // null, hence ifnull. The excluded names are those SQLite gives to the indexes it makes itself.
  const std::string master =
      "SELECT type || ' ' || name || ' ' || ifnull(sql, '') FROM sqlite_master "
      "WHERE name NOT LIKE 'sqlite_autoindex_%' ORDER BY name";
  std::vector<std::string> names = column(
      "SELECT type || ' ' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_autoindex_%' ORDER BY name");
  // Sorted by name in byte order: '_' comes before 'i', which puts the tables ahead of the
  // indexes. A new table or index must be added at its sorted place.
  EXPECT_EQ(names, (std::vector<std::string>{"table _ds_aside_geneses", "table _ds_bans", "table _ds_documents", "table _ds_log",
                                             "table _ds_meta", "table _ds_render_pending",
                                             "table _ds_trash", "index idx_aside_geneses_parent", "index idx_documents_parent",
                                             "index idx_documents_type", "index idx_log_received",
                                             "index idx_log_root_received", "index idx_log_root_time",
                                             "index idx_trash_group", "index idx_trash_parent"}));
  auto before = column(master);
  // Rows are written before the second open so that it meets a file in use, and the checks after
  // it can tell that data as well as schema came through.
  ASSERT_TRUE(store_->put_document(filled(1), {doc({{"a", int_value(1)}}), b({}), std::nullopt}).ok());
  ASSERT_TRUE(store_->ban_root(filled(2)).ok());

  auto again = open_sqlite_persistence(path_);
  ASSERT_TRUE(again.ok()) << err(again.error());
  EXPECT_EQ(column(master), before);
  auto row = (*again)->get_document(filled(1));
  ASSERT_TRUE(row.ok());
  ASSERT_TRUE(row->has_value());
  EXPECT_EQ((*row)->doc, doc({{"a", int_value(1)}}));
  EXPECT_EQ(*(*again)->is_banned(filled(2)), true);
}

// The children a change of their parent at some time can move: rows, trash
// rows and geneses kept aside below it with a log entry (a genesis too) at or
// after that time; neither another parent's children nor the parent itself.
TEST_F(DsDb, ChildrenSinceFindsRowsAndTrashRowsWithALaterEntry) {
  const Hash32 parent = filled(9), other = filled(8);
  // The parent link is stored as a byte string, the same form the parent index test filters by.
  auto child_of = [](const Hash32& p) {
    return doc({{"parent", bytes_value(Bytes(p.begin(), p.end()))}});
  };
  struct Child {
    Hash32 hash;
    const Hash32* parent;
    bool trashed;
    std::vector<int64_t> times;  // the genesis first
  } children[] = {
      {filled(1), &parent, false, {1, 50}},
      {filled(2), &parent, true, {1, 100}},
      {filled(3), &parent, false, {70}},
      {filled(4), &other, false, {1, 200}},
  };
  ASSERT_TRUE(store_->put_document(parent, {doc({}), b({}), std::nullopt}).ok());
  // At 300 the parent's own entry is later than any time asked for below, so the parent would turn
  // up in the results if it were counted among its own children.
  ASSERT_TRUE(store_->append_log(entry(parent, std::nullopt, parent, 300)).ok());
  // Hashes for edits start at 20, clear of the hashes 1 to 9 that stand for roots, so an edit is
  // never mistaken for a row.
  uint8_t next = 20;
  for (const Child& c : children) {
    if (c.trashed) {
      TrashEntry t;
      t.root = c.hash;
      t.doc = child_of(*c.parent);
      // next is not advanced here, so the group is the hash of the edit appended below: for
      // filled(2) both are filled(21), as if that edit had moved the row to the trash.
      t.grp = filled(next);
      ASSERT_TRUE(store_->put_trash(t).ok());
    } else {
      ASSERT_TRUE(store_->put_document(c.hash, {child_of(*c.parent), b({}), std::nullopt}).ok());
    }
    for (size_t i = 0; i < c.times.size(); i++) {
      // The first time belongs to the genesis, whose hash is the row's own; later ones get fresh
      // hashes and name the genesis as prev and root.
      const Hash32 h = i == 0 ? c.hash : filled(next++);
      ASSERT_TRUE(store_->append_log(entry(h, i == 0 ? std::nullopt : std::optional<Hash32>(c.hash), c.hash,
                                           c.times[i])).ok());
    }
  }
  // A genesis kept aside at 90, and another parent's.
  ChangeBatch aside;
  // The batch carries one log entry but two geneses kept aside. The entry for filled(6) is
  // appended on its own afterwards, so that it too has a log time of 90 and only its parent keeps
  // it out of the results.
  aside.log = entry(filled(5), std::nullopt, filled(5), 90);
  aside.put_aside_geneses = {{filled(5), parent, b({7})}, {filled(6), other, b({})}};
  ASSERT_TRUE(store_->commit_change(aside).ok());
  ASSERT_TRUE(store_->append_log(entry(filled(6), std::nullopt, filled(6), 90)).ok());
  EXPECT_EQ(store_->get_aside_genesis(filled(5)).value(), (AsideGenesis{filled(5), parent, b({7})}));
  // The bound includes its own time. filled(1), last edited at 50, is found for 50 and gone for
  // 51; filled(3), with nothing but a genesis at 70, is gone for 71; the genesis aside at 90 is
  // gone for 91, and the trashed row with its edit at 100 is gone for 101. filled(4) has an entry
  // at 200 but another parent, so it is in none of the sets.
  struct Case {
    int64_t since;
    std::set<Hash32> want;
  } cases[] = {
      {INT64_MIN, {filled(1), filled(2), filled(3), filled(5)}},
      {50, {filled(1), filled(2), filled(3), filled(5)}},
      {51, {filled(2), filled(3), filled(5)}},
      {71, {filled(2), filled(5)}},
      {91, {filled(2)}},
      {101, {}},
  };
  for (const Case& c : cases) {
    auto got = store_->children_since(parent, c.since);
    ASSERT_TRUE(got.ok()) << err(got.error());
    // Compared as sets: the order of the children is not part of what this test fixes.
    EXPECT_EQ(std::set<Hash32>(got->begin(), got->end()), c.want) << c.since;
  }
}

TEST_F(DsDb, OpenFailuresSayOpen) {
  // SQLite creates a missing file but not missing directories, so this open cannot succeed.
  auto missing_dir = open_sqlite_persistence((dir_ / "no/such/dir/ds.db").string());
  ASSERT_FALSE(missing_dir.ok());
  EXPECT_EQ(err(missing_dir.error()).rfind("backend: open: ", 0), 0u) << err(missing_dir.error());

  // A table of the same name without the doc column: the index on doc fails.
  std::string other = (dir_ / "old.db").string();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(other.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE _ds_documents (hash BLOB PRIMARY KEY, luid BLOB)", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  // Closed before the store opens the file, so a failure there comes from the table's shape and
  // not from a lock held here.
  sqlite3_close(db);
  auto bad = open_sqlite_persistence(other);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(err(bad.error()).rfind("backend: open: ", 0), 0u) << err(bad.error());
  // The prefix "backend: open: " does not contain "doc", so a match shows that the cause reported
  // by SQLite was passed on.
  EXPECT_NE(err(bad.error()).find("doc"), std::string::npos) << err(bad.error());
}

TEST_F(DsDb, TypeAndParentQueriesUseTheirIndexes) {
  struct Case {
    Filter filter;
    const char* index;
  };
  const Case cases[] = {
      {eq({}, "_type", text_value("post")), "idx_documents_type"},
      {eq({}, "parent", hv(filled(7))), "idx_documents_parent"},
  };
  for (const auto& c : cases) {
    // SQLite uses an index on an expression only when the query spells the same expression. A
    // change to how the builder writes a field path can therefore lose the index without changing
    // a single result, and this test is what notices.
    auto q = build_document_query(c.filter);
    ASSERT_TRUE(q.ok());
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(raw_, ("EXPLAIN QUERY PLAN " + q->sql).c_str(), -1, &st, nullptr), SQLITE_OK);
    // Both filters bind a string: the type itself, and for the parent the hex of its bytes.
    // Parameters count from 0 in the vector and from 1 in SQLite. std::get throws if the builder
    // ever binds another kind.
    const auto& text = std::get<std::string>(q->params.at(0));
    sqlite3_bind_text(st, 1, text.c_str(), -1, SQLITE_TRANSIENT);
    std::string plan;
    while (sqlite3_step(st) == SQLITE_ROW) plan += reinterpret_cast<const char*>(sqlite3_column_text(st, 3));
    sqlite3_finalize(st);
    // Column 3 of the plan output is its readable description, which names the index that was
    // chosen.
    EXPECT_NE(plan.find(c.index), std::string::npos) << plan;
  }
}

// ---- query text ----

TEST(DocumentQuery, BuildsStatementTextAndParameters) {
  // The column list is the same for all cases; an empty filter leaves it without a WHERE.
  const std::string select = "SELECT hash, doc, luid, prev_edit FROM _ds_documents";
  const Bytes a(32, 0xaa), bb(32, 0xbb);
  struct Case {
    Filter filter;
    std::string where;
    std::vector<SqlParam> params;
  };
  // Booleans bind as 1 or 0, and bytes as lower-case hex against the field's __buf member. In a
  // list the first value settles the path: text first gives '$.status' and later bytes bind as
  // bare hex, bytes first gives '$.tag.__buf'. A float in first place makes the condition WHERE 0.
  // Further on, a value without a form binds null, which keeps one placeholder per value and
  // matches nothing; so does an integer beyond 64 bits, even in first place, leaving the 5 after
  // it to match.
  const Case cases[] = {
      {{}, "", {}},
      {{FilterPredicate::eq("_type", text_value("t")), FilterPredicate::in("hash", {bytes_value(a), bytes_value(bb)})},
       " WHERE json_extract(doc, '$._type') = ? AND hash IN (?,?)",
       {std::string("t"), a, bb}},
      {eq({}, "parent", bytes_value(b({1, 0xab}))), " WHERE json_extract(doc, '$.parent.__buf') = ?",
       {std::string("01ab")}},
      {eq({}, "share.self", bool_value(true)), " WHERE json_extract(doc, '$.share.self') = ?", {int64_t(1)}},
      {eq({}, "n", int_value(-5)), " WHERE json_extract(doc, '$.n') = ?", {int64_t(-5)}},
      // No form for the value: a condition no row meets, nothing bound.
      {eq({}, "hash", text_value("x")), " WHERE 0", {}},
      {eq({}, "f", float_value(1.5)), " WHERE 0", {}},
      {eq({}, "f", null_value()), " WHERE 0", {}},
      // Outside 64 bits no stored integer can be equal.
      {eq({}, "n", int_value(Int(1) << 64)), " WHERE 0", {}},
      {{FilterPredicate::is_null("prev_edit"), FilterPredicate::is_null("a.b")},
       " WHERE prev_edit IS NULL AND json_extract(doc, '$.a.b') IS NULL",
       {}},
      {{FilterPredicate::has_key("share", "users")}, " WHERE json_extract(doc, '$.share.users') IS NOT NULL", {}},
      {{FilterPredicate::has_key("hash", "x")}, " WHERE json_extract(doc, '$.hash.x') IS NOT NULL", {}},
      {{FilterPredicate::mentions("members", "ab")}, " WHERE instr(json_extract(doc, '$.members'), ?) > 0",
       {std::string("ab")}},
      {{FilterPredicate::mentions("hash", "ab")}, " WHERE 0", {}},
      {{FilterPredicate::in("status", {})}, " WHERE 0", {}},
      {{FilterPredicate::in("status", {float_value(1), text_value("a")})}, " WHERE 0", {}},
      {{FilterPredicate::in("status", {text_value("a"), bytes_value(b({2})), int_value(3), bool_value(false),
                                       float_value(2), null_value()})},
       " WHERE json_extract(doc, '$.status') IN (?,?,?,?,?,?)",
       {std::string("a"), std::string("02"), int64_t(3), int64_t(0), std::monostate{}, std::monostate{}}},
      {{FilterPredicate::in("n", {int_value(Int(1) << 64), int_value(5)})},
       " WHERE json_extract(doc, '$.n') IN (?,?)",
       {std::monostate{}, int64_t(5)}},
      {{FilterPredicate::in("tag", {bytes_value(b({1})), text_value("z")})},
       " WHERE json_extract(doc, '$.tag.__buf') IN (?,?)",
       {std::string("01"), std::string("z")}},
  };
  for (const auto& c : cases) {
    auto q = build_document_query(c.filter);
    ASSERT_TRUE(q.ok()) << err(q.error());
    EXPECT_EQ(q->sql, select + c.where);
    // The parameters are compared with their kinds, so int64_t(1) and the string "1" differ;
    // std::monostate stands for a bound null.
    EXPECT_EQ(q->params, c.params) << q->sql;
  }
}

TEST_F(DsDb, FieldNamesOutsideTheSafeSetAreRefusedBeforeTheDatabase) {
  // A field name becomes part of the statement text inside '$.name', where nothing can be bound,
  // so the check on its characters is what keeps it a name. The cases put a quote, a space, a
  // bracket, a double quote, a byte outside ASCII and a semicolon in it, and one puts the quote
  // into the second argument of has_key, which lands in the same path.
  const Filter cases[] = {
      eq({}, "_type') = 'x' OR 1=1 --", text_value("t")),
      eq({}, "a b", int_value(1)),
      {FilterPredicate::is_null("x)")},
      {FilterPredicate::has_key("share", "users') IS NOT NULL OR ('1")},
      {FilterPredicate::in("st\"atus", {text_value("a")})},
      eq({}, "caf\xc3\xa9", int_value(1)),
      eq({}, "semi;colon", int_value(1)),
  };
  // A row whose type is t, so that a condition read as SQL would have something to return; with an
  // empty table the emptiness check below would prove nothing.
  ASSERT_TRUE(store_->put_document(filled(1), {doc({{"_type", text_value("t")}}), b({}), std::nullopt}).ok());
  for (const auto& f : cases) {
    auto r = store_->query_documents(f);
    ASSERT_FALSE(r.ok()) << diagnostic(f.front());
    EXPECT_EQ(err(r.error()).rfind("backend: query field not allowed: ", 0), 0u) << err(r.error());
  }
  // Names made of the safe set pass; outside input travels as bound values.
  auto ok = store_->query_documents(eq({}, "_type", text_value("t') OR 1=1 --")));
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(ok->empty());
  // Letters, digits, '$', '_' and '.' are accepted. A '.' is also the path separator, as
  // "share.self" shows.
  EXPECT_TRUE(store_->query_documents({FilterPredicate::is_null("$weird_Name.0")}).ok());
}

// ---- document rows ----

TEST_F(DsDb, DocumentRowsRoundTripAndUpsertReplacesEveryColumn) {
  // Written with z before blob, to show that the stored text does not depend on the order in which
  // the fields were given.
  Document first = doc({{"z", text_value("last")}, {"blob", bytes_value(b({0xde, 0xad}))}});
  ASSERT_TRUE(store_->put_document(filled(1), {first, b({9, 9}), filled(5)}).ok());
  // Byte strings are stored in their __buf form; keys come back sorted.
  EXPECT_EQ(one("SELECT doc FROM _ds_documents"), R"({"blob":{"__buf":"dead"},"z":"last"})");
  auto got = store_->get_document(filled(1));
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->doc, doc({{"blob", bytes_value(b({0xde, 0xad}))}, {"z", text_value("last")}}));
  EXPECT_EQ((*got)->luid, b({9, 9}));
  EXPECT_EQ((*got)->prev_edit, filled(5));

  Document second = doc({{"v", int_value(2)}});
  // The second row differs from the first in all three columns besides the hash. A replace that
  // left one alone would keep the old luid or prev_edit, which the checks below would see.
  ASSERT_TRUE(store_->put_document(filled(1), {second, b({}), std::nullopt}).ok());
  EXPECT_EQ(one("SELECT count(*) FROM _ds_documents"), "1");
  // An empty luid is stored as a blob of length 0 and a missing prev_edit as null, so empty and
  // absent stay apart in the file.
  EXPECT_EQ(one("SELECT typeof(luid) || ' ' || length(luid) || ' ' || typeof(prev_edit) FROM _ds_documents"),
            "blob 0 null");
  got = store_->get_document(filled(1));
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ(**got, (DocumentRow{second, {}, std::nullopt}));

  // The same row read as the document alone, without luid and prev_edit.
  auto converted = store_->persistence_get_converted(filled(1));
  ASSERT_TRUE(converted.ok());
  EXPECT_EQ(*converted, second);

  // Missing keys are absent, not errors; deleting them succeeds.
  auto none = store_->get_document(filled(2));
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  auto none_converted = store_->persistence_get_converted(filled(2));
  ASSERT_TRUE(none_converted.ok());
  EXPECT_FALSE(none_converted->has_value());
  EXPECT_TRUE(store_->delete_document(filled(2)).ok());
  EXPECT_TRUE(store_->delete_document(filled(1)).ok());
  EXPECT_FALSE(store_->get_document(filled(1))->has_value());
}

TEST_F(DsDb, DocumentWithoutJsonFormLeavesTheRowAlone) {
  ASSERT_TRUE(store_->put_document(filled(1), {doc({{"a", int_value(1)}}), b({}), std::nullopt}).ok());
  // A CBOR tag has no counterpart in the stored JSON. The conversion has to fail before the upsert
  // runs, or the old row would be lost; the raw read below checks that {"a":1} is still there.
  auto r = store_->put_document(filled(1), {doc({{"t", tag_value(1, int_value(0))}}), b({}), std::nullopt});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(err(r.error()).rfind("backend: doc to json: ", 0), 0u) << err(r.error());
  EXPECT_EQ(one("SELECT doc FROM _ds_documents"), R"({"a":1})");
  // The fields are given by position: root, doc, luid, prev_edit, doc_type, deleted_by,
  // deleted_at, grp. A new field in the middle of the type would shift the ones after it.
  auto t = store_->put_trash({filled(1), doc({{"t", tag_value(1, int_value(0))}}), {}, {}, {}, {}, 0, filled(2)});
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(err(t.error()).rfind("backend: doc to json: ", 0), 0u) << err(t.error());
  EXPECT_EQ(one("SELECT count(*) FROM _ds_trash"), "0");
}

// A large result is parsed in parts side by side: every row comes back in
// the order read, and of two damaged rows in different parts the first one
// read gives the error.
TEST_F(DsDb, ALargeQueryKeepsItsOrderAndItsFirstError) {
  // Generates i from 1 to 1500 inside SQLite, which is far quicker than 1500 separate writes. The
  // hashes are random and so carry no hint of i; the order has to be checked through the i in each
  // document.
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1500) "
       "INSERT INTO _ds_documents (hash, doc, luid, prev_edit) "
       "SELECT randomblob(32), json_object('_type', 't', 'i', i), X'', NULL FROM n");
  auto all = store_->query_documents({});
  ASSERT_TRUE(all.ok()) << err(all.error());
  std::vector<std::string> got;
  for (const auto& [hash, row] : all.value()) {
    const Value* i = row.doc.get("i");
    // A "?" keeps the place of a row whose i is missing or not an integer, so the comparison fails
    // at that position instead of shifting the rows after it.
    got.push_back(i && i->is_integer() ? std::to_string(int64_t(i->integer)) : "?");
  }
  // The same unordered scan on the raw connection serves as the reference for the order read, so
  // no particular order is assumed here.
  EXPECT_EQ(got, column("SELECT json_extract(doc, '$.i') FROM _ds_documents"));
  ASSERT_EQ(got.size(), 1500u);

  exec("UPDATE _ds_documents SET doc = '[1,2]' WHERE json_extract(doc, '$.i') = 1300");
  // The two rows are damaged in different ways so that the text tells which was reported: a
  // one-byte hash for 700, a document that is not a map for 1300. Were the part holding 1300 to
  // win, the error would begin "backend: doc: ".
  exec("UPDATE _ds_documents SET hash = X'00' WHERE json_extract(doc, '$.i') = 700");
  auto damaged = store_->query_documents({});
  ASSERT_FALSE(damaged.ok());
  EXPECT_EQ(err(damaged.error()), "backend: hash blob wrong length: 1");
}

// Rows that no operation writes but a damaged or foreign file may hold.
TEST_F(DsDb, CorruptRowsGiveTheirErrors) {
  const std::string good = hex_literal(filled(1));
  const std::string short31 = hex_literal_n(3, 31);
  using Op = std::function<std::optional<PersistenceError>(SqlitePersistence&)>;
  // The store's calls return results of different types. This reduces each to its error, or to
  // nothing on success, so that they all fit the one Op signature in the table.
  auto first_error = [](auto r) -> std::optional<PersistenceError> {
    if (r.ok()) return std::nullopt;
    return r.error();
  };
  const Op get_doc = [&](SqlitePersistence& s) { return first_error(s.get_document(filled(1))); };
  const Op query_all = [&](SqlitePersistence& s) { return first_error(s.query_documents({})); };
  const Op log_root = [&](SqlitePersistence& s) { return first_error(s.log_for_root(filled(1))); };
  // The bound of -1 lies below the received_at of 1 in the planted rows; with 1 or more the row
  // would be skipped and its damage not met.
  const Op log_since = [&](SqlitePersistence& s) { return first_error(s.log_since(filled(1), -1)); };
  // The damaged root is asked for second, behind one without rows, so the read must go past an
  // empty root and still report the error. get_trashes below is asked in the same way.
  const Op logs_since = [&](SqlitePersistence& s) { return first_error(s.logs_since({filled(2), filled(1)}, -1)); };
  const Op get_log = [&](SqlitePersistence& s) { return first_error(s.get_log_entry(filled(1))); };
  const Op get_trash = [&](SqlitePersistence& s) { return first_error(s.get_trash(filled(1))); };
  const Op get_trashes = [&](SqlitePersistence& s) { return first_error(s.get_trashes({filled(2), filled(1)})); };
  const Op list_trash = [&](SqlitePersistence& s) { return first_error(s.list_trash()); };
  const Op list_bans = [&](SqlitePersistence& s) { return first_error(s.list_bans()); };
  const std::string not_a_map = "document must be a CBOR map at the top level";
  const std::string drop_indexes = "DROP INDEX idx_documents_type; DROP INDEX idx_documents_parent; ";
  const std::string trash_cols =
      "INSERT INTO _ds_trash (root, doc, luid, prev_edit, doc_type, deleted_by, deleted_at, grp) ";
  struct Case {
    std::string row;
    Op op;
    std::string want;  // whole text, or a prefix when it ends in ": "
  };
  // Three kinds of damage give three kinds of text. A blob of the wrong size names its length. A
  // value of the wrong storage type, such as text in luid, 1.5 as a time, or a 32-character text
  // as a hash, gives "backend: sqlite: ", so a right length does not excuse a wrong type. Content
  // that does not decode names the column. Where prev_edit has 31 bytes and grp 33, the 31 is
  // reported: prev_edit is checked first.
  const std::vector<Case> cases = {
      {"INSERT INTO _ds_documents VALUES (" + good + ", '[1,2]', X'', NULL)", get_doc, "backend: doc: " + not_a_map},
      {"INSERT INTO _ds_documents VALUES (" + good + ", '[1,2]', X'', NULL)", query_all, "backend: doc: " + not_a_map},
      // The expression indexes refuse text that is not JSON; a file without them can hold it.
      {drop_indexes + "INSERT INTO _ds_documents VALUES (" + good + ", 'nope', X'', NULL)", get_doc,
       "backend: doc json decode: "},
      {drop_indexes + "INSERT INTO _ds_documents VALUES (" + good + ", 'nope', X'', NULL)", query_all,
       "backend: doc: "},
      {"INSERT INTO _ds_documents VALUES (" + good + ", '{\"a\":{\"__buf\":\"zz\"}}', X'', NULL)", get_doc,
       "backend: doc json decode: invalid __buf hex: "},
      {"INSERT INTO _ds_documents VALUES (" + good + ", '{}', X'', " + short31 + ")", get_doc,
       "backend: hash blob wrong length: 31"},
      {"INSERT INTO _ds_documents VALUES (" + short31 + ", '{}', X'', NULL)", query_all,
       "backend: hash blob wrong length: 31"},
      {"INSERT INTO _ds_documents VALUES (" + good + ", '{}', 'text luid', NULL)", get_doc, "backend: sqlite: "},
      {"INSERT INTO _ds_documents VALUES (" + good + ", '{}', X'', 'text')", query_all, "backend: sqlite: "},
      {drop_indexes + "INSERT INTO _ds_documents VALUES (" + good + ", CAST(X'7b22ff227d' AS TEXT), X'', NULL)", get_doc,
       "backend: sqlite: "},
      {log_cols + "VALUES (" + short31 + ", NULL, " + good + ", NULL, 1, 1, X'', NULL)", log_root,
       "backend: hash blob wrong length: 31"},
      {log_cols + "VALUES (" + short31 + ", NULL, " + good + ", NULL, 1, 1, X'', NULL)", log_since,
       "backend: hash blob wrong length: 31"},
      {log_cols + "VALUES (" + short31 + ", NULL, " + good + ", NULL, 1, 1, X'', NULL)", logs_since,
       "backend: hash blob wrong length: 31"},
      {log_cols + "VALUES (" + good + ", NULL, " + good + ", NULL, 1.5, 1, X'', NULL)", logs_since,
       "backend: sqlite: "},
      {log_cols + "VALUES (" + good + ", " + short31 + ", " + good + ", NULL, 1, 1, X'', NULL)", get_log,
       "backend: hash blob wrong length: 31"},
      {log_cols + "VALUES (" + good + ", NULL, " + good + ", NULL, 1.5, 1, X'', NULL)", log_root,
       "backend: sqlite: "},
      {log_cols + "VALUES ('" + std::string(32, 'h') + "', NULL, " + good + ", NULL, 1, 1, X'', NULL)", log_root,
       "backend: sqlite: "},
      {log_cols + "VALUES (" + good + ", NULL, " + good + ", NULL, 1, 1, 'text cbor', NULL)", get_log,
       "backend: sqlite: "},
      {log_cols + "VALUES (" + good + ", NULL, " + good + ", NULL, 1, 1, X'', X'a0')", get_log,
       "backend: signed not array"},
      {log_cols + "VALUES (" + good + ", NULL, " + good + ", NULL, 1, 1, X'', X'ff')", get_log,
       "backend: decode signed: "},
      {trash_cols + "VALUES (" + good + ", '[1]', X'', NULL, NULL, X'', 1, " + good + ")", get_trash,
       "backend: trash doc: " + not_a_map},
      {trash_cols + "VALUES (" + good + ", '[1]', X'', NULL, NULL, X'', 1, " + good + ")", get_trashes,
       "backend: trash doc: " + not_a_map},
      {"DROP INDEX idx_trash_parent; " + trash_cols + "VALUES (" + good + ", 'nope', X'', NULL, NULL, X'', 1, " +
           good + ")",
       list_trash,
       "backend: trash doc: "},
      {trash_cols + "VALUES (" + good + ", '{}', X'', " + short31 + ", NULL, X'', 1, " + hex_literal_n(1, 33) + ")",
       get_trash, "backend: hash blob wrong length: 31"},
      {trash_cols + "VALUES (" + good + ", '{}', X'', NULL, NULL, X'', 1, " + hex_literal_n(1, 33) + ")", list_trash,
       "backend: hash blob wrong length: 33"},
      {trash_cols + "VALUES ('" + std::string(32, 'r') + "', '{}', X'', NULL, NULL, X'', 1, " + good + ")",
       list_trash, "backend: sqlite: "},
      {"INSERT INTO _ds_bans VALUES (" + hex_literal_n(1, 16) + ")", list_bans, "backend: hash blob wrong length: 16"},
      {"INSERT INTO _ds_bans VALUES ('text')", list_bans, "backend: sqlite: "},
  };
  for (const auto& c : cases) {
    // The rows go before the reopen on the next line: an index on a JSON expression cannot be
    // built over text that is not JSON, so a 'nope' row left in place would make that open fail.
    // Clearing also frees the keys, since most cases insert the same hash.
    exec("DELETE FROM _ds_documents; DELETE FROM _ds_log; DELETE FROM _ds_trash; DELETE FROM _ds_bans;");
    ASSERT_TRUE(open_sqlite_persistence(path_).ok());  // puts back any index a case dropped
    exec(c.row);
    auto e = c.op(*store_);
    ASSERT_TRUE(e.has_value()) << c.row;
    std::string text = err(*e);
    // The size check comes first because size() - 2 would wrap around for a shorter text.
    if (c.want.size() >= 2 && c.want.compare(c.want.size() - 2, 2, ": ") == 0) {
      EXPECT_EQ(text.rfind(c.want, 0), 0u) << text << "\n" << c.row;
    } else {
      EXPECT_EQ(text, c.want) << c.row;
    }
  }
  // A bad ban row does not stop is_banned from answering for other roots.
  exec("DELETE FROM _ds_bans; INSERT INTO _ds_bans VALUES (" + hex_literal_n(1, 16) + ")");
  // The 16-byte row planted above makes list_bans fail, as its case in the table shows, yet adding
  // and looking up single roots must go on working beside it.
  ASSERT_TRUE(store_->ban_root(filled(4)).ok());
  EXPECT_EQ(*store_->is_banned(filled(4)), true);
  EXPECT_EQ(*store_->is_banned(filled(5)), false);
}

// ---- edit log ----

TEST_F(DsDb, LogAppendsAreWrittenOnceAndReadBackExactly) {
  LogEntry genesis = entry(filled(1), std::nullopt, filled(1), -42);
  // Differs from time so that swapped columns would show, and is negative to check the sign. The
  // log is empty at this point, so there is no earlier stamp to rise above and -7 is stored as
  // given.
  genesis.received_at = -7;
  ASSERT_TRUE(store_->append_log(genesis).ok());
  // A repeat differing in every field changes nothing, received_at included.
  LogEntry repeat = entry(filled(1), filled(9), filled(8), 100);
  repeat.received_at = 555;
  repeat.doc_type = "post";
  repeat.signatures = std::vector<SignatureEntry>{};
  ASSERT_TRUE(store_->append_log(repeat).ok());
  auto got = store_->get_log_entry(filled(1));
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ(**got, genesis);
  // No prev, no doc_type and no signature list are stored as nulls, not as empty values; the next
  // entry checks the opposite case.
  EXPECT_EQ(one("SELECT typeof(prev) || typeof(doc_type) || typeof(signed) FROM _ds_log"), "nullnullnull");

  // Its received_at of 1 is above the -7 before it, and the entry after it has 2. Because the
  // clocks rise by themselves the stored stamps equal the given ones, which lets whole entries be
  // compared.
  LogEntry signed_empty = entry(filled(2), filled(1), filled(1), 1);
  signed_empty.doc_type = "";
  signed_empty.signatures = std::vector<SignatureEntry>{};
  ASSERT_TRUE(store_->append_log(signed_empty).ok());
  // 80 is an empty CBOR array. It keeps "signed by nobody" apart from the null of an entry that
  // has no list.
  EXPECT_EQ(one("SELECT signed FROM _ds_log WHERE hash = " + hex_literal(filled(2))), "80");
  got = store_->get_log_entry(filled(2));
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ(**got, signed_empty);  // present-but-empty doc_type and list stay present

  LogEntry signed_two = entry(filled(3), filled(2), filled(1), 2);
  // One signature with all its fields filled, and one with empty bytes, an empty name and two
  // absent fields, so that empty and absent must both survive the encoding.
  signed_two.signatures = std::vector<SignatureEntry>{
      {b({1}), "ed25519", b({2, 3}), b({4}), b({5})},
      {b({}), "", b({6}), std::nullopt, std::nullopt},
  };
  ASSERT_TRUE(store_->append_log(signed_two).ok());
  got = store_->get_log_entry(filled(3));
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ(**got, signed_two);

  auto never = store_->get_log_entry(filled(77));
  ASSERT_TRUE(never.ok());
  EXPECT_FALSE(never->has_value());
}

// The latest edit time of a root, which a local change is stamped after:
// the genesis (whatever its time) and other roots do not count.
TEST_F(DsDb, LastLogTimeIsThatOfTheLatestEditOfTheRoot) {
  const Hash32 root = filled(1);
  EXPECT_EQ(store_->last_log_time(root).value(), std::nullopt);
  ASSERT_TRUE(store_->append_log(entry(root, std::nullopt, root, 9000)).ok());
  EXPECT_EQ(store_->last_log_time(root).value(), std::nullopt);
  // The latest time is appended between the two others, so taking the last row appended would give
  // 300 instead of 700.
  for (auto [h, t] : {std::pair{2, 50}, std::pair{3, 700}, std::pair{4, 300}})
    ASSERT_TRUE(store_->append_log(entry(filled(uint8_t(h)), root, root, t)).ok());
  // filled(9) has an edit but no genesis in the log. Its time must not leak into the answer for
  // root, and must still be found for its own root.
  ASSERT_TRUE(store_->append_log(entry(filled(8), filled(9), filled(9), 5000)).ok());
  EXPECT_EQ(store_->last_log_time(root).value(), std::optional<int64_t>(700));
  EXPECT_EQ(store_->last_log_time(filled(9)).value(), std::optional<int64_t>(5000));
}

// Many parents in one read give what the reads one by one give: a live row
// with the latest edit, a row without edits, a root logged without a row
// (trashed or aside), and one held nowhere.
TEST_F(DsDb, ParentsReadGivesWhatEachParentsOwnReadsGive) {
  const Hash32 edited = filled(1), fresh = filled(2), rowless = filled(9), absent = filled(77);
  ASSERT_TRUE(store_->put_document(edited, {doc({{"v", int_value(1)}}), b({1}), filled(4)}).ok());
  ASSERT_TRUE(store_->put_document(fresh, {doc({{"v", int_value(2)}}), b({2}), std::nullopt}).ok());
  ASSERT_TRUE(store_->append_log(entry(edited, std::nullopt, edited, 9000)).ok());
  for (auto [h, t] : {std::pair{3, 50}, std::pair{4, 700}})
    ASSERT_TRUE(store_->append_log(entry(filled(uint8_t(h)), edited, edited, t)).ok());
  ASSERT_TRUE(store_->append_log(entry(fresh, std::nullopt, fresh, 100)).ok());
  ASSERT_TRUE(store_->append_log(entry(filled(8), rowless, rowless, 5000)).ok());

  // The absent root comes first and edited is asked for twice: the answer needs one place for each
  // hash asked, in that order, with neither gaps closed nor repeats merged.
  const std::vector<Hash32> asked = {absent, edited, rowless, fresh, edited};
  auto read = store_->parents_read(asked);
  ASSERT_TRUE(read.ok());
  ASSERT_EQ(read->size(), asked.size());
  for (size_t i = 0; i < asked.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*read)[i].live, store_->get_document(asked[i]).value());
    EXPECT_EQ((*read)[i].last_edit, store_->last_log_time(asked[i]).value());
  }
  // Fixed values beside the comparison in the loop, which alone would still pass if the joint read
  // and the single reads were wrong in the same way.
  EXPECT_EQ((*read)[1].last_edit, std::optional<int64_t>(700));
  EXPECT_FALSE((*read)[0].live.has_value());
  EXPECT_FALSE((*read)[2].live.has_value());
  EXPECT_EQ((*read)[2].last_edit, std::optional<int64_t>(5000));
  EXPECT_TRUE(store_->parents_read({}).value().empty());
}

TEST_F(DsDb, LogOrderGenesisFirstAtEqualTimesAndSinceIsStrict) {
  const Hash32 root = filled(1);
  // Appended out of order: the edits before the genesis.
  LogEntry early_edit = entry(filled(2), root, root, 50);  // a peer's clock behind the genesis
  // The three entries of root arrive in the reverse of their time order: times 50, 100, 100 with
  // stamps 300, 200, 100. append_log would have raised the later stamps to 301 and 302, so the
  // rows are planted with raw SQL.
  early_edit.received_at = 300;
  LogEntry same_time_edit = entry(filled(3), root, root, 100);
  same_time_edit.received_at = 200;
  LogEntry genesis = entry(root, std::nullopt, root, 100);
  genesis.received_at = 100;
  LogEntry other_root = entry(filled(9), std::nullopt, filled(9), 0);
  // Rows whose stamps fall in another order than their rows, as a file
  // written before stamps followed the commit holds them.
  for (const auto& e : {early_edit, same_time_edit, genesis, other_root})
    exec(log_cols + "VALUES (" + hex_literal(e.hash) + ", " + (e.prev ? hex_literal(*e.prev) : "NULL") + ", " +
         hex_literal(e.root) + ", NULL, " + std::to_string(e.time) + ", " + std::to_string(e.received_at) +
         ", X'a0', NULL)");

  auto hashes = [](const std::vector<LogEntry>& list) {
    std::vector<Hash32> out;
    for (const auto& e : list) out.push_back(e.hash);
    return out;
  };
  // Ordered by time: the edit at 50 comes first, even before the genesis. At the shared time 100
  // the genesis goes ahead of filled(3), although its row was inserted later.
  auto all = store_->log_for_root(root);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(hashes(*all), (std::vector<Hash32>{filled(2), root, filled(3)}));

  struct Case {
    int64_t since;
    std::vector<Hash32> want;
  };
  // Ordered by received_at and strictly above the bound: 100 leaves out the genesis stamped 100,
  // 299 still lets through the edit stamped 300, and 300 lets through nothing. A caller can thus
  // pass the last stamp it has seen without getting that row again.
  const Case cases[] = {
      {INT64_MIN, {root, filled(3), filled(2)}},
      {100, {filled(3), filled(2)}},
      {299, {filled(2)}},
      {300, {}},
  };
  for (const auto& c : cases) {
    auto r = store_->log_since(root, c.since);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(hashes(*r), c.want) << c.since;
  }
  EXPECT_TRUE(store_->log_for_root(filled(50))->empty());
  EXPECT_TRUE(store_->log_since(filled(50), INT64_MIN)->empty());

  // Several roots in one read: each root's rows in turn, in the order asked,
  // and the connection left outside the read for the next write.
  for (const auto& c : cases) {
    // filled(9) has one entry stamped 0, which appears for INT64_MIN alone. filled(50) has none
    // and adds nothing between its neighbours. The lists are joined by root, not merged by stamp.
    std::vector<Hash32> want = hashes(*store_->log_since(filled(9), c.since));
    want.insert(want.end(), c.want.begin(), c.want.end());
    auto r = store_->logs_since({filled(9), filled(50), root}, c.since);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(hashes(*r), want) << c.since;
  }
  EXPECT_TRUE(store_->logs_since({}, INT64_MIN)->empty());
  ASSERT_TRUE(store_->append_log(entry(filled(60), std::nullopt, filled(60), 1)).ok());

  ASSERT_TRUE(store_->delete_log(root).ok());
  EXPECT_TRUE(store_->log_for_root(root)->empty());
  EXPECT_EQ(store_->log_for_root(filled(9))->size(), 1u);
  // Deleting a log that is already gone succeeds.
  EXPECT_TRUE(store_->delete_log(root).ok());
}

TEST_F(DsDb, StampsRiseStrictlyInCommitOrderAndGoOnAfterReopen) {
  // Given clocks out of order, repeated and far behind: the stored stamps
  // still rise with every commit, appends and change batches alike, and a
  // repeated hash neither changes its row nor uses up a stamp.
  const int64_t given[] = {500, 400, 400, 900, -3, 901};
  for (size_t i = 0; i < std::size(given); i++) {
    LogEntry e = entry(filled(uint8_t(10 + i)), std::nullopt, filled(1), given[i]);
    e.received_at = given[i];
    // Appends and batches alternate, so the two ways of writing have to draw on one sequence.
    if (i % 2) {
      ChangeBatch batch;
      batch.log = e;
      ASSERT_TRUE(store_->commit_change(std::move(batch)).ok());
    } else {
      ASSERT_TRUE(store_->append_log(e).ok());
    }
    if (i == 2) {
      // Repeats the first hash with a far later clock. Had it used up a stamp, the 900 that
      // follows would have come out as 7001.
      LogEntry again = entry(filled(10), std::nullopt, filled(1), 7000);
      again.received_at = 7000;
      ASSERT_TRUE(store_->append_log(again).ok());
    }
  }
  EXPECT_EQ(column("SELECT received_at FROM _ds_log ORDER BY rowid"),
            (std::vector<std::string>{"500", "501", "502", "900", "901", "902"}));

  store_.reset();
  auto reopened = open_sqlite_persistence(path_);
  ASSERT_TRUE(reopened.ok());
  // A clock of 5 in a newly opened store still gets 903, so the sequence has to go on from what
  // the file holds.
  LogEntry late = entry(filled(30), std::nullopt, filled(1), 5);
  ASSERT_TRUE((*reopened)->append_log(late).ok());
  EXPECT_EQ(one("SELECT received_at FROM _ds_log WHERE hash = " + hex_literal(filled(30))), "903");
}

TEST_F(DsDb, AChangeBatchCommitsWholeOrNotAtAll) {
  ASSERT_TRUE(store_->put_document(filled(1), DocumentRow{doc({{"v", int_value(1)}}), b({1}), std::nullopt}).ok());
  // Already in the trash, and named for deletion by the refused batch below: the later count of 1
  // shows that the deletion did not stay.
  TrashEntry kept{filled(2), doc({}), b({}), std::nullopt, std::nullopt, b({}), 1, filled(100)};
  ASSERT_TRUE(store_->put_trash(kept).ok());

  // A row that has no stored form fails the whole change: no log entry, no
  // moved row, no trash change.
  ChangeBatch bad;
  bad.log = entry(filled(5), filled(1), filled(1), 10);
  bad.delete_trash.push_back(filled(2));
  bad.put_documents.emplace_back(filled(1), DocumentRow{doc({{"v", int_value(2)}}), b({1}), filled(5)});
  // Byte strings are stored as {"__buf": hex}, so a real map with that single key could not be
  // told from one when read back; it is refused instead. It is placed last so that valid parts of
  // the batch come before it.
  bad.put_documents.emplace_back(filled(3), DocumentRow{doc({{"__buf", text_value("zz")}}), b({1}), std::nullopt});
  auto refused = store_->commit_change(bad);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(err(refused.error()).find("a map whose only key is \"__buf\""), std::string::npos) << err(refused.error());

  // A statement failing inside the transaction rolls back what came before it.
  exec("CREATE TRIGGER refuse_trash BEFORE INSERT ON _ds_trash BEGIN SELECT RAISE(ABORT, 'no trash'); END");
  ChangeBatch broken;
  broken.log = entry(filled(6), filled(1), filled(1), 10);
  broken.put_trash.push_back(TrashEntry{filled(1), doc({}), b({}), std::nullopt, std::nullopt, b({}), 2, filled(6)});
  broken.delete_documents.push_back(filled(1));
  auto aborted = store_->commit_change(broken);
  ASSERT_FALSE(aborted.ok());
  EXPECT_NE(err(aborted.error()).find("no trash"), std::string::npos) << err(aborted.error());
  // Read after both failures, so no log entry of either batch is left. The document still has v 1,
  // although one batch would have replaced it and the other deleted it.
  EXPECT_EQ(one("SELECT count(*) FROM _ds_log"), "0");
  EXPECT_EQ(one("SELECT doc FROM _ds_documents WHERE hash = " + hex_literal(filled(1))), R"({"v":1})");
  EXPECT_EQ(one("SELECT count(*) FROM _ds_trash"), "1");
  exec("DROP TRIGGER refuse_trash");

  // The same change commits once nothing refuses it, and the connection is
  // usable after the rollback.
  ASSERT_TRUE(store_->commit_change(broken).ok());
  // The batch is passed without being moved from, so it is still whole for this second commit
  // after the failed one.
  EXPECT_EQ(one("SELECT count(*) FROM _ds_log"), "1");
  EXPECT_EQ(one("SELECT count(*) FROM _ds_documents"), "0");
  EXPECT_EQ(one("SELECT grp FROM _ds_trash WHERE root = " + hex_literal(filled(1))),
            to_hex(std::span<const uint8_t>(filled(6))));
}

// A change marks the rows it writes or removes in its own transaction; what
// was rendered since is cleared by the next commit, before that commit's own
// marks, and a failed commit keeps both. Each type's count grows with the
// changes of its rows, before and after a change of type.
TEST_F(DsDb, ChangesMarkTheirRowsForRenderAndCountTheirTypes) {
  // Collected into a set, since the order of the marks does not matter here.
  auto marked = [&] {
    auto m = store_->render_marks();
    EXPECT_TRUE(m.ok());
    std::set<Hash32> out(m.value().marked.begin(), m.value().marked.end());
    return out;
  };
  auto count = [&](const char* type) { return store_->row_generation({type}).value(); };
  auto typed = [](const char* type) { return DocumentRow{doc({{"_type", text_value(type)}}), b({1}), std::nullopt}; };
  // False in a new store; after keep_render_marks and a reopen, the end of this test finds it
  // true.
  EXPECT_FALSE(store_->render_marks().value().kept);

  ASSERT_TRUE(store_->put_document(filled(1), typed("group")).ok());
  ASSERT_TRUE(store_->put_document(filled(2), typed("note")).ok());
  EXPECT_EQ(marked(), (std::set<Hash32>{filled(1), filled(2)}));
  EXPECT_EQ(count("group"), 1u);
  EXPECT_EQ(count("note"), 1u);

  // Rendered: the marks stay until the next commit, which clears them but
  // keeps a mark it sets again itself.
  store_->note_rendered({filled(1), filled(2)});
  // note_rendered alone removes nothing from what render_marks reports while the list is short;
  // the clears wait for a commit to carry them.
  EXPECT_EQ(marked().size(), 2u);
  // Turns filled(1) from group into note. The commit clears the marks of 1 and 2, then marks 1
  // again. If the clears ran after the new marks, the change just made would go unrendered.
  ChangeBatch retype;
  retype.put_documents.emplace_back(filled(1), typed("note"));
  ASSERT_TRUE(store_->commit_change(retype).ok());
  EXPECT_EQ(marked(), (std::set<Hash32>{filled(1)}));
  EXPECT_EQ(count("group"), 2u);  // the type it had
  EXPECT_EQ(count("note"), 2u);
  // For several types the counts are added: 2 for group and 2 for note.
  EXPECT_EQ(store_->row_generation({"group", "note"}).value(), 4u);

  // A commit that fails keeps the marks and the clears it was to store.
  store_->note_rendered({filled(1)});
  exec("CREATE TRIGGER refuse_rows BEFORE DELETE ON _ds_documents BEGIN SELECT RAISE(ABORT, 'no'); END");
  ChangeBatch gone;
  gone.delete_documents.push_back(filled(2));
  ASSERT_FALSE(store_->commit_change(gone).ok());
  // The commit would have cleared 1 and marked 2. After the rollback 1 is still marked, and the
  // successful retry below then does both, so the pending clear must outlive the failure.
  EXPECT_EQ(marked(), (std::set<Hash32>{filled(1)}));
  EXPECT_EQ(count("note"), 2u);
  exec("DROP TRIGGER refuse_rows");
  // Deleting a row counts as a change of the type it had, which takes note from 2 to 3.
  ASSERT_TRUE(store_->commit_change(gone).ok());
  EXPECT_EQ(marked(), (std::set<Hash32>{filled(2)}));
  EXPECT_EQ(count("note"), 3u);

  // Many rendered at once (a received page) are cleared at once, no commit
  // needed.
  std::vector<Hash32> page;
  for (int i = 0; i < 64; i++) {
    Hash32 h = filled(uint8_t(100 + i));
    ASSERT_TRUE(store_->put_document(h, typed("note")).ok());
    page.push_back(h);
  }
  // The 64 rows of the page and filled(2), still marked from its deletion.
  EXPECT_EQ(marked().size(), 65u);
  store_->note_rendered(page);
  // A call with 64 hashes takes effect at once, where those with one or two above waited for a
  // commit. filled(2) was not on the page and keeps its mark.
  EXPECT_EQ(marked(), (std::set<Hash32>{filled(2)}));

  // Closing stores the clears of what was rendered last.
  store_->note_rendered({filled(2)});
  ASSERT_TRUE(store_->keep_render_marks().ok());
  ASSERT_TRUE(store_->put_document(filled(3), typed("note")).ok());
  // No commit follows this call, so the clear of filled(3) can reach the file only when the store
  // closes.
  store_->note_rendered({filled(3)});
  store_.reset();
  // The fixture holds a second reference; the store would stay open, and its last clears
  // unwritten, if only store_ were dropped.
  persistence.reset();
  auto reopened = open_sqlite_persistence(path_);
  ASSERT_TRUE(reopened.ok());
  auto after = (*reopened)->render_marks();
  ASSERT_TRUE(after.ok());
  EXPECT_TRUE(after.value().kept);
  EXPECT_TRUE(after.value().marked.empty());
}

// A received reply's geneses: one transaction for all; a genesis whose log
// entry is there already (another copy landed first) changes nothing, and a
// failure anywhere keeps none of them.
TEST_F(DsDb, ChangesCommittedTogetherSkipAGenesisAlreadyLoggedAndFailTogether) {
  ASSERT_TRUE(store_->append_log(entry(filled(3), std::nullopt, filled(3), 1)).ok());
  ASSERT_TRUE(store_->put_document(filled(3), DocumentRow{doc({{"v", int_value(9)}}), b({1}), filled(3)}).ok());
  // only_if_new turns a batch whose log entry exists already into one that does nothing, rather
  // than one that overwrites the row. v tells copies of the same genesis apart.
  auto genesis = [&](uint8_t n, int64_t v) {
    ChangeBatch c;
    c.log = entry(filled(n), std::nullopt, filled(n), 2);
    c.put_documents.emplace_back(filled(n), DocumentRow{doc({{"v", int_value(v)}}), b({1}), filled(n)});
    c.only_if_new = true;
    return c;
  };
  // 1 is new; 3 was logged before the call; the second 1 was logged by the first batch of this
  // same call; 2 is new. The documents confirm it: 3 keeps v 9 and 1 keeps v 1, not the 2 of its
  // later copy. With 3, 1 and 2 logged, the log holds three entries.
  std::vector<ChangeBatch> reply = {genesis(1, 1), genesis(3, 1), genesis(1, 2), genesis(2, 1)};
  auto written = store_->commit_changes(reply);
  ASSERT_TRUE(written.ok()) << err(written.error());
  EXPECT_EQ(written.value(), (std::vector<bool>{true, false, false, true}));
  EXPECT_EQ(one("SELECT doc FROM _ds_documents WHERE hash = " + hex_literal(filled(3))), R"({"v":9})");
  EXPECT_EQ(one("SELECT doc FROM _ds_documents WHERE hash = " + hex_literal(filled(1))), R"({"v":1})");
  EXPECT_EQ(one("SELECT count(*) FROM _ds_log"), "3");
  auto held = store_->logged({filled(1), filled(4), filled(3), filled(2)});
  ASSERT_TRUE(held.ok());
  EXPECT_EQ(held.value(), (std::vector<bool>{true, false, true, true}));

  // Refuses the row of filled(6) alone, so the batch for filled(5) has already been applied in the
  // transaction when the failure comes, and has to be undone with it.
  exec("CREATE TRIGGER refuse_six BEFORE INSERT ON _ds_documents WHEN NEW.hash = " + hex_literal(filled(6)) +
       " BEGIN SELECT RAISE(ABORT, 'no six'); END");
  auto failed = store_->commit_changes({genesis(5, 1), genesis(6, 1)});
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(err(failed.error()).find("no six"), std::string::npos) << err(failed.error());
  EXPECT_EQ(store_->logged({filled(5), filled(6)}).value(), (std::vector<bool>{false, false}));
  // Stamps given inside the rolled-back transaction are given again.
  ASSERT_TRUE(store_->append_log(entry(filled(7), std::nullopt, filled(7), 1)).ok());
  // The stamps before this are 1, 2 and 3, for filled(3), filled(1) and filled(2). filled(7) was
  // given 1 and must still end up highest, which the query checks by counting the entries above
  // it.
  EXPECT_EQ(one("SELECT count(*) FROM _ds_log WHERE received_at > (SELECT received_at FROM _ds_log WHERE hash = " +
                hex_literal(filled(7)) + ")"),
            "0");
}

// ---- trash and bans ----

TEST_F(DsDb, TrashEntriesReplaceWholeAndListByGroup) {
  // a and a2 share the root and differ in each other field, so the comparison after the second put
  // shows that no old column was left. c shares a2's group.
  TrashEntry a{filled(1), doc({{"b", bytes_value(b({1, 2}))}}), b({}), std::nullopt, std::nullopt, b({}), 10, filled(100)};
  TrashEntry a2{filled(1), doc({{"v", int_value(2)}}), b({7}), filled(3), "post", b({8}), 20, filled(101)};
  TrashEntry c{filled(2), doc({}), b({1}), std::nullopt, "note", b({2}), 30, filled(101)};
  ASSERT_TRUE(store_->put_trash(a).ok());
  EXPECT_EQ(one("SELECT doc FROM _ds_trash"), R"({"b":{"__buf":"0102"}})");
  // Empty luid and deleted_by are blobs of length 0, while the absent prev_edit and doc_type are
  // null.
  EXPECT_EQ(one("SELECT typeof(luid) || length(luid) || typeof(deleted_by) || length(deleted_by) || "
                "typeof(prev_edit) || typeof(doc_type) FROM _ds_trash"),
            "blob0blob0nullnull");
  auto got = store_->get_trash(filled(1));
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ(**got, a);

  ASSERT_TRUE(store_->put_trash(a2).ok());
  ASSERT_TRUE(store_->put_trash(c).ok());
  EXPECT_EQ(one("SELECT count(*) FROM _ds_trash"), "2");
  got = store_->get_trash(filled(1));
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ(**got, a2);

  auto roots = [](const std::vector<TrashEntry>& list) {
    std::set<Hash32> out;
    for (const auto& e : list) out.insert(e.root);
    return out;
  };
  EXPECT_EQ(roots(*store_->trash_by_group(filled(101))), (std::set<Hash32>{filled(1), filled(2)}));
  // Replacing a with a2 moved the root to group 101, so its old group must no longer find it.
  EXPECT_TRUE(store_->trash_by_group(filled(100))->empty());
  EXPECT_EQ(roots(*store_->list_trash()), (std::set<Hash32>{filled(1), filled(2)}));

  ASSERT_TRUE(store_->delete_trash(filled(1)).ok());
  ASSERT_TRUE(store_->delete_trash(filled(1)).ok());
  EXPECT_FALSE(store_->get_trash(filled(1))->has_value());
  EXPECT_EQ(roots(*store_->list_trash()), (std::set<Hash32>{filled(2)}));
}

TEST_F(DsDb, BansAreIdempotent) {
  EXPECT_TRUE(store_->list_bans()->empty());
  EXPECT_FALSE(*store_->is_banned(filled(1)));
  ASSERT_TRUE(store_->ban_root(filled(1)).ok());
  ASSERT_TRUE(store_->ban_root(filled(1)).ok());
  EXPECT_EQ(one("SELECT count(*) FROM _ds_bans"), "1");
  EXPECT_TRUE(*store_->is_banned(filled(1)));
  EXPECT_EQ(*store_->list_bans(), std::vector<Hash32>{filled(1)});
  ASSERT_TRUE(store_->unban_root(filled(1)).ok());
  // filled(2) was never banned; lifting a ban that is not there succeeds.
  ASSERT_TRUE(store_->unban_root(filled(2)).ok());
  EXPECT_FALSE(*store_->is_banned(filled(1)));
  EXPECT_TRUE(store_->list_bans()->empty());
}

// ---- queries on stored rows ----

TEST_F(DsDb, QueriesSelectTheMatchingRows) {
  const Hash32 p = filled(0x50);
  const std::string p_hex = to_hex(std::span<const uint8_t>(p));
  struct Row {
    uint8_t key;
    Document doc;
    std::optional<Hash32> prev_edit;
  };
  // Rows 1 and 2 are look-alikes of different types: the parent as bytes or as its hex text, n as
  // 5 or "5". Row 3 has an empty users map where row 4 has a null one, and its type differs from
  // theirs by case. Row 5 has no type, so conditions on _type also meet a missing field.
  const Row rows[] = {
      {1, doc({{"_type", text_value("a")}, {"parent", hv(p)}, {"n", int_value(5)}}), std::nullopt},
      {2, doc({{"_type", text_value("a")}, {"parent", text_value(p_hex)}, {"n", text_value("5")}}), filled(9)},
      {3,
       doc({{"_type", text_value("A")},
                 {"share", map_value({{text_value("self"), bool_value(true)},
                                      {text_value("users"), map_value({})}})}}),
       filled(9)},
      {4,
       doc({{"_type", text_value("b")},
                 {"share", map_value({{text_value("self"), bool_value(false)}, {text_value("users"), null_value()}})},
                 {"n", null_value()}}),
       std::nullopt},
      {5, doc({{"tags", array_value({int_value(1), int_value(2)})}}), filled(9)},
  };
  // The luid is the row's key byte, which lets the loop below check that a returned row carries
  // its own columns.
  for (const auto& r : rows) ASSERT_TRUE(store_->put_document(filled(r.key), {r.doc, b({r.key}), r.prev_edit}).ok());

  struct Case {
    const char* what;
    Filter filter;
    std::set<uint8_t> want;
  };
  // A JSON null counts as absent: row 4 with n null meets IsNull, and its null users fails HasKey,
  // while the empty map in row 3 passes. An array is compared as its JSON text, hence "[1,2]" and
  // "2]" for row 5. 2^64 + 5 cut down to 64 bits would be 5, so row 1 in that result would mean an
  // unchecked conversion.
  const Case cases[] = {
      {"empty filter", {}, {1, 2, 3, 4, 5}},
      {"parent as bytes, not its hex text", eq({}, "parent", hv(p)), {1}},
      {"share.self true", eq({}, "share.self", bool_value(true)), {3}},
      {"share.self false", eq({}, "share.self", bool_value(false)), {4}},
      {"hash with text", eq({}, "hash", text_value("x")), {}},
      {"float", eq({}, "n", float_value(5.0)), {}},
      {"integer 5 not text 5", eq({}, "n", int_value(5)), {1}},
      {"2^64 + 5 is not 5", eq({}, "n", int_value((Int(1) << 64) + 5)), {}},
      {"In with a 65-bit integer first", {FilterPredicate::in("n", {int_value((Int(1) << 64) + 5), int_value(5)})}, {1}},
      {"text 5 not integer 5", eq({}, "n", text_value("5")), {2}},
      {"text is case-sensitive", eq({}, "_type", text_value("A")), {3}},
      {"text equals an array's JSON", eq({}, "tags", text_value("[1,2]")), {5}},
      {"In empty", {FilterPredicate::in("_type", {})}, {}},
      {"In hash", {FilterPredicate::in("hash", {hv(filled(1)), hv(filled(4)), hv(filled(77))})}, {1, 4}},
      {"In luid", {FilterPredicate::in("luid", {bytes_value(b({2})), bytes_value(b({3}))})}, {2, 3}},
      {"Eq luid", eq({}, "luid", bytes_value(b({5}))), {5}},
      {"IsNull content", {FilterPredicate::is_null("n")}, {3, 4, 5}},
      {"IsNull prev_edit", {FilterPredicate::is_null("prev_edit")}, {1, 4}},
      {"HasKey share users", {FilterPredicate::has_key("share", "users")}, {3}},
      {"Mentions bytes by their hex, and text", {FilterPredicate::mentions("parent", p_hex.substr(4, 8))}, {1, 2}},
      {"Mentions inside an array", {FilterPredicate::mentions("tags", "2]")}, {5}},
      {"Mentions is bound, not SQL", {FilterPredicate::mentions("tags", "') > 0 OR ('1")}, {}},
      {"two Eq on one field", eq(eq({}, "_type", text_value("a")), "_type", text_value("b")), {}},
      {"Eq hash", eq_hash({}, filled(2)), {2}},
      {"type and In hash", eq({FilterPredicate::in("hash", {hv(filled(1)), hv(filled(3))})}, "_type", text_value("a")), {1}},
  };
  for (const auto& c : cases) {
    auto r = store_->query_documents(c.filter);
    ASSERT_TRUE(r.ok()) << c.what << ": " << err(r.error());
    std::set<uint8_t> got;
    for (const auto& [hash, row] : *r) {
      // The first byte of the hash is the key the row was stored under.
      got.insert(hash[0]);
      EXPECT_EQ(row.luid, b({hash[0]})) << c.what;
    }
    EXPECT_EQ(got, c.want) << c.what;
  }
}

// ---- concurrency and crashes ----

TEST_F(DsDb, ConcurrentOperationsLoseNothing) {
  constexpr int kThreads = 16, kEach = 25;
  // This is about interleaving, not durability: spare the disk the syncs.
  ASSERT_TRUE(run_on_connection(store_->connection(), [](sqlite3* db) -> platform::Result<void, std::string> {
                // The synchronous setting belongs to one connection, so it is set on the store's
                // own; setting it through raw_ would not speed up the store.
                if (sqlite3_exec(db, "PRAGMA synchronous = OFF", nullptr, nullptr, nullptr) != SQLITE_OK)
                  return platform::fail(std::string(sqlite3_errmsg(db)));
                return {};
              }).ok());
  std::vector<std::thread> threads;
  // Counted here and checked after the join, so a failed call does not stop the thread's remaining
  // work.
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        Hash32 key = filled(0);
        // Thread and step number form the key, so the 400 keys are distinct and a missing row
        // cannot be hidden by another thread's write.
        key[0] = uint8_t(t);
        key[1] = uint8_t(i);
        if (!store_->append_log(entry(key, std::nullopt, key, i)).ok()) failures++;
        if (!store_->put_document(key, {doc({{"t", int_value(t)}}), b({}), std::nullopt}).ok()) failures++;
        auto back = store_->get_document(key);
        if (!back.ok() || !back->has_value()) failures++;
        if (!store_->query_documents(eq({}, "t", int_value(t))).ok()) failures++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(one("SELECT count(*) FROM _ds_log"), std::to_string(kThreads * kEach));
  EXPECT_EQ(store_->query_documents({})->size(), size_t(kThreads * kEach));
}

TEST_F(DsDb, WaitingOperationsTakeTheLockInTheOrderTheyAsked) {
  constexpr int kThreads = 16;
  // The connection's own lock. It counts its waiters, and the test uses that to see that a thread
  // has really queued.
  auto& lock = store_->connection()->mutex();
  std::vector<std::thread> threads;
  lock.lock();  // hold the connection so that every operation has to queue
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      Hash32 key = filled(0);
      key[0] = uint8_t(t);
      EXPECT_TRUE(store_->append_log(entry(key, std::nullopt, key, 0)).ok());
    });
    // The next thread starts only once this one is queued, which fixes the order of asking as 0 to
    // 15. Without the wait the threads could reach the lock in any order and the expected list
    // would mean nothing.
    ASSERT_TRUE(eventually([&] { return lock.waiters() == size_t(t + 1); }));
  }
  lock.unlock();
  for (auto& t : threads) t.join();
  // Rowids record the order in which the inserts ran.
  std::vector<std::string> want;
  for (int t = 0; t < kThreads; t++) {
    Hash32 key = filled(0);
    key[0] = uint8_t(t);
    want.push_back(to_hex(std::span<const uint8_t>(key)));
  }
  EXPECT_EQ(column("SELECT hash FROM _ds_log ORDER BY rowid"), want);
}

// The child half of KilledWriterLeavesEveryReturnedAppend. It runs as a fresh
// process (a fork of the threaded test process would inherit a pool whose
// threads are gone), started from this same program: when the environment
// asks for it, the program appends until it is killed, before any test runs.
namespace {

// Returns false at once in a normal run. As the child it does not return: it loops until killed,
// or leaves with code 2, 3 or 4 for a failed open, append or pipe write. _exit skips destructors
// and exit handlers, so the test program's own shutdown does not run.
bool append_until_killed_if_asked() {
  const char* path = getenv("DSDB_CRASH_CHILD_DB");
  const char* fd_text = getenv("DSDB_CRASH_CHILD_FD");
  if (!path || !fd_text) return false;
  int fd = atoi(fd_text);
  auto store = open_sqlite_persistence(path);
  if (!store.ok()) _exit(2);
  for (uint32_t i = 0;; i++) {
    LogEntry e;
    e.hash.fill(0);
    // The counter's bytes form the start of the hash, so the parent can rebuild the key from the
    // number it reads.
    std::memcpy(e.hash.data(), &i, sizeof i);
    e.root = e.hash;
    e.time = i;
    e.received_at = i;
    // Content derived from the counter, cut to one byte: append 300 holds 200 bytes of 44. The
    // parent can then check the content as well as the presence.
    e.cbor = Bytes(200, uint8_t(i));
    if (!(*store)->append_log(e).ok()) _exit(3);
    // Sent only after the append has returned, so each number in the pipe stands for an append the
    // store reported as done. Four bytes go through a pipe in one piece, so a kill cannot leave
    // half a number.
    if (write(fd, &i, sizeof i) != sizeof i) _exit(4);
  }
}

// Initialised before main, which is how the child branches off before any test is run.
[[maybe_unused]] const bool crash_child = append_until_killed_if_asked();

}  // namespace

TEST_F(DsDb, KilledWriterLeavesEveryReturnedAppend) {
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  std::string exe = fs::read_symlink("/proc/self/exe");
  std::string env_db = "DSDB_CRASH_CHILD_DB=" + path_;
  // The child finds the pipe by number: descriptors from pipe() stay open across execve. The
  // strings are built before the fork because, in the copy of a threaded process, only simple
  // system calls are dependable.
  std::string env_fd = "DSDB_CRASH_CHILD_FD=" + std::to_string(pipefd[1]);
  char* argv[] = {exe.data(), nullptr};
  // The child's environment holds these two variables and nothing else from the parent.
  char* envp[] = {env_db.data(), env_fd.data(), nullptr};
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(pipefd[0]);
    execve(exe.c_str(), argv, envp);
    _exit(127);
  }
  // Without this the parent would itself keep the write end open, and the read loop after the kill
  // would wait forever for an end of file.
  close(pipefd[1]);
  std::set<uint32_t> returned;
  uint32_t i;
  // Kill it in the middle of its burst, once a good number of appends returned.
  while (returned.size() < 150 && read(pipefd[0], &i, sizeof i) == sizeof i) returned.insert(i);
  kill(pid, SIGKILL);
  int status = 0;
  // Numbers written before the kill may still be in the pipe. They are read after this, since
  // those appends had returned too and must be found in the file.
  waitpid(pid, &status, 0);
  while (read(pipefd[0], &i, sizeof i) == sizeof i) returned.insert(i);
  close(pipefd[0]);
  // Tells the kill from the child's own exits: 2, 3 or 4 from its loop, or 127 when execve failed.
  ASSERT_TRUE(WIFSIGNALED(status)) << "child ended on its own with status " << status;
  ASSERT_GE(returned.size(), 150u);

  sqlite3_close(raw_);
  store_.reset();
  // Opening replays the hot journal the killed writer may have left.
  auto reopened = open_sqlite_persistence(path_);
  ASSERT_TRUE(reopened.ok()) << err(reopened.error());
  // raw_ is opened anew after the recovery, so the check below reads the recovered file; TearDown
  // closes this new handle.
  ASSERT_EQ(sqlite3_open(path_.c_str(), &raw_), SQLITE_OK);
  EXPECT_EQ(one("PRAGMA integrity_check"), "ok");
  // Checked in this direction only: an append committed just before the kill may be in the file
  // without its number having been sent.
  for (uint32_t n : returned) {
    Hash32 key;
    key.fill(0);
    std::memcpy(key.data(), &n, sizeof n);
    auto e = (*reopened)->get_log_entry(key);
    ASSERT_TRUE(e.ok()) << err(e.error());
    ASSERT_TRUE(e->has_value()) << "append " << n << " returned but is missing";
    EXPECT_EQ((*e)->cbor, Bytes(200, uint8_t(n)));
  }
}

TEST_F(DsDb, AFailedPoolTaskLeavesTheConnectionUsable) {
  // An exception inside the task must come back as an error of the call and not escape to the
  // caller. Its text has a prefix of its own, "spawn_blocking", unlike the "sqlite" that a
  // returned failure gets below.
  auto thrown = run_on_connection(store_->connection(), [](sqlite3*) -> platform::Result<void, std::string> {
    throw std::runtime_error("out of memory while reading rows");
  });
  ASSERT_FALSE(thrown.ok());
  EXPECT_EQ(err(thrown.error()), "backend: spawn_blocking: out of memory while reading rows");
  // The task threw while it was using the connection; the connection must not be marked unusable
  // for that.
  EXPECT_FALSE(store_->connection()->poisoned());

  auto refused = run_on_connection(store_->connection(), [](sqlite3* db) -> platform::Result<void, std::string> {
    return platform::fail(std::string("no such thing"));
  });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(err(refused.error()), "backend: sqlite: no such thing");

  // An ordinary write and read after both failures show that the connection was given back and
  // still works.
  ASSERT_TRUE(store_->put_document(filled(1), {doc({}), b({}), std::nullopt}).ok());
  EXPECT_TRUE(store_->get_document(filled(1))->has_value());
}
