/*
 * Drives the cursor store through open_sync_progress on a real sync_progress.db in a temporary
 * directory, and looks at that file through separate SQLite connections, so that what memory holds
 * and what disk holds can be told apart. A restart is played by dropping the store and opening
 * another on the same directory. The last test covers the in-memory store, which has no file.
 */
#include "quor-app-base/sync_progress.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>

#include "document-store/testing/temp_dir.h"

namespace appbase {
namespace {

// Thirty-two equal bytes make the stored hex easy to build by hand: root_of(2) is "02" written 32
// times.
ds::Hash32 root_of(uint8_t b) {
  ds::Hash32 h;
  h.fill(b);
  return h;
}
const ds::Bytes kUid(32, 0xab);
const std::string kPeer = "aa>bb@cc/dd/tessra";

// gtest builds a new fixture for each test, so each gets a directory of its own and starts without
// cursors.
class SyncProgressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    dir_ = tmp_.path().string();
  }

  // Each call builds a store that has read nothing yet, which is what makes it stand for a new
  // process. A failed open is recorded as a test failure and yields null.
  std::shared_ptr<SyncProgress> open() {
    auto p = open_sync_progress(dir_);
    EXPECT_TRUE(p.ok()) << (p ? "" : p.error());
    return p ? std::move(p).value() : nullptr;
  }
  // Runs SQL on the file through a connection of its own.
  std::string sql(const std::string& statement) {
    sqlite3* db = nullptr;
    sqlite3_open((dir_ + "/sync_progress.db").c_str(), &db);
    std::string out;
    char* err = nullptr;
    // The callback runs once per row, joining columns with "|" and ending the row with a newline:
    // one row of 7 and 8 gives "7|8\n", and no rows give "".
    sqlite3_exec(
        db, statement.c_str(),
        [](void* o, int n, char** vals, char**) {
          auto* s = static_cast<std::string*>(o);
          for (int i = 0; i < n; i++) *s += std::string(vals[i] ? vals[i] : "NULL") + (i + 1 < n ? "|" : "\n");
          return 0;
        },
        &out, &err);
    // An error replaces the rows gathered so far, so a failed statement cannot pass for a result.
    if (err) out = std::string("error: ") + err;
    sqlite3_free(err);
    sqlite3_close(db);
    return out;
  }

  ds::testing_fixture::TempDir tmp_{"sync-progress-test-"};
  std::string dir_;
};

TEST_F(SyncProgressTest, CursorsSurviveARestartOnlyAfterAFlush) {
  {
    auto p = open();
    EXPECT_EQ(p->get(kUid, root_of(1), kPeer), 0u);
    p->set(kUid, root_of(1), kPeer, 100);
    p->set(kUid, root_of(2), kPeer, 200);
    p->flush();
    p->set(kUid, root_of(1), kPeer, 150);  // not flushed
    p->set(kUid, root_of(3), kPeer, 300);  // not flushed
    EXPECT_EQ(p->get(kUid, root_of(1), kPeer), 150u);
  }
  // The first store went with its scope, so these answers can only come from the file: 100, not
  // the 150 that was set after the flush.
  auto p = open();
  EXPECT_EQ(p->get(kUid, root_of(1), kPeer), 100u);
  EXPECT_EQ(p->get(kUid, root_of(2), kPeer), 200u);
  EXPECT_EQ(p->get(kUid, root_of(3), kPeer), 0u);
  // Two sets then one flush leave one row with the second value; a smaller
  // value overwrites a larger one.
  p->set(kUid, root_of(2), kPeer, 250);
  p->set(kUid, root_of(2), kPeer, 50);
  p->flush();
  std::string root2;
  for (int i = 0; i < 32; i++) root2 += "02";
  EXPECT_EQ(sql("SELECT since FROM _ds_sync_progress WHERE root = '" + root2 + "'"), "50\n");
}

TEST_F(SyncProgressTest, FileIsInWalModeWithTheTableOfRows) {
  auto p = open();
  // Journal mode is recorded in the file, so a connection that never asked for WAL reports it too.
  EXPECT_EQ(sql("PRAGMA journal_mode"), "wal\n");
  p->set(kUid, root_of(0x0f), "x:y:z", 7);
  p->flush();
  std::string uid_hex, root_hex;
  for (int i = 0; i < 32; i++) uid_hex += "ab", root_hex += "0f";
  // The peer part keeps its colons, whole.
  EXPECT_EQ(sql("SELECT uid, root, peer, since FROM _ds_sync_progress"), uid_hex + "|" + root_hex + "|x:y:z|7\n");
  EXPECT_EQ(progress_key(kUid, root_of(0x0f), "x:y:z"), uid_hex + ":" + root_hex + ":x:y:z");
  p.reset();
  EXPECT_EQ(open()->get(kUid, root_of(0x0f), "x:y:z"), 7u);

  // Unlike the journal mode, synchronous belongs to a connection, so it has to be asked of the one
  // open_wal_connection returns and not through sql().
  auto conn = open_wal_connection(dir_ + "/sync_progress.db");
  ASSERT_TRUE(conn.ok());
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(conn->db, "PRAGMA synchronous", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(st, 0), 1);  // NORMAL
  sqlite3_finalize(st);
}

TEST_F(SyncProgressTest, TableIsReadOnceOnFirstUse) {
  auto p = open();
  std::string uid_hex, root_hex;
  for (int i = 0; i < 32; i++) uid_hex += "ab", root_hex += "05";
  sql("INSERT INTO _ds_sync_progress VALUES ('" + uid_hex + "', '" + root_hex + "', 'peer', 42)");
  EXPECT_EQ(p->get(kUid, root_of(5), "peer"), 42u);  // written before the first get: seen
  sql("UPDATE _ds_sync_progress SET since = 43");
  EXPECT_EQ(p->get(kUid, root_of(5), "peer"), 42u);  // after the load: not seen
}

TEST_F(SyncProgressTest, UnreadableRowMakesGetZeroAndSetVanish) {
  // Creates the table for the insert below; the store itself is dropped at once.
  open();
  // SQLite lets text stand in a column meant for numbers, which gives the load a row it cannot
  // read.
  sql("INSERT INTO _ds_sync_progress VALUES ('u', 'r', 'p', 'soon')");
  auto p = open();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(p->get(kUid, root_of(1), kPeer), 0u);
  p->set(kUid, root_of(1), kPeer, 9);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("[sync_progress] load failed: "), 0u);
  // Searching from position 1 skips the first message: get and set each tried the load, so a
  // failed load is not taken as done.
  EXPECT_NE(err.find("\n[sync_progress] load failed: ", 1), std::string::npos);
  // With the bad row gone the next load succeeds, and the 0 below then means no cursor rather than
  // another failure.
  sql("DELETE FROM _ds_sync_progress");
  EXPECT_EQ(p->get(kUid, root_of(1), kPeer), 0u);  // the set above was dropped
}

TEST_F(SyncProgressTest, FailedFlushIsWrittenByTheNextOne) {
  auto p = open();
  p->set(kUid, root_of(1), kPeer, 1);
  // Another connection holds the write lock: the flush fails and keeps its keys.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ + "/sync_progress.db").c_str(), &other), SQLITE_OK);
  // BEGIN IMMEDIATE takes the write lock without changing a row. The store read its table in the
  // set above, so only its writing is held up.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  ::testing::internal::CaptureStderr();
  p->flush();
  EXPECT_EQ(::testing::internal::GetCapturedStderr().find("[sync_progress] flush failed: "), 0u);
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  // The next flush has to leave root 1 at 11, its latest value and not the 1 of the failed
  // attempt, along with the new root 2.
  p->set(kUid, root_of(2), kPeer, 2);
  p->set(kUid, root_of(1), kPeer, 11);
  p->flush();
  p.reset();
  auto again = open();
  EXPECT_EQ(again->get(kUid, root_of(1), kPeer), 11u);
  EXPECT_EQ(again->get(kUid, root_of(2), kPeer), 2u);
}

TEST(MemoryProgress, KeepsCursorsUntilItGoes) {
  auto p = std::make_unique<MemoryProgress>();
  EXPECT_EQ(p->get(kUid, root_of(1), kPeer), 0u);
  p->set(kUid, root_of(1), kPeer, 5);
  p->flush();
  EXPECT_EQ(p->get(kUid, root_of(1), kPeer), 5u);
  // The identity is part of the key, so the same root and peer under another uid have a cursor of
  // their own.
  EXPECT_EQ(p->get(ds::Bytes{}, root_of(1), kPeer), 0u);
  p = std::make_unique<MemoryProgress>();
  EXPECT_EQ(p->get(kUid, root_of(1), kPeer), 0u);
}

}  // namespace
}  // namespace appbase
