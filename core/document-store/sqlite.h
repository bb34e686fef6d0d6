// SqlitePersistence: Persistence on the SQLite file ds.db.
//
// One connection, opened without SQLite's own handle locking and guarded
// instead by one FIFO lock ("ds.db connection"): waiting operations take it in
// the order they asked. Every operation runs exactly one statement, in
// autocommit mode, except commit_change and commit_changes, which run their
// statements in one transaction; each runs on the calling thread while
// holding that lock (a hand-off to the pool cost two thread wake-ups per
// statement). Statements are prepared once per connection and kept, reset,
// for the next operation with the same text. Turning values into parameters
// and rows back into values happens outside the lock. Copies share the
// connection, which closes when the last copy goes.
//
// Failures are PersistenceError Backend with the texts "open: {}",
// "sqlite: {}", "spawn_blocking: {}", "doc to json: {}", "doc json decode: {}",
// "doc: {}", "hash blob wrong length: {}", "encode signed: {}",
// "decode signed: {}", "signed not array", "trash doc: {}" and
// "query field not allowed: {}".
//
// Field paths and HasKey keys of a filter are written into the statement text,
// so they must be program names: anything outside [A-Za-z0-9_$.] is refused.
// Every value is bound as a parameter.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "document-store/persistence.h"
#include "platform/guarded.h"

struct sqlite3;
struct sqlite3_stmt;

namespace ds {

// What commits tell readers outside the connection lock, under their own
// lock ("row changes"), so neither a render nor a cache check waits behind a
// ds.db statement: the documents rendered since the last commit, whose render
// marks the next commit (or the close) clears, and per document type the
// count of commits that wrote or removed a row of that type (before or after).
struct RowChanges {
  std::mutex mu;
  std::vector<Hash32> rendered;
  std::map<std::string, uint64_t> by_type;
};

// The open ds.db handle; finalizes its kept statements and closes it when
// destroyed, after clearing the marks of what was rendered since the last
// commit.
struct SqliteConnection {
  sqlite3* db = nullptr;
  // The highest received_at in the log, read at open and kept by every
  // append under the connection lock.
  std::optional<int64_t> last_stamp;
  // Prepared statements by SQL text, idle and reset; one in use is taken out
  // until it is done, so a nested use of the same text prepares its own.
  std::unordered_map<std::string, sqlite3_stmt*> statements;
  std::shared_ptr<RowChanges> changes = std::make_shared<RowChanges>();
  explicit SqliteConnection(sqlite3* d = nullptr) : db(d) {}
  SqliteConnection(SqliteConnection&& o) noexcept
      : db(o.db), last_stamp(o.last_stamp), statements(std::move(o.statements)), changes(std::move(o.changes)) {
    o.db = nullptr;
    o.statements.clear();
  }
  SqliteConnection& operator=(SqliteConnection&&) = delete;
  SqliteConnection(const SqliteConnection&) = delete;
  ~SqliteConnection();
};

using SharedConnection = std::shared_ptr<platform::FifoGuarded<SqliteConnection>>;

// A value bound to a statement parameter: NULL, INTEGER, TEXT or BLOB.
using SqlParam = std::variant<std::monostate, int64_t, std::string, Bytes>;

// The equality test of one field against one value: the SQL text and the one
// value it binds, if any. Text "0" (no bound value) matches no row.
struct PredicateSql {
  std::string sql;
  std::optional<SqlParam> param;
};

// A complete SELECT over _ds_documents with its parameters in order.
struct QuerySql {
  std::string sql;
  std::vector<SqlParam> params;
};

// Refuses a field path or key with a character outside [A-Za-z0-9_$.].
PResult<void> check_sql_name(const std::string& name);
PResult<PredicateSql> query_predicate_sql(const std::string& field, const Value& value);
PResult<QuerySql> build_document_query(const Filter& filter);

// 32 bytes become a hash; any other length fails with
// "hash blob wrong length: {}".
PResult<Hash32> check_hash_blob(const Bytes& blob);

class SqlitePersistence final : public Persistence {
 public:
  explicit SqlitePersistence(SharedConnection conn);

  PResult<void> put_document(Hash32 hash, DocumentRow row) override;
  PResult<std::optional<DocumentRow>> get_document(const Hash32& hash) override;
  PResult<std::vector<std::optional<DocumentRow>>> get_documents(const std::vector<Hash32>& hashes) override;
  PResult<void> append_log(LogEntry entry) override;
  PResult<std::optional<LogEntry>> get_log_entry(const Hash32& hash) override;
  // In one read transaction.
  PResult<std::vector<bool>> logged(const std::vector<Hash32>& hashes) override;
  PResult<std::vector<LogEntry>> log_for_root(const Hash32& root) override;
  PResult<std::vector<LogEntry>> log_since(const Hash32& root, int64_t since) override;
  PResult<std::vector<LogEntry>> logs_since(const std::vector<Hash32>& roots, int64_t since) override;
  PResult<std::optional<std::vector<LogEntry>>> log_after(int64_t since, int64_t upto, size_t limit) override;
  PResult<std::optional<std::vector<std::pair<Hash32, int64_t>>>> roots_after(int64_t since, int64_t upto,
                                                                             size_t limit) override;
  // In one read transaction, along idx_log_root_received: first the stamps
  // alone (the index covers them) to find where the page ends, then the
  // records up to there.
  PResult<std::vector<LogEntry>> roots_log_after(const std::vector<Hash32>& roots, int64_t since, int64_t upto,
                                                  size_t limit) override;
  PResult<void> delete_document(const Hash32& hash) override;
  PResult<void> put_trash(TrashEntry entry) override;
  PResult<std::optional<TrashEntry>> get_trash(const Hash32& root) override;
  PResult<std::vector<std::optional<TrashEntry>>> get_trashes(const std::vector<Hash32>& roots) override;
  PResult<std::vector<TrashEntry>> trash_by_group(const Hash32& grp) override;
  PResult<std::vector<TrashEntry>> list_trash() override;
  PResult<void> delete_trash(const Hash32& root) override;
  PResult<void> delete_log(const Hash32& root) override;
  PResult<std::optional<int64_t>> last_received_at() override;
  PResult<std::optional<int64_t>> last_log_time(const Hash32& root) override;
  PResult<std::vector<ParentRead>> parents_read(const std::vector<Hash32>& parents) override;
  // Along idx_documents_parent, idx_trash_parent and idx_aside_geneses_parent,
  // each child probed on idx_log_root_time.
  PResult<std::vector<Hash32>> children_since(const Hash32& parent, int64_t since) override;
  PResult<std::optional<AsideGenesis>> get_aside_genesis(const Hash32& root) override;
  // A row of _ds_meta per pass.
  PResult<bool> pass_done(const std::string& name) override;
  PResult<void> mark_pass_done(const std::string& name) override;
  PResult<void> commit_change(ChangeBatch batch) override;
  PResult<std::vector<bool>> commit_changes(std::vector<ChangeBatch> batches) override;
  // Marks live in _ds_render_pending; _ds_meta's "render_marks" row says
  // they are kept.
  PResult<RenderMarks> render_marks() override;
  void note_rendered(const std::vector<Hash32>& hashes) override;
  PResult<void> clear_render_marks(const std::vector<Hash32>& hashes) override;
  PResult<void> keep_render_marks() override;
  std::optional<uint64_t> row_generation(const std::vector<std::string>& types) override;
  PResult<void> ban_root(const Hash32& root) override;
  PResult<void> unban_root(const Hash32& root) override;
  PResult<bool> is_banned(const Hash32& root) override;
  PResult<std::vector<Hash32>> list_bans() override;
  PResult<std::vector<std::pair<Hash32, DocumentRow>>> query_documents(const Filter& filter) override;

  // The shared, locked connection (for diagnostics and tests that must see
  // the lock's queue).
  const SharedConnection& connection() const { return conn_; }

 private:
  SharedConnection conn_;
  std::shared_ptr<RowChanges> changes_;
};

// Runs `step` with the raw handle on the calling thread while holding the
// connection lock, as every operation does. A failure text from step becomes
// "sqlite: {}"; an exception escaping it becomes "spawn_blocking: {}" and
// leaves the lock free and unpoisoned for the next operation.
PResult<void> run_on_connection(const SharedConnection& conn,
                                std::function<platform::Result<void, std::string>(sqlite3*)> step);

// Opens (creating when missing) ds.db at `path` and makes sure its tables
// and eight indexes exist. Runs on the blocking pool.
PResult<std::shared_ptr<SqlitePersistence>> open_sqlite_persistence(const std::string& path);

// The blocking step of open_sqlite_persistence: the open connection, or the
// database layer's error text.
platform::Result<SqliteConnection, std::string> create_ds_schema(const std::string& path);

}  // namespace ds
