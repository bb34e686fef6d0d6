/*
 * Writes render items to SQLite tables and reads stored content back. open_rendered_db opens the
 * file and returns the connection with a SqliteRenderer over it; both share one lock, which keeps
 * their statements apart. An item passes through three stages: its table is ensured, it is planned
 * into SQL text and parameters, and a Writer runs the plan. Tables have to be ensured before a
 * transaction starts, since that step takes the connection lock itself. render keeps one list
 * whole, while render_each packs many lists into a few transactions and lets each fail alone.
 */
#include "document-store/render_sqlite.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <map>
#include <variant>

#include "document-store/json_form.h"
#include "document-store/schema/pattern.h"
#include "document-store/wal_checkpoint.h"
#include "platform/runtime.h"

namespace ds {

using platform::fail;
using Status = platform::Result<void, std::string>;

// stop_checkpoints is given the handle, so it has to run while the handle is still open.
void SqliteCloser::operator()(sqlite3* db) const {
  stop_checkpoints(db);
  sqlite3_close_v2(db);
}

// Table names cannot be bound as parameters, so they are spliced into the SQL and must pass
// through here first. Each character other than an ASCII letter or digit becomes one underscore,
// however many bytes it takes: "a-é1" gives "a__1". Names that differ just in such characters
// therefore share a table.
std::string sanitize_sql_ident(std::string_view name) {
  std::string out;
  for (size_t pos = 0; pos < name.size();) {
    char32_t c = utf8_next(name, pos);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    out += keep ? static_cast<char>(c) : '_';
  }
  return out;
}

namespace {

// Null stands first in the variant, so a default-constructed Param binds as NULL.
struct Null {};
using Param = std::variant<Null, int64_t, double, std::string, Bytes>;  // string binds as TEXT, Bytes as BLOB

// The statements run on one held handle, each prepared once while the
// writer lives (a reply's renders repeat the same few texts) and finalized
// with it.
class Writer {
 public:
  explicit Writer(sqlite3* db) : db_(db) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer() {
    for (auto& [sql, st] : prepared_) sqlite3_finalize(st);
  }

  // Texts and blobs are bound without a copy: the bindings are cleared
  // before `params` can go.
  Status run(const std::string& sql, const std::vector<Param>& params, const char* prefix) {
    // The SQL text is the cache key. Values belong in params: a text with values written into it
    // would be prepared and kept anew for each value.
    sqlite3_stmt* stmt = nullptr;
    if (auto it = prepared_.find(sql); it != prepared_.end()) {
      stmt = it->second;
    } else {
      if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return fail(std::string(prefix) + sqlite3_errmsg(db_));
      }
      prepared_.emplace(sql, stmt);
    }
    for (size_t i = 0; i < params.size(); i++) {
      // SQLite numbers parameters from 1.
      int idx = static_cast<int>(i) + 1;
      const Param& p = params[i];
      if (auto* n = std::get_if<int64_t>(&p)) {
        sqlite3_bind_int64(stmt, idx, *n);
      } else if (auto* d = std::get_if<double>(&p)) {
        sqlite3_bind_double(stmt, idx, *d);
      } else if (auto* s = std::get_if<std::string>(&p)) {
        sqlite3_bind_text(stmt, idx, s->data(), static_cast<int>(s->size()), SQLITE_STATIC);
      } else if (auto* b = std::get_if<Bytes>(&p)) {
        sqlite3_bind_blob(stmt, idx, b->data(), static_cast<int>(b->size()), SQLITE_STATIC);
      } else {
        sqlite3_bind_null(stmt, idx);
      }
    }
    int rc = sqlite3_step(stmt);
    // The step's result is kept in rc first; the reset then ends the execution, so the cached
    // statement can be bound and run again.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    // One step is taken and a returned row is ignored, so this suits statements that write or
    // control a transaction, not queries.
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) return fail(std::string(prefix) + sqlite3_errmsg(db_));
    return {};
  }

  Status exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return fail(std::string(sqlite3_errmsg(db_)));
    return {};
  }

  // Autocommit is off between BEGIN and its end. SQLite may roll a transaction back by itself
  // after some errors, such as a full disk, and a ROLLBACK would then fail, so callers ask here
  // first.
  bool in_transaction() const { return !sqlite3_get_autocommit(db_); }

 private:
  sqlite3* db_;
  std::map<std::string, sqlite3_stmt*> prepared_;
};

// Runs `body` with a Writer on the calling thread under the connection lock.
template <class Body>
Status with_writer(const RenderedDbHandle& connection, Body body) {
  auto r = platform::run_here([&connection, &body]() -> Status {
    auto db = connection->lock();
    if (!db) return fail(db.error().message);
    // The lock in db is held until the body returns, so no other render's statements can fall
    // inside a transaction the body opens. The Writer is declared after db and so is destroyed
    // before it, finalizing its statements while the lock is still held.
    Writer w((**db).get());
    return body(w);
  });
  // The outer result says whether the call ran at all, the inner one is the body's own status.
  if (!r) return fail("spawn_blocking: " + r.error().message);
  return std::move(r.value());
}

Param optional_bytes(const Document& row, const char* name) {
  if (auto b = row.get_bytes(name)) return *b;
  return Null{};
}

// An integer that fits in signed 64 bits, else NULL.
Param optional_i64(const Document& row, const char* name) {
  const Value* v = row.get(name);
  if (v && v->is_integer() && v->integer >= INT64_MIN && v->integer <= INT64_MAX) {
    return static_cast<int64_t>(v->integer);
  }
  return Null{};
}

Bytes hash_bytes(const Hash32& h) { return Bytes(h.begin(), h.end()); }

// Names that reach a JSON path come from type definitions; anything outside
// this set could change what the path means.
bool valid_path_name(const std::string& s) {
  // An empty name would leave the path as a bare "$.", which names no field.
  if (s.empty()) return false;
  for (char c : s) {
    // isalnum is undefined for negative values, which a plain char can hold for bytes above 127.
    if (!(isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' || c == '.')) return false;
  }
  return true;
}

}  // namespace

SqliteRenderer::SqliteRenderer(RenderedDbHandle connection)
    : connection_(std::move(connection)),
      created_(std::make_shared<platform::Guarded<std::set<std::string>>>("rendered tables")) {}

// The name is remembered after the SQL has succeeded, so a failed creation is tried again on the
// next call. Two callers may both find the name absent and both run the SQL; IF NOT EXISTS makes
// the second run harmless. The name and SQL must already be built from a sanitized identifier.
Status SqliteRenderer::ensure_table(const std::string& name, std::string create_sql, const char* failure_prefix) {
  {
    auto set = created_->lock();
    if (!set) return fail(set.error().message);
    if ((*set)->count(name)) return {};
  }
  // The lock on created_ was released at the end of the block above, so it is not held while
  // waiting for the connection. The task has its own copy of the handle, which keeps the
  // connection alive until it is done.
  auto task = platform::spawn_blocking([connection = connection_, sql = std::move(create_sql)]() -> Status {
    auto db = connection->lock();
    if (!db) return fail(db.error().message);
    char* err = nullptr;
    if (sqlite3_exec((**db).get(), sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      // The message belongs to SQLite, so it is copied before being freed; freeing null is
      // harmless.
      std::string text = err ? err : sqlite3_errmsg((**db).get());
      sqlite3_free(err);
      return fail(text);
    }
    return {};
  });
  auto r = platform::block_on(std::move(task));
  if (!r) return fail("spawn_blocking: " + r.error().message);
  if (!r.value()) return fail(std::string(failure_prefix) + r.value().error());
  auto set = created_->lock();
  if (!set) return fail(set.error().message);
  (*set)->insert(name);
  return {};
}

// The name goes into the SQL as it stands and must be sanitized already. With hash as primary key
// a document has one row, which is what lets an upsert replace it; in the index, hash orders rows
// that share a createdAt.
std::string doc_table_sql(const std::string& name) {
  return "CREATE TABLE IF NOT EXISTS " + name +
         " (hash BLOB PRIMARY KEY, uid BLOB, luid BLOB, parent BLOB, createdAt INTEGER, "
         "updatedAt INTEGER, content TEXT NOT NULL);\n"
         // The lists page in createdAt order: an index walk, not a sort of the table.
         "CREATE INDEX IF NOT EXISTS idx_" +
         name + "_created ON " + name + " (createdAt, hash);";
}

Status SqliteRenderer::ensure_doc_table(const std::string& name) {
  return ensure_table(name, doc_table_sql(name), "create doc table: ");
}

// There is no unique key here: an element that is added, removed and added again has one row for
// each stay. A NULL removed_at marks the row that is still active.
Status SqliteRenderer::ensure_temporal_table(const std::string& name) {
  return ensure_table(name,
                      "CREATE TABLE IF NOT EXISTS " + name +
                          " (doc_hash BLOB NOT NULL, key TEXT NOT NULL, added_at INTEGER NOT NULL, added_by BLOB, "
                          "removed_at INTEGER, removed_by BLOB, row TEXT NOT NULL);\n"
                          "CREATE INDEX IF NOT EXISTS idx_" +
                          name + "_active ON " + name + "(doc_hash, key, removed_at);",
                      "create temporal table: ");
}

namespace {

// The statement that writes one item; its table exists already.
struct Planned {
  std::string sql;
  std::vector<Param> params;
  // Put before SQLite's message on failure. Just the pointer is kept, so it has to be a string
  // literal or something else that outlives the plan.
  const char* prefix = "";
};

// The whole row is stored as JSON in content, and the other columns repeat a few of its fields.
// The times are looked up as createdAt and updatedAt, so a row whose time fields were renamed or
// omitted has NULL in those columns, as does a time beyond signed 64 bits.
platform::Result<Planned, std::string> plan_upsert(const RenderItem& item) {
  std::string table = sanitize_sql_ident(item.type);
  auto content = value_to_json_text(item.row.value());
  if (!content) return fail("encode json: " + content.error().display());
  std::vector<Param> params = {hash_bytes(item.hash),          optional_bytes(item.row, "uid"),
                               optional_bytes(item.row, "luid"), optional_bytes(item.row, "parent"),
                               optional_i64(item.row, "createdAt"), optional_i64(item.row, "updatedAt"),
                               std::move(content.value())};
  // Rendering a document again replaces its row, so repeating a render leaves a single row for the
  // hash.
  return Planned{"INSERT OR REPLACE INTO " + table +
                     "\n    (hash, uid, luid, parent, createdAt, updatedAt, content)"
                     "\n    VALUES (?, ?, ?, ?, ?, ?, ?)",
                 std::move(params), "upsert: "};
}

// Deleting a hash that has no row changes nothing and still succeeds.
platform::Result<Planned, std::string> plan_remove(const RenderItem& item) {
  return Planned{"DELETE FROM " + sanitize_sql_ident(item.type) + " WHERE hash = ?", {hash_bytes(item.hash)},
                 "delete: "};
}

platform::Result<Planned, std::string> plan_temporal_insert(const RenderItem& item) {
  std::string table = sanitize_sql_ident(item.table);
  auto row_text = value_to_json_text(item.row.value());
  if (!row_text) return fail("encode temporal row: " + row_text.error().display());
  auto doc_hash = item.row.get_bytes("docHash");
  if (!doc_hash) return fail(std::string("temporal row missing docHash"));
  // This column takes the entry named "key", whatever the field's key is called, and falls back to
  // the JSON form of null because it is NOT NULL. The archive does not depend on it: it looks
  // inside the row's JSON.
  const Value* key = item.row.get("key");
  auto key_text = value_to_json_text(key ? *key : null_value());
  if (!key_text) return fail("encode temporal key: " + key_text.error().display());
  // Stays 0 when addedAt is missing, negative or no integer, as the column does not accept NULL.
  int64_t added_at = 0;
  if (const Value* a = item.row.get("addedAt"); a && a->is_integer() && a->integer >= 0 &&
                                                a->integer <= static_cast<Int>(UINT64_MAX)) {
    added_at = static_cast<int64_t>(static_cast<uint64_t>(a->integer));
  }
  std::vector<Param> params = {*doc_hash, std::move(key_text.value()), added_at, optional_bytes(item.row, "addedBy"),
                               std::move(row_text.value())};
  return Planned{"INSERT INTO " + table +
                     "\n    (doc_hash, key, added_at, added_by, row)"
                     "\n    VALUES (?, ?, ?, ?, ?)",
                 std::move(params), "temporal insert: "};
}

// Finds the active row by reading the key out of its JSON, so each branch must pair a path with a
// value of the SQL type json_extract returns there. For key_field "id", the text key "x" gives the
// path "$.id" and the text x; the bytes 01 02 give "$.id.__buf" and the text 0102.
platform::Result<Planned, std::string> plan_temporal_archive(const RenderItem& item) {
  std::string table = sanitize_sql_ident(item.table);
  // The name becomes part of a path, so it is checked before any branch uses it.
  if (!valid_path_name(item.key_field)) return fail("temporal archive: invalid key field '" + item.key_field + "'");
  std::string path;
  Param key;
  const Value& k = item.key;
  if (k.is_bytes()) {
    path = "$." + item.key_field + ".__buf";
    key = to_hex(k.bytes);
  } else if (k.is_text()) {
    path = "$." + item.key_field;
    // json_extract returns a JSON string without its quotes, so the bare text is bound rather than
    // its JSON form.
    key = k.text;
  } else if (k.is_integer() && k.integer >= INT64_MIN && k.integer <= INT64_MAX) {
    // json_extract yields a number here; a text would never compare equal.
    path = "$." + item.key_field;
    key = static_cast<int64_t>(k.integer);
  } else if (k.is_bool()) {
    path = "$." + item.key_field;
    // json_extract returns JSON true and false as the integers 1 and 0.
    key = static_cast<int64_t>(k.boolean ? 1 : 0);
  } else if (k.is_float()) {
    path = "$." + item.key_field;
    key = k.number;
  } else {
    path = "$." + item.key_field;
    // Arrays and maps end up here; json_extract returns those as JSON text, so the key is bound in
    // that form.
    auto text = value_to_json_text(k);
    if (!text) return fail("encode key: " + text.error().display());
    key = std::move(text.value());
  }
  // The order must match ?1 to ?5 in the statement below.
  std::vector<Param> params = {item.time, item.by ? Param(*item.by) : Param(Null{}), hash_bytes(item.hash),
                               std::move(path), std::move(key)};
  // The removed_at condition leaves earlier stays alone. If a key was added at 10, archived at 20,
  // added again at 25 and is now archived at 30, just the second row gets 30. When no row matches,
  // nothing changes and the statement still succeeds.
  return Planned{"UPDATE " + table +
                     "\n    SET removed_at = ?1, removed_by = ?2"
                     "\n    WHERE doc_hash = ?3"
                     "\n    AND removed_at IS NULL"
                     "\n    AND json_extract(row, ?4) = ?5",
                 std::move(params), "temporal archive: "};
}

// Reads nothing but the item and needs no connection, which is what allows plan_lists to call it
// from several threads at once.
platform::Result<Planned, std::string> plan(const RenderItem& item) {
  switch (item.kind) {
    case RenderItem::Kind::Upsert: return plan_upsert(item);
    case RenderItem::Kind::Delete: return plan_remove(item);
    case RenderItem::Kind::TemporalInsert: return plan_temporal_insert(item);
    case RenderItem::Kind::TemporalArchive: return plan_temporal_archive(item);
  }
  return fail(std::string("unknown render item"));
}

// Plans and writes the items in order; stops at the first failure.
Status write_items(Writer& w, const std::vector<RenderItem>& items) {
  // Each item is planned right before it runs, so its JSON is built while the connection lock is
  // held; render_each plans ahead to avoid that.
  for (const RenderItem& item : items) {
    auto planned = plan(item);
    if (!planned) return fail(std::move(planned).error());
    if (auto r = w.run(planned->sql, planned->params, planned->prefix); !r) return r;
  }
  return {};
}

using PlannedList = std::vector<platform::Result<Planned, std::string>>;

// Writes a list planned before; stops at the first failure, as write_items.
Status write_planned(Writer& w, const PlannedList& items) {
  for (const auto& planned : items) {
    // A plan that failed keeps its place in the list, so the items before it have already run when
    // it is met. The caller's savepoint takes them back.
    if (!planned) return fail(planned.error());
    if (auto r = w.run(planned->sql, planned->params, planned->prefix); !r) return r;
  }
  return {};
}

// Lists written a transaction at most: a page of discussions renders in a
// few of them, so a reader or a render of other documents waits for one,
// not for the whole page.
constexpr size_t kListsPerTransaction = 256;

// Lists planned a task per chunk before the writer is taken: their JSON is
// most of a render's work outside SQLite, and it needs no connection.
constexpr size_t kListsPerPlanTask = 128;

// The result has the shape of the input: out[i] holds the plans of lists[i] in order. For 300
// lists the calling thread plans 0 to 127 and two tasks plan 128 to 255 and 256 to 299.
std::vector<PlannedList> plan_lists(const std::vector<std::vector<RenderItem>>& lists) {
  std::vector<PlannedList> out(lists.size());
  // out has its full size from the start and the ranges do not overlap, so the tasks write to
  // separate elements and need no lock.
  auto plan_range = [&lists, &out](size_t from, size_t to) {
    for (size_t i = from; i < to; i++) {
      out[i].reserve(lists[i].size());
      for (const RenderItem& item : lists[i]) out[i].push_back(plan(item));
    }
  };
  std::vector<std::future<void>> tasks;
  for (size_t from = kListsPerPlanTask; from < lists.size(); from += kListsPerPlanTask)
    tasks.push_back(platform::spawn_blocking(
        [&plan_range, from, to = std::min(lists.size(), from + kListsPerPlanTask)] { plan_range(from, to); }));
  // The first chunk is planned here while the tasks run; with 128 lists or fewer there are no
  // tasks at all.
  plan_range(0, std::min(lists.size(), kListsPerPlanTask));
  // Each task is waited for, even after another has failed, because the tasks refer to locals of
  // this function. Task t started at list (t + 1) * 128, as chunk 0 was not given to a task.
  for (size_t t = 0; t < tasks.size(); t++) {
    if (platform::block_on(std::move(tasks[t]))) continue;
    // A task that never ran: its lists are planned here.
    const size_t from = (t + 1) * kListsPerPlanTask;
    // Plans a task left half done are dropped first, or they would be in the list twice.
    for (size_t i = from; i < std::min(lists.size(), from + kListsPerPlanTask); i++) out[i].clear();
    plan_range(from, std::min(lists.size(), from + kListsPerPlanTask));
  }
  return out;
}

}  // namespace

// A delete or archive needs its table as much as an insert does: a statement that names a missing
// table cannot even be prepared.
Status SqliteRenderer::ensure_item_table(const RenderItem& item) {
  switch (item.kind) {
    case RenderItem::Kind::Upsert:
    case RenderItem::Kind::Delete: return ensure_doc_table(sanitize_sql_ident(item.type));
    case RenderItem::Kind::TemporalInsert:
    case RenderItem::Kind::TemporalArchive: return ensure_temporal_table(sanitize_sql_ident(item.table));
  }
  return {};
}

Status SqliteRenderer::render(const std::vector<RenderItem>& items) {
  // Tables first, outside the transaction (see render_each).
  for (const RenderItem& item : items)
    if (auto r = ensure_item_table(item); !r) return r;
  // One transaction: a crash part-way leaves none of the list, so a document
  // is either rendered whole or found behind by reconcile_rendered.
  return with_writer(connection_, [&](Writer& w) -> Status {
    // A single statement is atomic by itself in autocommit mode, so it needs no BEGIN and COMMIT
    // around it.
    if (items.size() == 1) return write_items(w, items);
    if (auto r = w.exec("BEGIN"); !r) return r;
    auto written = write_items(w, items);
    if (!written) {
      // The outcome of the rollback is dropped so that the caller sees the error that caused it.
      if (w.in_transaction()) (void)w.exec("ROLLBACK");
      return written;
    }
    auto done = w.exec("COMMIT");
    // A COMMIT can fail and leave the transaction open, for instance when the database is busy.
    // Left that way, the next BEGIN on this shared connection would fail.
    if (!done && w.in_transaction()) (void)w.exec("ROLLBACK");
    return done;
  });
}

// A type that has not been rendered yet gives an empty map, since reading creates its table.
platform::Result<std::map<Hash32, std::string>, std::string> SqliteRenderer::rendered_contents(
    const std::string& type) {
  return read_contents(type, "", nullptr);
}

// A hash without a row gives an empty optional; an error means that the read itself failed.
platform::Result<std::optional<std::string>, std::string> SqliteRenderer::rendered_content(const std::string& type,
                                                                                            const Hash32& hash) {
  auto rows = read_contents(type, " WHERE hash = ?1", &hash);
  if (!rows) return fail(rows.error());
  if (rows.value().empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(rows.value().begin()->second));
}

// where is appended to the SQL as it stands, so it must be a fixed text as in the two callers,
// never outside input. When hash is given, where has to contain ?1 for it.
platform::Result<std::map<Hash32, std::string>, std::string> SqliteRenderer::read_contents(const std::string& type,
                                                                                            const std::string& where,
                                                                                            const Hash32* hash) {
  const std::string table = sanitize_sql_ident(type);
  if (auto r = ensure_doc_table(table); !r) return fail(r.error());
  auto r = platform::run_here([&]() -> platform::Result<std::map<Hash32, std::string>, std::string> {
    auto db = connection_->lock();
    if (!db) return fail(db.error().message);
    sqlite3* h = (**db).get();
    sqlite3_stmt* stmt = nullptr;
    const std::string sql = "SELECT hash, content FROM " + table + where;
    if (sqlite3_prepare_v2(h, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      sqlite3_finalize(stmt);
      return fail(std::string("read rendered: ") + sqlite3_errmsg(h));
    }
    if (hash) sqlite3_bind_blob(stmt, 1, hash->data(), int(hash->size()), SQLITE_TRANSIENT);
    std::map<Hash32, std::string> out;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      const void* blob = sqlite3_column_blob(stmt, 0);
      const int n = sqlite3_column_bytes(stmt, 0);
      if (!blob || n != 32) continue;  // not a row this renderer wrote
      Hash32 hash;
      std::memcpy(hash.data(), blob, 32);
      const unsigned char* text = sqlite3_column_text(stmt, 1);
      // The byte count is asked for after the text, so it is the length of the UTF-8 form, and the
      // copy does not stop at a NUL within the content.
      out[hash] = text ? std::string(reinterpret_cast<const char*>(text), size_t(sqlite3_column_bytes(stmt, 1)))
                       : std::string();
    }
    sqlite3_finalize(stmt);
    // The loop ends on an error as well as on the last row. Without this check a read that broke
    // off would pass for a complete one.
    if (rc != SQLITE_DONE) return fail(std::string("read rendered: ") + sqlite3_errmsg(h));
    return out;
  });
  if (!r) return fail("spawn_blocking: " + r.error().message);
  return std::move(r.value());
}

std::vector<Status> SqliteRenderer::render_each(const std::vector<std::vector<RenderItem>>& lists) {
  // Tables first, outside the transaction: a table created inside it would
  // be remembered even when the transaction is rolled back.
  std::vector<Status> out(lists.size());
  // A list whose table cannot be made keeps that error and is skipped below, while the others go
  // on.
  for (size_t i = 0; i < lists.size(); i++)
    for (const RenderItem& item : lists[i])
      if (out[i]) out[i] = ensure_item_table(item);
  const std::vector<PlannedList> planned = plan_lists(lists);
  // Each round takes the connection lock afresh, so others can get in between. 600 lists make
  // three transactions: 0 to 255, 256 to 511 and 512 to 599.
  for (size_t from = 0; from < lists.size(); from += kListsPerTransaction) {
    const size_t to = std::min(lists.size(), from + kListsPerTransaction);
    auto all = with_writer(connection_, [&](Writer& w) -> Status {
      // The inner lambda lets each early return below end at the one rollback check that follows
      // it.
      auto written = [&]() -> Status {
        if (auto r = w.exec("BEGIN"); !r) return r;
        for (size_t i = from; i < to; i++) {
          if (!out[i]) continue;
          // A list that fails leaves nothing of its own behind. The savepoint
          // statements are prepared once for the lot.
          if (auto r = w.run("SAVEPOINT list", {}, ""); !r) return r;
          out[i] = write_planned(w, planned[i]);
          // Here SQLite has ended the whole transaction by itself, and the savepoint and the
          // earlier lists of this round went with it. Going on would write the remaining lists
          // outside a transaction, so the round fails as a whole.
          if (!out[i] && !w.in_transaction()) return fail("rolled back: " + out[i].error());
          if (!out[i]) {
            if (auto r = w.run("ROLLBACK TO list", {}, ""); !r) return r;
          }
          // ROLLBACK TO undoes the list's writes but leaves the savepoint open, so the release is
          // needed on both paths; otherwise each failed list would leave one more level of
          // nesting.
          if (auto r = w.run("RELEASE list", {}, ""); !r) return r;
        }
        return w.exec("COMMIT");
      }();
      // The next transaction, and the readers, find none left open; the
      // first error is the one to report.
      if (!written && w.in_transaction()) (void)w.exec("ROLLBACK");
      return written;
    });
    // Lists that failed on their own keep their error; those marked as written now take the
    // transaction's error. Rounds committed before this one stand.
    if (!all) {
      // Nothing of this transaction was kept.
      for (size_t i = from; i < to; i++)
        if (out[i]) out[i] = fail(all.error());
    }
  }
  return out;
}

platform::Result<RenderedDb, std::string> open_rendered_db(const std::string& path) {
  auto task = platform::spawn_blocking([path]() -> platform::Result<RenderedDbHandle, std::string> {
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    // Takes ownership before rc is looked at, because sqlite3_open_v2 can hand back a handle even
    // when it fails. From here on each early return closes it.
    SqliteDb db(raw);
    if (rc != SQLITE_OK) {
      // raw is null when SQLite could not allocate a handle, and then the code alone has to supply
      // the message.
      return fail("open rendered db: " + std::string(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
    }
    char* err = nullptr;
    // A batch renders each document under a savepoint of its own, so every
    // page a document touches first is copied to the savepoint's journal:
    // kept in memory, not written through a temporary file (which was most
    // of a page of discussions' render).
    if (sqlite3_exec(raw, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA temp_store = MEMORY;",
                     nullptr, nullptr, &err) !=
        SQLITE_OK) {
      std::string text = err ? err : sqlite3_errmsg(raw);
      sqlite3_free(err);
      return fail("open rendered db: " + text);
    }
    // A statement that meets a lock held by another connection keeps trying for up to 5000 ms
    // before it reports busy.
    sqlite3_busy_timeout(raw, 5000);
    // Called once the database is in WAL mode; SqliteCloser makes the matching stop call before it
    // closes the handle.
    checkpoint_beside(raw);
    return std::make_shared<platform::Guarded<SqliteDb>>("rendered db", std::move(db));
  });
  auto r = platform::block_on(std::move(task));
  if (!r) return fail("spawn_blocking: " + r.error().message);
  if (!r.value()) return fail(r.value().error());
  RenderedDbHandle handle = std::move(r.value().value());
  // The caller and the renderer hold the same connection, so it stays open until the last of its
  // holders lets go.
  return RenderedDb{handle, std::make_shared<SqliteRenderer>(handle)};
}

}  // namespace ds
