/*
 * Keeps a since cursor for each combination of uid, root and peer, either in memory or backed by a
 * SQLite table. SqliteSyncProgress reads the whole table once, on first use, and then answers from
 * its map. set changes the map and marks the key dirty, and a new cursor reaches the table only
 * when flush writes the dirty keys in one transaction. Where the state lock and the connection
 * lock are held together, the state lock is taken first; flush holds them one after the other.
 */
#include "quor-app-base/sync_progress.h"

#include <sqlite3.h>

#include <cstdio>
#include <utility>
#include <vector>

#include "platform/runtime.h"
#include "quor-sdk/rpc_error.h"
#include "quor-sdk/value_readers.h"

namespace appbase {

using platform::fail;

namespace {

constexpr const char* kCreate =
    "CREATE TABLE IF NOT EXISTS _ds_sync_progress ("
    "uid   TEXT NOT NULL, "
    "root  TEXT NOT NULL, "
    "peer  TEXT NOT NULL, "
    "since INTEGER NOT NULL, "
    "PRIMARY KEY (uid, root, peer))";
constexpr const char* kSelect = "SELECT uid, root, peer, since FROM _ds_sync_progress";
// The three-part primary key makes this overwrite the old cursor instead of adding a second row.
constexpr const char* kUpsert = "INSERT OR REPLACE INTO _ds_sync_progress (uid, root, peer, since) VALUES (?, ?, ?, ?)";

// SQLite leaves the handle null when it cannot allocate one, and then there is no message to ask
// for.
std::string sqlite_error(sqlite3* db) { return db ? sqlite3_errmsg(db) : "out of memory"; }

using platform::lock_or_throw;

// Finalizing a null statement does nothing, so leaving early after a failed prepare needs no
// special case.
struct Statement {
  sqlite3_stmt* stmt = nullptr;
  ~Statement() { sqlite3_finalize(stmt); }
};

// One flush's write: all pending cursors in one transaction.
platform::Result<void, std::string> write_cursors(sqlite3* db,
                                                  const std::vector<std::pair<std::string, uint64_t>>& pending) {
  // The message is copied first because the ROLLBACK would replace it. Autocommit is off only
  // inside a transaction, so a BEGIN that failed is not rolled back, while a COMMIT that failed
  // with the transaction still open is.
  auto failed = [db]() -> platform::Result<void, std::string> {
    std::string e = sqlite_error(db);
    if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return fail(e);
  };
  if (sqlite3_exec(db, "BEGIN DEFERRED", nullptr, nullptr, nullptr) != SQLITE_OK) return failed();
  {
    // This block ends the statement's life before the COMMIT.
    Statement st;
    if (sqlite3_prepare_v2(db, kUpsert, -1, &st.stmt, nullptr) != SQLITE_OK) return failed();
    for (const auto& [key, since] : pending) {
      // uid and root are hex, so the first two colons end them; the peer
      // part keeps any colon of its own.
      size_t a = key.find(':');
      // For "ab:cd:h:1", a is 2 and b is 5, which gives uid "ab", root "cd" and peer "h:1".
      size_t b = a == std::string::npos ? std::string::npos : key.find(':', a + 1);
      std::string uid = key.substr(0, a);
      std::string root = a == std::string::npos ? "" : key.substr(a + 1, b == std::string::npos ? b : b - a - 1);
      std::string peer = b == std::string::npos ? "" : key.substr(b + 1);
      // A statement must be reset before it can be bound and run again. Bindings outlast the
      // strings of this turn, so SQLITE_TRANSIENT makes SQLite take copies.
      sqlite3_reset(st.stmt);
      sqlite3_bind_text(st.stmt, 1, uid.data(), static_cast<int>(uid.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(st.stmt, 2, root.data(), static_cast<int>(root.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(st.stmt, 3, peer.data(), static_cast<int>(peer.size()), SQLITE_TRANSIENT);
      // SQLite integers are signed. A value of 2^63 or more is stored as a negative number, and
      // the cast in load turns it back into the same value.
      sqlite3_bind_int64(st.stmt, 4, static_cast<sqlite3_int64>(since));
      if (sqlite3_step(st.stmt) != SQLITE_DONE) return failed();
    }
  }
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return failed();
  return {};
}

}  // namespace

// load builds the same key from the table's columns and write_cursors splits it again, so a change
// of this form must be made in all three places.
std::string progress_key(const ds::Bytes& uid, const ds::Hash32& root, const std::string& peer) {
  return quor::hex_bytes(uid) + ":" + quor::hex_bytes(root) + ":" + peer;
}

// An unknown key gives 0, the same answer as a cursor stored as 0.
uint64_t MemoryProgress::get(const ds::Bytes& uid, const ds::Hash32& root, const std::string& peer) {
  auto c = lock_or_throw(cursors_);
  auto it = c->find(progress_key(uid, root, peer));
  return it == c->end() ? 0 : it->second;
}

void MemoryProgress::set(const ds::Bytes& uid, const ds::Hash32& root, const std::string& peer, uint64_t since) {
  auto c = lock_or_throw(cursors_);
  (*c)[progress_key(uid, root, peer)] = since;
}

void MemoryProgress::clear() { lock_or_throw(cursors_)->clear(); }

void SqliteSyncProgress::clear() {
  auto state = lock_or_throw(state_);
  state->cursors.clear();
  state->dirty.clear();
  // With the map emptied on purpose, a later get or set must not read the table again.
  state->loaded = true;
  auto c = lock_or_throw(*conn_);
  char* err = nullptr;
  if (sqlite3_exec(c->db, "DELETE FROM _ds_sync_progress", nullptr, nullptr, &err) != SQLITE_OK) {
    fprintf(stderr, "[sync_progress] clear failed: %s\n", err ? err : sqlite_error(c->db).c_str());
  }
  sqlite3_free(err);
}

// The inner block releases the connection lock before conn is moved into the store. Rows from an
// earlier run are kept, because the table is created only if it is absent.
platform::Result<std::shared_ptr<SqliteSyncProgress>, std::string> SqliteSyncProgress::create(SharedSqlite conn) {
  {
    auto c = lock_or_throw(*conn);
    char* err = nullptr;
    if (sqlite3_exec(c->db, kCreate, nullptr, nullptr, &err) != SQLITE_OK) {
      std::string e = err ? err : sqlite_error(c->db);
      sqlite3_free(err);
      return fail(e);
    }
  }
  return std::shared_ptr<SqliteSyncProgress>(new SqliteSyncProgress(std::move(conn)));
}

// Does its work once; later calls return at the flag. A failure partway leaves the flag unset, so
// the next call reads every row again and overwrites what the first attempt had put in the map.
platform::Result<void, std::string> SqliteSyncProgress::load() {
  auto state = lock_or_throw(state_);
  if (state->loaded) return {};
  auto c = lock_or_throw(*conn_);
  Statement st;
  if (sqlite3_prepare_v2(c->db, kSelect, -1, &st.stmt, nullptr) != SQLITE_OK) return fail(sqlite_error(c->db));
  for (;;) {
    int rc = sqlite3_step(st.stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return fail(sqlite_error(c->db));
    // SQLite does not hold a column to its declared type, so each value's type is checked before
    // it is read.
    for (int col = 0; col < 3; col++)
      if (sqlite3_column_type(st.stmt, col) != SQLITE_TEXT)
        return fail("column " + std::to_string(col) + " is not text");
    if (sqlite3_column_type(st.stmt, 3) != SQLITE_INTEGER) return fail(std::string("since is not an integer"));
    // The length comes from SQLite, so a zero byte inside the text does not cut it short.
    auto text = [&](int col) {
      return std::string(reinterpret_cast<const char*>(sqlite3_column_text(st.stmt, col)),
                         static_cast<size_t>(sqlite3_column_bytes(st.stmt, col)));
    };
    state->cursors[text(0) + ":" + text(1) + ":" + text(2)] = static_cast<uint64_t>(sqlite3_column_int64(st.stmt, 3));
  }
  state->loaded = true;
  return {};
}

// A failed load is logged and answered with 0, as if the cursor were unknown.
uint64_t SqliteSyncProgress::get(const ds::Bytes& uid, const ds::Hash32& root, const std::string& peer) {
  if (auto r = load(); !r) {
    fprintf(stderr, "[sync_progress] load failed: %s\n", r.error().c_str());
    return 0;
  }
  auto state = lock_or_throw(state_);
  auto it = state->cursors.find(progress_key(uid, root, peer));
  return it == state->cursors.end() ? 0 : it->second;
}

// Nothing is stored when the load fails. Otherwise the next successful load could replace the new
// cursor with the older one from the table.
void SqliteSyncProgress::set(const ds::Bytes& uid, const ds::Hash32& root, const std::string& peer, uint64_t since) {
  if (auto r = load(); !r) {
    fprintf(stderr, "[sync_progress] load failed: %s\n", r.error().c_str());
    return;
  }
  std::string key = progress_key(uid, root, peer);
  auto state = lock_or_throw(state_);
  state->cursors[key] = since;
  state->dirty.insert(std::move(key));
}

// The dirty set is swapped out and the values are copied under the state lock, which is then
// released for the write. get and set can go on meanwhile, and a key set during the write is
// marked dirty again for the next flush.
void SqliteSyncProgress::flush() {
  std::vector<std::pair<std::string, uint64_t>> pending;
  {
    auto state = lock_or_throw(state_);
    if (state->dirty.empty()) return;
    std::unordered_set<std::string> dirty;
    dirty.swap(state->dirty);
    for (const auto& key : dirty) {
      auto it = state->cursors.find(key);
      if (it != state->cursors.end()) pending.emplace_back(key, it->second);
    }
  }
  // Written on this thread: it borrows the connection and the list, and
  // holding no reference of its own never keeps the file open past the flush.
  auto joined = platform::run_here([conn = conn_.get(), list = &pending]() {
    auto c = lock_or_throw(*conn);
    return write_cursors(c->db, *list);
  });
  if (!joined) {
    fprintf(stderr, "[sync_progress] flush join failed: %s\n", joined.error().message.c_str());
    return;
  }
  if (!joined->ok()) {
    fprintf(stderr, "[sync_progress] flush failed: %s\n", joined->error().c_str());
    // Only the keys go back. The next flush takes their values from the map, so a cursor set in
    // the meantime is not replaced by the one that failed to be written.
    auto state = lock_or_throw(state_);
    for (auto& [key, since] : pending) state->dirty.insert(key);
  }
}

platform::Result<ds::SqliteConnection, std::string> open_wal_connection(const std::string& path) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  // SQLite can return a handle even when the open fails, so the wrapper takes it before rc is
  // looked at. It also keeps raw usable for the error message.
  ds::SqliteConnection conn(raw);
  if (rc != SQLITE_OK) return fail(sqlite_error(raw));
  char* err = nullptr;
  if (sqlite3_exec(raw, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;", nullptr, nullptr, &err) !=
      SQLITE_OK) {
    std::string e = err ? err : sqlite_error(raw);
    sqlite3_free(err);
    return fail(e);
  }
  return conn;
}

platform::Result<std::shared_ptr<SyncProgress>, std::string> open_sync_progress(const std::string& state_dir) {
  std::string path = state_dir + "/sync_progress.db";
  // The file is opened on a blocking worker while this thread waits. The result has two layers:
  // the outer one fails when the task itself did, the inner one when SQLite could not open the
  // file.
  auto opened = platform::block_on(platform::spawn_blocking([path] { return open_wal_connection(path); }));
  if (!opened) return fail("spawn_blocking: " + opened.error().message);
  if (!opened->ok()) return fail("open sync_progress.db: " + opened->error());
  auto conn = std::make_shared<platform::Guarded<ds::SqliteConnection>>("sync_progress connection",
                                                                       std::move(*opened).value());
  auto store = SqliteSyncProgress::create(std::move(conn));
  if (!store) return fail("init sync_progress: " + store.error());
  return std::shared_ptr<SyncProgress>(std::move(store).value());
}

}  // namespace appbase
