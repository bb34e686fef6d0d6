#include "document-store/wal_checkpoint.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "document-store/testing/temp_dir.h"

namespace ds {
namespace {

namespace fs = std::filesystem;
using testing_fixture::TempDir;

constexpr int kMark = 100;  // log pages before a checkpoint starts

class WalCheckpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sqlite3_open_v2(path().c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
    exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; CREATE TABLE t (k INTEGER PRIMARY KEY, v BLOB)");
    checkpoint_beside(db_, kMark);
  }
  void TearDown() override {
    if (!db_) return;
    stop_checkpoints(db_);
    sqlite3_close_v2(db_);
  }
  std::string path() const { return (dir_.path() / "w.db").string(); }
  void exec(const std::string& sql) {
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
  }
  // One transaction of about `pages` pages of new rows.
  void write_pages(int pages) {
    exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(pages) +
         ") INSERT INTO t (v) SELECT randomblob(3500) FROM n");
  }
  long rows_on_another_connection() {
    sqlite3* other = nullptr;
    long n = -1;
    if (sqlite3_open_v2(path().c_str(), &other, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(other, "SELECT count(*) FROM t", -1, &st, nullptr) == SQLITE_OK &&
          sqlite3_step(st) == SQLITE_ROW)
        n = sqlite3_column_int64(st, 0);
      sqlite3_finalize(st);
    }
    sqlite3_close(other);
    return n;
  }
  // Waits for checkpoints_beside() to pass `count`; false after 20 s.
  static bool checkpoints_pass(unsigned long count) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (checkpoints_beside() <= count) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  TempDir dir_{"wal-checkpoint-"};
  sqlite3* db_ = nullptr;
};

// The writer's connection does nothing but write: the checkpoints run beside
// it, its log starts over from its beginning once one has copied it back,
// and so the log stays near the mark however much is written.
TEST_F(WalCheckpointTest, ALogPastItsMarkIsCopiedBackBesideTheWriterAndStartsOver) {
  constexpr int kRounds = 40;
  for (int round = 0; round < kRounds; round++) {
    const unsigned long before = checkpoints_beside();
    write_pages(kMark + 20);
    ASSERT_TRUE(checkpoints_pass(before)) << "round " << round;
  }
  // Every round's pages written through one log: without a start over it
  // would hold them all.
  const auto log = fs::file_size(path() + "-wal");
  EXPECT_LT(log, uintmax_t(4 * kMark) * 4096) << log;
  EXPECT_GT(fs::file_size(path()), uintmax_t(kRounds) * kMark * 4096 / 2);  // copied back into the file
  EXPECT_EQ(rows_on_another_connection(), long(kRounds) * (kMark + 20));
}

// Once stop_checkpoints returns nothing of the checkpoints holds the files:
// closing the writer, the last connection, removes the log and its index.
TEST_F(WalCheckpointTest, StopWaitsForTheCheckpointUnderWayAndLeavesTheFilesToTheWriter) {
  write_pages(4 * kMark);  // a checkpoint starts
  stop_checkpoints(db_);
  const unsigned long stopped = checkpoints_beside();
  write_pages(4 * kMark);  // none starts any more
  EXPECT_EQ(checkpoints_beside(), stopped);
  ASSERT_EQ(sqlite3_close_v2(db_), SQLITE_OK);
  db_ = nullptr;
  EXPECT_FALSE(fs::exists(path() + "-wal"));
  EXPECT_FALSE(fs::exists(path() + "-shm"));
  EXPECT_EQ(rows_on_another_connection(), 8L * kMark);
}

}  // namespace
}  // namespace ds
