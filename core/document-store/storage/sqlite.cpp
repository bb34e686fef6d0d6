/*
 * Keeps documents, edit log, trash, bans and render marks in one SQLite file. An operation goes
 * through run_locked_conn, which takes the connection lock and lends the connection to a step; the
 * step binds cached statements and collects raw rows, and JSON, hashes and signatures are decoded
 * after the lock is free. Document writes become ChangeBatches: prepare_change turns them into
 * bound values and commit_changes runs them in one transaction. The connection carries last_stamp,
 * guarded by the connection lock, and a shared record of rendered hashes and per-type counters
 * with its own mutex. create_ds_schema must run first to load last_stamp.
 */
#include "document-store/sqlite.h"

#include <sqlite3.h>

#include <algorithm>
#include <climits>
#include <future>
#include <set>
#include <utility>

#include "document-store/cbor.h"
#include "document-store/json_form.h"
#include "platform/runtime.h"
#include "platform/utf8.h"

namespace ds {

using platform::fail;
using platform::Result;

SqliteConnection::~SqliteConnection() {
  // What was rendered since the last commit: its marks go now, or the next
  // start would look at those documents again (harmless, but not nothing).
  if (db && changes && !changes->rendered.empty()) {
    // Stays null when BEGIN or the prepare fails; sqlite3_finalize accepts null, so the cleanup
    // needs no branch of its own.
    sqlite3_stmt* st = nullptr;
    if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, "DELETE FROM _ds_render_pending WHERE hash = ?1", -1, &st, nullptr) == SQLITE_OK) {
      for (const Hash32& h : changes->rendered) {
        sqlite3_bind_blob(st, 1, h.data(), int(h.size()), SQLITE_STATIC);
        sqlite3_step(st);
        sqlite3_reset(st);
      }
    }
    sqlite3_finalize(st);
    // Autocommit is off while a transaction is open, so this commits what BEGIN IMMEDIATE started
    // and does nothing when BEGIN itself failed.
    if (!sqlite3_get_autocommit(db)) sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  // The cache holds raw pointers, which have to be finalized before the close: sqlite3_close_v2
  // would otherwise keep the handle alive until its last statement is gone.
  for (auto& [sql, st] : statements) sqlite3_finalize(st);
  if (db) sqlite3_close_v2(db);
}

namespace {

constexpr const char* kLockName = "ds.db connection";

PersistenceError backend(std::string text) { return PersistenceError::backend(std::move(text)); }

// sqlite3_errmsg describes the latest call on the handle, so this has to be read before another
// SQLite call is made on it; the prepare paths below build the text before they finalize for that
// reason.
std::string db_error(sqlite3* db) {
  return std::string(sqlite3_errmsg(db)) + " (code " + std::to_string(sqlite3_extended_errcode(db)) + ")";
}


const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    default: return "NULL";
  }
}

// Statements a connection keeps at most; past that a finished one is
// finalized (query texts built from filters could otherwise pile up).
constexpr size_t kKeptStatements = 64;

// One prepared statement. A kept one goes back, reset and unbound, to its
// connection's cache when it goes; any other is finalized. Column reads are
// strict: a value of another storage class than asked for is an error.
class Statement {
 public:
  using Kept = std::unordered_map<std::string, sqlite3_stmt*>;

  // Prepares outside the cache: home_ stays null, so the destructor finalizes. In create_ds_schema
  // that matters, because its connection is a local moved out on return and a kept statement would
  // go back to the object left behind.
  static Result<Statement, std::string> prepare(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), int(sql.size()), &st, nullptr) != SQLITE_OK) {
      std::string err = db_error(db);
      sqlite3_finalize(st);
      return fail(err);
    }
    return Statement(db, st);
  }

  // The connection's statement for `sql`, prepared on first use.
  static Result<Statement, std::string> kept(SqliteConnection& c, const std::string& sql) {
    // Lending takes the entry out of the cache, so a nested use of the same text finds nothing and
    // prepares a second statement instead of disturbing one that is being stepped. The extracted
    // node keeps text and pointer together for the way back.
    if (auto it = c.statements.find(sql); it != c.statements.end()) {
      Statement out(c.db, it->second);
      out.home_ = &c.statements;
      out.node_ = c.statements.extract(it);
      return out;
    }
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v3(c.db, sql.c_str(), int(sql.size()), SQLITE_PREPARE_PERSISTENT, &st, nullptr) !=
        SQLITE_OK) {
      std::string err = db_error(c.db);
      sqlite3_finalize(st);
      return fail(err);
    }
    Statement out(c.db, st);
    // With 64 statements already cached the new one gets no home and is finalized after this use.
    // Otherwise a one-entry map is built merely to obtain a node that the destructor can insert
    // later.
    if (c.statements.size() < kKeptStatements) {
      Kept one;
      one.emplace(sql, st);
      out.home_ = &c.statements;
      out.node_ = one.extract(one.begin());
    }
    return out;
  }

  // Clearing st_ in the source makes its destructor return at once, so one object alone resets or
  // finalizes the statement. home_ is a plain pointer into the connection, which must stay in
  // place while a kept statement is out.
  Statement(Statement&& o) noexcept
      : db_(o.db_), st_(std::exchange(o.st_, nullptr)), home_(std::exchange(o.home_, nullptr)),
        node_(std::move(o.node_)) {}
  Statement& operator=(Statement&&) = delete;
  ~Statement() {
    if (!st_) return;
    // The size is checked again because other statements may have come back meanwhile. The reset
    // matters most after a read that stopped early, as first_only reads do: an unfinished SELECT
    // would keep its read lock on the file.
    if (home_ && home_->size() < kKeptStatements) {
      sqlite3_reset(st_);
      sqlite3_clear_bindings(st_);
      // Nested uses of one text: the first one back is kept.
      if (!home_->insert(std::move(node_)).inserted) sqlite3_finalize(st_);
      return;
    }
    sqlite3_finalize(st_);
  }

  // Texts and blobs are bound without a copy: `p` must outlive the steps
  // that read it (every caller's params outlive its statement, which clears
  // its bindings when it goes).
  Result<void, std::string> bind(int idx, const SqlParam& p) {
    // idx counts from 1, as SQLite numbers parameters, and an index the statement lacks is
    // reported as an error. Text goes in with its explicit length, so a NUL inside it does not cut
    // it short.
    int rc = SQLITE_OK;
    if (std::holds_alternative<std::monostate>(p)) {
      rc = sqlite3_bind_null(st_, idx);
    } else if (auto* i = std::get_if<int64_t>(&p)) {
      rc = sqlite3_bind_int64(st_, idx, *i);
    } else if (auto* s = std::get_if<std::string>(&p)) {
      rc = sqlite3_bind_text64(st_, idx, s->data(), s->size(), SQLITE_STATIC, SQLITE_UTF8);
    } else {
      const Bytes& b = std::get<Bytes>(p);
      // A null pointer would bind NULL; an empty byte string is an empty BLOB.
      static const uint8_t kEmpty = 0;
      rc = sqlite3_bind_blob64(st_, idx, b.empty() ? &kEmpty : b.data(), b.size(), SQLITE_STATIC);
    }
    if (rc != SQLITE_OK) return fail(db_error(db_));
    return {};
  }

  Result<void, std::string> bind_all(const std::vector<SqlParam>& params) {
    // params[0] goes to ?1, params[1] to ?2 and so on. A list that is too short is not noticed:
    // parameters left unbound read as NULL.
    for (size_t i = 0; i < params.size(); i++) {
      auto r = bind(int(i + 1), params[i]);
      if (!r) return r;
    }
    return {};
  }

  // True when a row is ready, false when the statement is done.
  Result<bool, std::string> step() {
    int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return fail(db_error(db_));
  }

  Result<void, std::string> run() {
    for (;;) {
      auto r = step();
      if (!r) return fail(std::move(r).error());
      if (!*r) return {};
    }
  }

  // The storage class is read first because the column getters may convert the value. The bytes
  // are copied since SQLite's pointer does not outlast the next step or reset. An empty BLOB comes
  // back as a null pointer and becomes empty Bytes, which keeps it distinct from NULL: that is an
  // error here and nothing in blob_or_null.
  Result<Bytes, std::string> blob(int i) {
    if (int t = sqlite3_column_type(st_, i); t != SQLITE_BLOB) return fail(wrong_type(i, "BLOB", t));
    auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(st_, i));
    int n = sqlite3_column_bytes(st_, i);
    return p ? Bytes(p, p + n) : Bytes();
  }

  Result<std::optional<Bytes>, std::string> blob_or_null(int i) {
    if (sqlite3_column_type(st_, i) == SQLITE_NULL) return std::optional<Bytes>();
    auto b = blob(i);
    if (!b) return fail(std::move(b).error());
    return std::optional<Bytes>(std::move(*b));
  }

  // The length is asked after sqlite3_column_text, so that it belongs to the UTF-8 form just
  // returned.
  Result<std::string, std::string> text(int i) {
    if (int t = sqlite3_column_type(st_, i); t != SQLITE_TEXT) return fail(wrong_type(i, "TEXT", t));
    auto* p = sqlite3_column_text(st_, i);
    int n = sqlite3_column_bytes(st_, i);
    if (!platform::valid_utf8(p, size_t(n)))
      return fail("column " + std::to_string(i) + " (" + name(i) + "): text is not valid UTF-8");
    return std::string(reinterpret_cast<const char*>(p), size_t(n));
  }

  Result<std::optional<std::string>, std::string> text_or_null(int i) {
    if (sqlite3_column_type(st_, i) == SQLITE_NULL) return std::optional<std::string>();
    auto s = text(i);
    if (!s) return fail(std::move(s).error());
    return std::optional<std::string>(std::move(*s));
  }

  Result<int64_t, std::string> integer(int i) {
    if (int t = sqlite3_column_type(st_, i); t != SQLITE_INTEGER) return fail(wrong_type(i, "INTEGER", t));
    return int64_t(sqlite3_column_int64(st_, i));
  }

 private:
  Statement(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
  std::string name(int i) {
    const char* n = sqlite3_column_name(st_, i);
    return n ? n : "?";
  }
  std::string wrong_type(int i, const char* want, int got) {
    return "column " + std::to_string(i) + " (" + name(i) + "): expected " + want + ", found " +
           storage_class_name(got);
  }

  sqlite3* db_;
  sqlite3_stmt* st_;
  Kept* home_ = nullptr;  // the cache a kept statement goes back to
  Kept::node_type node_;
};

// Shorthand for the column reads of one row: stops at the first error.
#define READ_COL(var, expr)                                 \
  auto var##_r = (expr);                                    \
  if (!var##_r) return fail(std::move(var##_r).error());    \
  auto var = std::move(*var##_r)

// Runs `step` with the connection on the calling thread while holding the
// connection lock. step: SqliteConnection& -> Result<R, std::string>.
template <class R, class Step>
PResult<R> run_locked_conn(const SharedConnection& conn, Step step) {
  // Two results are nested: the outer one tells whether the task ran to its end, the inner one
  // what the lock or the step reported. Capturing by reference holds because the task runs on this
  // thread, within this call.
  auto joined = platform::run_here([&conn, &step]() -> Result<R, std::string> {
    auto access = conn->lock();
    if (!access) return fail(access.error().message);
    // Catch inside the locked scope: a failed task leaves the lock free and
    // unpoisoned, and the connection usable for the next operation.
    std::exception_ptr thrown;
    std::optional<Result<R, std::string>> out;
    try {
      out.emplace(step(**access));
    } catch (...) {
      thrown = std::current_exception();
    }
    { auto released = std::move(*access); }
    if (thrown) std::rethrow_exception(thrown);
    return std::move(*out);
  });
  if (!joined) return fail(backend("spawn_blocking: " + joined.error().message));
  if (!*joined) return fail(backend("sqlite: " + std::move(*joined).error()));
  if constexpr (std::is_void_v<R>) {
    return {};
  } else {
    return std::move(**joined);
  }
}

// run_locked_conn for steps that need only the handle: sqlite3* -> Result<R, std::string>.
template <class R, class Step>
PResult<R> run_locked(const SharedConnection& conn, Step step) {
  return run_locked_conn<R>(conn, [step = std::move(step)](SqliteConnection& c) mutable { return step(c.db); });
}

// Binds and runs the connection's statement for `sql`, which returns no rows.
Result<void, std::string> run_statement(SqliteConnection& c, const std::string& sql,
                                        const std::vector<SqlParam>& params) {
  auto st = Statement::kept(c, sql);
  if (!st) return fail(std::move(st).error());
  if (auto b = st->bind_all(params); !b) return b;
  return st->run();
}

// Runs `body` (-> Result<R, std::string>) in one read transaction: the file
// lock is taken once for all of its statements, which read one snapshot.
template <class R, class Body>
Result<R, std::string> in_read_transaction(SqliteConnection& c, Body body) {
  // A plain BEGIN takes no lock; the first SELECT of the body takes the read lock and fixes the
  // snapshot. Calls must not be nested, since SQLite refuses a BEGIN inside a transaction.
  if (auto r = run_statement(c, "BEGIN", {}); !r) return fail(std::move(r).error());
  Result<R, std::string> out = body();
  // Runs after a failed body too: the bodies only read, so COMMIT merely ends the transaction and
  // leaves the connection ready for the next BEGIN.
  if (!sqlite3_get_autocommit(c.db)) sqlite3_exec(c.db, "COMMIT", nullptr, nullptr, nullptr);
  return out;
}

// Runs one statement that returns no rows.
PResult<void> execute(const SharedConnection& conn, const std::string& sql, std::vector<SqlParam> params) {
  // With no transaction open the statement commits by itself. Unlike commit_changes this sets no
  // render mark and moves no per-type counter.
  return run_locked_conn<void>(conn, [&sql, &params](SqliteConnection& c) { return run_statement(c, sql, params); });
}

// Binds `params` to the connection's kept statement for `sql` and appends
// its rows, each read with `read` (Statement& -> Result<Row, std::string>).
template <class Row, class Read>
Result<void, std::string> append_rows(SqliteConnection& c, const std::string& sql, const std::vector<SqlParam>& params,
                                      Read& read, std::vector<Row>& rows, bool first_only = false) {
  // Rows are appended, so a caller can gather several keys into one vector, as logs_since does, or
  // has to clear it between uses, as commit_changes does. After an error the vector may still hold
  // the rows read before it.
  auto st = Statement::kept(c, sql);
  if (!st) return fail(std::move(st).error());
  if (auto b = st->bind_all(params); !b) return fail(std::move(b).error());
  for (;;) {
    auto more = st->step();
    if (!more) return fail(std::move(more).error());
    if (!*more) return {};
    auto row = read(*st);
    if (!row) return fail(std::move(row).error());
    rows.push_back(std::move(*row));
    if (first_only) return {};
  }
}

// Runs one query and reads every row with `read`.
template <class Row, class Read>
PResult<std::vector<Row>> query_rows(const SharedConnection& conn, const std::string& sql,
                                     const std::vector<SqlParam>& params, Read read, bool first_only = false) {
  return run_locked_conn<std::vector<Row>>(
      conn, [&sql, &params, &read, first_only](SqliteConnection& c) -> Result<std::vector<Row>, std::string> {
        std::vector<Row> rows;
        if (auto r = append_rows(c, sql, params, read, rows, first_only); !r) return fail(std::move(r).error());
        return rows;
      });
}

// Makes an owned copy, but bind gives SQLite a pointer into that copy, so the SqlParam has to live
// in a variable or a params vector until the last step.
SqlParam blob_param(const Hash32& h) { return Bytes(h.begin(), h.end()); }

// Runs the one-key query `sql` for each of `keys` in one read transaction,
// reading a key's first row with `read`, then turns each row into an Out with
// `parse` outside the lock. Out of the lot: one optional a key, in order.
template <class Out, class Raw, class Read, class Parse>
PResult<std::vector<std::optional<Out>>> query_first_of_each(const SharedConnection& conn, const std::string& sql,
                                                             const std::vector<Hash32>& keys, Read read, Parse parse) {
  // The answer follows the keys by position: for keys A, B, A with no row for B it is a, nothing,
  // a. An empty list takes no lock and opens no transaction.
  if (keys.empty()) return std::vector<std::optional<Out>>();
  using Raws = std::vector<std::vector<Raw>>;  // none or one a key
  auto raws = run_locked_conn<Raws>(conn, [&](SqliteConnection& c) -> Result<Raws, std::string> {
    return in_read_transaction<Raws>(c, [&]() -> Result<Raws, std::string> {
      Raws out(keys.size());
      for (size_t i = 0; i < keys.size(); i++)
        if (auto r = append_rows(c, sql, {blob_param(keys[i])}, read, out[i], true); !r)
          return fail(std::move(r).error());
      return out;
    });
  });
  if (!raws) return fail(std::move(raws).error());
  std::vector<std::optional<Out>> out(keys.size());
  for (size_t i = 0; i < keys.size(); i++) {
    if (raws.value()[i].empty()) continue;
    auto parsed = parse(raws.value()[i].front());
    if (!parsed) return fail(std::move(parsed).error());
    out[i] = std::move(*parsed);
  }
  return out;
}
SqlParam opt_blob_param(const std::optional<Hash32>& h) {
  if (!h) return std::monostate{};
  return blob_param(*h);
}
SqlParam opt_text_param(const std::optional<std::string>& s) {
  if (!s) return std::monostate{};
  return *s;
}

// NULL becomes nothing; a blob of the wrong length is an error and is not taken for absence.
PResult<std::optional<Hash32>> check_opt_hash_blob(const std::optional<Bytes>& b) {
  if (!b) return std::optional<Hash32>();
  auto h = check_hash_blob(*b);
  if (!h) return fail(std::move(h).error());
  return std::optional<Hash32>(*h);
}

// ---- document rows ----

struct RawDocRow {
  Bytes hash;  // query rows only
  std::string doc;
  Bytes luid;
  std::optional<Bytes> prev_edit;
};

// get_document reads doc, luid, prev_edit; query rows have hash in front.
Result<RawDocRow, std::string> read_doc_columns(Statement& st, int first) {
  // first is 0 for kGetDocumentSql, which does not select the hash, and 1 for
  // build_document_query, which puts it in column 0. Both texts must keep the three columns in
  // this order.
  READ_COL(doc, st.text(first));
  READ_COL(luid, st.blob(first + 1));
  READ_COL(prev, st.blob_or_null(first + 2));
  return RawDocRow{{}, std::move(doc), std::move(luid), std::move(prev)};
}

Result<RawDocRow, std::string> read_document_row(Statement& st) {
  READ_COL(hash, st.blob(0));
  READ_COL(row, read_doc_columns(st, 1));
  row.hash = std::move(hash);
  return row;
}

// ---- edit log ----

#define DS_LOG_COLUMNS "hash, prev, root, doc_type, time, received_at, cbor, signed"

// The bound is strict: a caller that passes the last received_at it saw does not get that entry
// again. The index on (root, received_at) serves both the range and the order.
constexpr const char* kLogSinceSql =
    "SELECT " DS_LOG_COLUMNS " FROM _ds_log WHERE root = ?1 AND received_at > ?2 ORDER BY received_at ASC";

struct RawLogRow {
  Bytes hash;
  std::optional<Bytes> prev;
  Bytes root;
  std::optional<std::string> doc_type;
  int64_t time;
  int64_t received_at;
  Bytes cbor;
  std::optional<Bytes> signatures;
};

// Columns are read by position, so DS_LOG_COLUMNS, these reads and the fields of RawLogRow have to
// change together. This runs under the connection lock and leaves checking hash lengths and
// signatures to decode_log_row.
Result<RawLogRow, std::string> read_log_row(Statement& st) {
  READ_COL(hash, st.blob(0));
  READ_COL(prev, st.blob_or_null(1));
  READ_COL(root, st.blob(2));
  READ_COL(doc_type, st.text_or_null(3));
  READ_COL(time, st.integer(4));
  READ_COL(received_at, st.integer(5));
  READ_COL(cbor, st.blob(6));
  READ_COL(sig, st.blob_or_null(7));
  return RawLogRow{std::move(hash), std::move(prev), std::move(root), std::move(doc_type),
                   time,            received_at,     std::move(cbor), std::move(sig)};
}

PResult<LogEntry> decode_log_row(RawLogRow raw) {
  LogEntry e;
  auto hash = check_hash_blob(raw.hash);
  if (!hash) return fail(std::move(hash).error());
  e.hash = *hash;
  auto prev = check_opt_hash_blob(raw.prev);
  if (!prev) return fail(std::move(prev).error());
  e.prev = *prev;
  auto root = check_hash_blob(raw.root);
  if (!root) return fail(std::move(root).error());
  e.root = *root;
  // A NULL column leaves signatures unset, while a list that cannot be decoded fails the entry, so
  // damage does not pass for an unsigned one.
  if (raw.signatures) {
    auto list = decode_signed(*raw.signatures);
    if (!list) return fail(std::move(list).error());
    e.signatures = std::move(*list);
  }
  e.doc_type = std::move(raw.doc_type);
  e.time = raw.time;
  e.received_at = raw.received_at;
  e.cbor = std::move(raw.cbor);
  return e;
}

PResult<std::vector<LogEntry>> decode_log_rows(PResult<std::vector<RawLogRow>> rows) {
  // Takes the query's result whole, so a failed query passes straight through. One row that does
  // not decode fails the list; a caller does not mistake a shortened log for a complete one.
  if (!rows) return fail(std::move(rows).error());
  std::vector<LogEntry> out;
  out.reserve(rows->size());
  for (auto& raw : *rows) {
    auto e = decode_log_row(std::move(raw));
    if (!e) return fail(std::move(e).error());
    out.push_back(std::move(*e));
  }
  return out;
}

// ---- trash ----

#define DS_TRASH_COLUMNS "root, doc, luid, prev_edit, doc_type, deleted_by, deleted_at, grp"

struct TrashRow {
  Bytes root;
  std::string doc;
  Bytes luid;
  std::optional<Bytes> prev_edit;
  std::optional<std::string> doc_type;
  Bytes deleted_by;
  int64_t deleted_at;
  Bytes grp;
};

// Positions follow DS_TRASH_COLUMNS. prev_edit and doc_type may be NULL in a good row, hence the
// or_null reads; a NULL in another column is an error.
Result<TrashRow, std::string> decode_trash_row(Statement& st) {
  READ_COL(root, st.blob(0));
  READ_COL(doc, st.text(1));
  READ_COL(luid, st.blob(2));
  READ_COL(prev, st.blob_or_null(3));
  READ_COL(doc_type, st.text_or_null(4));
  READ_COL(deleted_by, st.blob(5));
  READ_COL(deleted_at, st.integer(6));
  READ_COL(grp, st.blob(7));
  return TrashRow{std::move(root), std::move(doc), std::move(luid), std::move(prev), std::move(doc_type),
                  std::move(deleted_by), deleted_at, std::move(grp)};
}

PResult<TrashEntry> trash_doc_json(TrashRow row) {
  auto value = json_text_to_value(row.doc);
  if (!value) return fail(backend("trash doc: " + value.error().display()));
  auto doc = Document::from_value(std::move(*value));
  if (!doc) return fail(backend("trash doc: " + DocumentError::not_a_map().display()));
  TrashEntry e;
  e.doc = std::move(*doc);
  auto prev = check_opt_hash_blob(row.prev_edit);
  if (!prev) return fail(std::move(prev).error());
  e.prev_edit = *prev;
  auto root = check_hash_blob(row.root);
  if (!root) return fail(std::move(root).error());
  e.root = *root;
  auto grp = check_hash_blob(row.grp);
  if (!grp) return fail(std::move(grp).error());
  e.grp = *grp;
  e.luid = std::move(row.luid);
  e.deleted_by = std::move(row.deleted_by);
  e.doc_type = std::move(row.doc_type);
  e.deleted_at = row.deleted_at;
  return e;
}

PResult<std::vector<TrashEntry>> convert_trash_rows(PResult<std::vector<TrashRow>> rows) {
  if (!rows) return fail(std::move(rows).error());
  std::vector<TrashEntry> out;
  out.reserve(rows->size());
  for (auto& raw : *rows) {
    auto e = trash_doc_json(std::move(raw));
    if (!e) return fail(std::move(e).error());
    out.push_back(std::move(*e));
  }
  return out;
}

// ---- queries ----

bool is_column_field(const std::string& f) { return f == "hash" || f == "luid" || f == "prev_edit"; }

// An integer in the signed 64-bit range, else nothing.
std::optional<int64_t> int64_of(const Value& v) {
  // The range is checked before the narrowing cast: 9223372036854775807 passes, one more gives
  // nothing.
  if (v.integer < Int(INT64_MIN) || v.integer > Int(INT64_MAX)) return std::nullopt;
  return int64_t(v.integer);
}

// The parameter a value of an In list binds; NULL equals nothing.
SqlParam in_param(bool column, const Value& v) {
  // Must agree with the left side that query_predicate_sql builds: a column holds raw bytes, the
  // JSON form holds them as hex text under __buf, and json_extract gives JSON booleans as 1 or 0.
  // Values that cannot match still bind a NULL, so parameters and placeholders stay equal in
  // number.
  switch (v.kind) {
    case Value::Kind::Integer:
      if (auto i = int64_of(v)) return *i;
      return std::monostate{};
    case Value::Kind::Bytes:
      if (column) return v.bytes;
      return to_hex(v.bytes);
    case Value::Kind::Text: return v.text;
    case Value::Kind::Bool: return int64_t(v.boolean ? 1 : 0);
    default: return std::monostate{};
  }
}

}  // namespace

PResult<Hash32> check_hash_blob(const Bytes& blob) {
  // std::copy does not check the size of its target, so this test is what keeps a longer blob from
  // being written past h.
  if (blob.size() != 32) return fail(backend("hash blob wrong length: " + std::to_string(blob.size())));
  Hash32 h;
  std::copy(blob.begin(), blob.end(), h.begin());
  return h;
}

PResult<void> check_sql_name(const std::string& name) {
  // Names cannot be bound as parameters and are pasted into the SQL text, for JSON fields inside a
  // quoted path. Limiting the characters keeps a quote from ending that path: a'b is refused,
  // while meta.title passes and reaches into a nested map.
  for (unsigned char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '$' || c == '.';
    if (!ok) return fail(backend("query field not allowed: '" + name + "' (only A-Z a-z 0-9 _ $ . may reach SQL)"));
  }
  return {};
}

// Gives one condition and at most one parameter. The text 0 is SQL's false, for a comparison no
// row can meet, and comes without a parameter. build_document_query takes the text apart for In
// lists, so conditions with a parameter must go on ending in " = ?".
PResult<PredicateSql> query_predicate_sql(const std::string& field, const Value& value) {
  if (auto c = check_sql_name(field); !c) return fail(std::move(c).error());
  if (is_column_field(field)) {
    if (value.is_bytes()) return PredicateSql{field + " = ?", SqlParam(value.bytes)};
    return PredicateSql{"0", std::nullopt};
  }
  // For _type, and for bytes in parent, this yields the expressions that idx_documents_type and
  // idx_documents_parent are built on. SQLite uses an index on an expression only where the query
  // has the same expression, so another form here would turn those lookups into full scans.
  const std::string path = "json_extract(doc, '$." + field;
  switch (value.kind) {
    case Value::Kind::Integer:
      // Outside the 64-bit range no stored integer can equal it; binding its
      // low 64 bits would match a different number.
      if (auto i = int64_of(value)) return PredicateSql{path + "') = ?", SqlParam(*i)};
      return PredicateSql{"0", std::nullopt};
    case Value::Kind::Bytes: return PredicateSql{path + ".__buf') = ?", SqlParam(to_hex(value.bytes))};
    case Value::Kind::Text: return PredicateSql{path + "') = ?", SqlParam(value.text)};
    case Value::Kind::Bool: return PredicateSql{path + "') = ?", SqlParam(int64_t(value.boolean ? 1 : 0))};
    default: return PredicateSql{"0", std::nullopt};
  }
}

// Bare ? marks are numbered from left to right, so params has to follow the order of parts.
// Conditions are joined with AND, and an empty filter reads the whole table. Eq on _type with a
// text, then IsNull on parent, gives WHERE json_extract(doc, '$._type') = ? AND json_extract(doc,
// '$.parent') IS NULL with one parameter.
PResult<QuerySql> build_document_query(const Filter& filter) {
  QuerySql q;
  q.sql = "SELECT hash, doc, luid, prev_edit FROM _ds_documents";
  std::vector<std::string> parts;
  for (const auto& p : filter) {
    if (auto c = check_sql_name(p.field); !c) return fail(std::move(c).error());
    const bool column = is_column_field(p.field);
    switch (p.kind) {
      case FilterPredicate::Kind::Eq: {
        auto eq = query_predicate_sql(p.field, p.value);
        if (!eq) return fail(std::move(eq).error());
        parts.push_back(eq->sql);
        if (eq->param) q.params.push_back(std::move(*eq->param));
        break;
      }
      case FilterPredicate::Kind::IsNull:
        // json_extract gives NULL both for a missing key and for a JSON null, so either one
        // satisfies this.
        parts.push_back(column ? p.field + " IS NULL" : "json_extract(doc, '$." + p.field + "') IS NULL");
        break;
      case FilterPredicate::Kind::HasKey:
        // The key becomes part of the path too and is held to the same characters. A key whose
        // value is JSON null does not count as present.
        if (auto c = check_sql_name(p.key); !c) return fail(std::move(c).error());
        parts.push_back("json_extract(doc, '$." + p.field + "." + p.key + "') IS NOT NULL");
        break;
      case FilterPredicate::Kind::Mentions:
        // Bound, so any text is only looked for; a column field has no JSON form.
        if (column) {
          parts.push_back("0");
          break;
        }
        // instr gives a position from 1, or 0 where the text is not found. A missing field makes
        // it NULL, which is not greater than 0, so the row is left out. For an array or map the
        // JSON text is searched.
        parts.push_back("instr(json_extract(doc, '$." + p.field + "'), ?) > 0");
        q.params.push_back(SqlParam(p.key));
        break;
      case FilterPredicate::Kind::In: {
        if (p.values.empty()) {
          parts.push_back("0");
          break;
        }
        // The left side depends only on the first value's kind: an integer
        // beyond 64 bits still compares the field as an integer (it binds
        // NULL below), so the other listed values keep matching.
        const Value& head = p.values.front();
        auto first = query_predicate_sql(p.field, head.is_integer() ? int_value(0) : head);
        if (!first) return fail(std::move(first).error());
        const std::string suffix = " = ?";
        if (first->sql == "0" || first->sql.size() < suffix.size() ||
            first->sql.compare(first->sql.size() - suffix.size(), suffix.size(), suffix) != 0) {
          parts.push_back("0");
          break;
        }
        // The trailing " = ?" is replaced by the list. For field n and values 2^70 and 5 the text
        // is json_extract(doc, '$.n') IN (?,?) with NULL and 5 bound, so rows with n = 5 match.
        std::string sql = first->sql.substr(0, first->sql.size() - suffix.size()) + " IN (";
        for (size_t i = 0; i < p.values.size(); i++) {
          sql += i ? ",?" : "?";
          q.params.push_back(in_param(column, p.values[i]));
        }
        parts.push_back(sql + ")");
        break;
      }
    }
  }
  if (!parts.empty()) {
    q.sql += " WHERE ";
    for (size_t i = 0; i < parts.size(); i++) {
      if (i) q.sql += " AND ";
      q.sql += parts[i];
    }
  }
  return q;
}

// The step must end any transaction it begins, or the next BEGIN on this connection fails. Writes
// made this way set no render marks, move no counters and leave last_stamp as it is.
PResult<void> run_on_connection(const SharedConnection& conn,
                                std::function<Result<void, std::string>(sqlite3*)> step) {
  return run_locked<void>(conn, std::move(step));
}

// ---- operations ----

// ---- writes, each one statement, shared by the single operations and commit_change ----

namespace {

constexpr const char* kPutDocumentSql =
    "INSERT INTO _ds_documents (hash, doc, luid, prev_edit) VALUES (?1, ?2, ?3, ?4) "
    "ON CONFLICT(hash) DO UPDATE SET doc = excluded.doc, luid = excluded.luid, prev_edit = excluded.prev_edit";
constexpr const char* kDeleteDocumentSql = "DELETE FROM _ds_documents WHERE hash = ?1";
// A hash already logged keeps its row and its first received_at, and sqlite3_changes then reports
// 0; append_stamped tells new entries from repeated ones by that.
constexpr const char* kAppendLogSql =
    "INSERT OR IGNORE INTO _ds_log (hash, prev, root, doc_type, time, received_at, cbor, signed) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
// Counts from 0 in the vector log_params returns, so it means ?6. It has to move with received_at
// if that list changes.
constexpr size_t kReceivedAtParam = 5;
constexpr const char* kPutTrashSql =
    "INSERT INTO _ds_trash (root, doc, luid, prev_edit, doc_type, deleted_by, deleted_at, grp) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT(root) DO UPDATE SET doc = excluded.doc, "
    "luid = excluded.luid, prev_edit = excluded.prev_edit, doc_type = excluded.doc_type, "
    "deleted_by = excluded.deleted_by, deleted_at = excluded.deleted_at, grp = excluded.grp";
constexpr const char* kGetTrashSql = "SELECT " DS_TRASH_COLUMNS " FROM _ds_trash WHERE root = ?1";
constexpr const char* kDeleteTrashSql = "DELETE FROM _ds_trash WHERE root = ?1";
constexpr const char* kPutAsideGenesisSql =
    "INSERT OR REPLACE INTO _ds_aside_geneses (root, parent, luid) VALUES (?1, ?2, ?3)";
constexpr const char* kDeleteAsideGenesisSql = "DELETE FROM _ds_aside_geneses WHERE root = ?1";
constexpr const char* kDeleteLogEntrySql = "DELETE FROM _ds_log WHERE hash = ?1";
constexpr const char* kMarkRenderSql = "INSERT OR IGNORE INTO _ds_render_pending (hash) VALUES (?1)";
constexpr const char* kClearRenderSql = "DELETE FROM _ds_render_pending WHERE hash = ?1";

// The JSON form is written only when it reads back as the same value (the
// conversion refuses the rest), so no stored row is unreadable.
PResult<std::vector<SqlParam>> document_params(const Hash32& hash, DocumentRow row) {
  auto json = value_to_json_text(row.doc.value());
  if (!json) return fail(backend("doc to json: " + json.error().display()));
  return std::vector<SqlParam>{blob_param(hash), std::move(*json), std::move(row.luid),
                               opt_blob_param(row.prev_edit)};
}

PResult<std::vector<SqlParam>> log_params(LogEntry entry) {
  SqlParam signatures = std::monostate{};
  if (entry.signatures) {
    auto bytes = canonical_cbor_bytes(encode_signed_list(*entry.signatures));
    if (!bytes) return fail(backend("encode signed: " + bytes.error().display()));
    signatures = std::move(*bytes);
  }
  return std::vector<SqlParam>{blob_param(entry.hash),         opt_blob_param(entry.prev),
                               blob_param(entry.root),         opt_text_param(entry.doc_type),
                               entry.time,                     entry.received_at,
                               std::move(entry.cbor),          std::move(signatures)};
}

PResult<std::vector<SqlParam>> trash_params(TrashEntry entry) {
  auto json = value_to_json_text(entry.doc.value());
  if (!json) return fail(backend("doc to json: " + json.error().display()));
  return std::vector<SqlParam>{blob_param(entry.root),        std::move(*json),
                               std::move(entry.luid),         opt_blob_param(entry.prev_edit),
                               opt_text_param(entry.doc_type), std::move(entry.deleted_by),
                               entry.deleted_at,              blob_param(entry.grp)};
}

// Appends a log row with its stamp: the larger of the caller's clock and the
// last stamp plus one. Returns the stamp when the row is new, nothing when
// the hash was logged already. The caller keeps the stamp as last_stamp once
// the row is committed.
Result<std::optional<int64_t>, std::string> append_stamped(SqliteConnection& c, std::vector<SqlParam> params) {
  // With last_stamp 1000, a clock of 990 gives 1001 and a clock of 1500 gives 1500. Stamps so rise
  // strictly even when the clock steps back, which lets readers such as log_after page by stamp.
  // On an empty log there is no last_stamp and the caller's clock stands.
  int64_t stamp = std::get<int64_t>(params[kReceivedAtParam]);
  if (c.last_stamp) {
    // One more than INT64_MAX would overflow, so the append fails instead.
    if (*c.last_stamp == INT64_MAX) return fail(std::string("received_at exhausted"));
    stamp = std::max(stamp, *c.last_stamp + 1);
  }
  params[kReceivedAtParam] = stamp;
  if (auto r = run_statement(c, kAppendLogSql, params); !r) return fail(std::move(r).error());
  // sqlite3_changes speaks of the latest write, so it has to be read before another one runs.
  if (sqlite3_changes(c.db) == 0) return std::optional<int64_t>();
  return std::optional<int64_t>(stamp);
}

}  // namespace

// A row written or removed on its own is a change like any other: marked
// for its render and counted, in one transaction.
PResult<void> SqlitePersistence::put_document(Hash32 hash, DocumentRow row) {
  ChangeBatch batch;
  batch.put_documents.emplace_back(hash, std::move(row));
  return commit_change(std::move(batch));
}

namespace {

constexpr const char* kGetDocumentSql = "SELECT doc, luid, prev_edit FROM _ds_documents WHERE hash = ?1";
// prev IS NOT NULL leaves out the genesis, so a document that was created and not edited has no
// last edit. The order is by the entry's own time, not by received_at.
constexpr const char* kLastEditSql =
    "SELECT time FROM _ds_log WHERE root = ?1 AND prev IS NOT NULL ORDER BY time DESC LIMIT 1";

// Parsed outside the connection lock.
PResult<DocumentRow> decode_doc_row(RawDocRow& raw) {
  // Moves the luid out of raw, so a raw row can be decoded once.
  auto value = json_text_to_value(raw.doc);
  if (!value) return fail(backend("doc json decode: " + value.error().display()));
  auto doc = Document::from_value(std::move(*value));
  if (!doc) return fail(backend("doc: " + DocumentError::not_a_map().display()));
  auto prev = check_opt_hash_blob(raw.prev_edit);
  if (!prev) return fail(std::move(prev).error());
  return DocumentRow{std::move(*doc), std::move(raw.luid), *prev};
}

}  // namespace

PResult<std::optional<DocumentRow>> SqlitePersistence::get_document(const Hash32& hash) {
  auto rows = query_rows<RawDocRow>(conn_, kGetDocumentSql, {blob_param(hash)},
                                    [](Statement& st) { return read_doc_columns(st, 0); },
                                    /*first_only=*/true);
  if (!rows) return fail(std::move(rows).error());
  if (rows->empty()) return std::optional<DocumentRow>();
  auto row = decode_doc_row(rows->front());
  if (!row) return fail(std::move(row).error());
  return std::optional<DocumentRow>(std::move(*row));
}

PResult<std::vector<std::optional<DocumentRow>>> SqlitePersistence::get_documents(const std::vector<Hash32>& hashes) {
  return query_first_of_each<DocumentRow, RawDocRow>(
      conn_, kGetDocumentSql, hashes, [](Statement& st) { return read_doc_columns(st, 0); }, decode_doc_row);
}

PResult<std::vector<Persistence::ParentRead>> SqlitePersistence::parents_read(const std::vector<Hash32>& parents) {
  struct Raw {
    std::vector<RawDocRow> live;   // none or one
    std::vector<int64_t> last;     // none or one
  };
  if (parents.empty()) return std::vector<ParentRead>();
  auto raws = run_locked_conn<std::vector<Raw>>(conn_, [&parents](SqliteConnection& c) -> Result<std::vector<Raw>, std::string> {
    // One read transaction: the lock and the file lock are taken once for
    // the lot, not twice a parent.
    return in_read_transaction<std::vector<Raw>>(c, [&]() -> Result<std::vector<Raw>, std::string> {
      auto read_doc = [](Statement& st) { return read_doc_columns(st, 0); };
      auto read_time = [](Statement& st) { return st.integer(0); };
      std::vector<Raw> out(parents.size());
      for (size_t i = 0; i < parents.size(); i++) {
        const std::vector<SqlParam> key = {blob_param(parents[i])};
        if (auto r = append_rows(c, kGetDocumentSql, key, read_doc, out[i].live, true); !r)
          return fail(std::move(r).error());
        if (auto r = append_rows(c, kLastEditSql, key, read_time, out[i].last, true); !r)
          return fail(std::move(r).error());
      }
      return out;
    });
  });
  if (!raws) return fail(std::move(raws).error());
  std::vector<ParentRead> out(parents.size());
  for (size_t i = 0; i < parents.size(); i++) {
    Raw& raw = raws.value()[i];
    if (!raw.live.empty()) {
      auto row = decode_doc_row(raw.live.front());
      if (!row) return fail(std::move(row).error());
      out[i].live = std::move(*row);
    }
    // The two halves are independent: a parent without a live row may still have a last edit, and
    // a newly created one has a live row and no last edit.
    if (!raw.last.empty()) out[i].last_edit = raw.last.front();
  }
  return out;
}

// A hash without a row is no error: nothing is removed and no type is counted, yet the render mark
// is still set.
PResult<void> SqlitePersistence::delete_document(const Hash32& hash) {
  ChangeBatch batch;
  batch.delete_documents.push_back(hash);
  return commit_change(std::move(batch));
}

PResult<std::vector<std::pair<Hash32, DocumentRow>>> SqlitePersistence::query_documents(const Filter& filter) {
  auto q = build_document_query(filter);
  if (!q) return fail(std::move(q).error());
  auto rows = query_rows<RawDocRow>(conn_, std::move(q->sql), std::move(q->params), read_document_row);
  if (!rows) return fail(std::move(rows).error());
  // Parsing the rows' JSON is most of a large query (a viewer's share context
  // reads every room he is a member of): a large result is parsed a stretch
  // of rows a task, side by side, outside the lock.
  constexpr size_t kRowsPerTask = 512;
  const size_t count = rows->size();
  std::vector<std::pair<Hash32, DocumentRow>> out(count);
  // Rounds up to the number of parts. 1300 rows give (1300 + 511) / 512 = 3: rows 0 to 511, 512 to
  // 1023 and 1024 to 1299. No rows give no parts.
  std::vector<std::optional<PersistenceError>> failed((count + kRowsPerTask - 1) / kRowsPerTask);
  // Parts run side by side without a lock because a part touches its own stretch of rows and out
  // and its own entry of failed. The vectors must therefore not change size while tasks run. A
  // part stops at its first bad row.
  auto parse = [&rows, &out, &failed](size_t part) {
    for (size_t i = part * kRowsPerTask; i < std::min(rows->size(), (part + 1) * kRowsPerTask); i++) {
      RawDocRow& raw = (*rows)[i];
      auto hash = check_hash_blob(raw.hash);
      if (!hash) return void(failed[part] = std::move(hash).error());
      auto value = json_text_to_value(raw.doc);
      if (!value) return void(failed[part] = backend("doc: " + value.error().display()));
      auto doc = Document::from_value(std::move(*value));
      if (!doc) return void(failed[part] = backend("doc: " + DocumentError::not_a_map().display()));
      auto prev = check_opt_hash_blob(raw.prev_edit);
      if (!prev) return void(failed[part] = std::move(prev).error());
      out[i] = {*hash, DocumentRow{std::move(*doc), std::move(raw.luid), *prev}};
    }
  };
  std::vector<std::future<void>> tasks;
  // Part 0 is left to the calling thread, so a result of up to 512 rows starts no task.
  for (size_t part = 1; part < failed.size(); part++)
    tasks.push_back(platform::spawn_blocking([&parse, part] { parse(part); }));
  if (!failed.empty()) parse(0);
  // Every task is waited for, also after a failure, since the tasks hold references to locals of
  // this call. tasks[k] ran part k + 1, and an error that part recorded itself is kept over the
  // one from the join.
  for (size_t k = 0; k < tasks.size(); k++)
    if (auto joined = platform::block_on(std::move(tasks[k])); !joined && !failed[k + 1])
      failed[k + 1] = backend("spawn_blocking: " + joined.error().message);
  // The first row that failed, as a reading in order would find it.
  for (auto& f : failed)
    if (f) return fail(std::move(*f));
  return out;
}

// The INSERT commits on its own, so last_stamp can move as soon as it succeeds. An entry logged
// before is accepted without a change and leaves last_stamp alone.
PResult<void> SqlitePersistence::append_log(LogEntry entry) {
  auto params = log_params(std::move(entry));
  if (!params) return fail(std::move(params).error());
  return run_locked_conn<void>(conn_, [params = std::move(*params)](SqliteConnection& c) -> Result<void, std::string> {
    auto stamp = append_stamped(c, params);
    if (!stamp) return fail(std::move(stamp).error());
    if (*stamp) c.last_stamp = **stamp;
    return {};
  });
}

namespace {

// One change's statements with every value already converted.
struct PreparedChange {
  // Kept apart from writes because append_stamped settles its received_at under the lock, and
  // because its outcome can skip the rest.
  std::optional<std::vector<SqlParam>> log;
  std::vector<std::pair<const char*, std::vector<SqlParam>>> writes;
  bool only_if_new = false;
  std::vector<Hash32> rows;        // document rows written or removed
  std::set<std::string> types;     // the types of the rows written
};

// Every conversion happens here, outside the lock; a value without a
// readable stored form fails the whole change before anything is written.
PResult<PreparedChange> prepare_change(ChangeBatch batch) {
  // The order of writes decides where one batch names a hash twice: trash removals come before
  // trash entries, so a root in both ends up in the trash, and document removals come after
  // document writes, so a hash in both ends up removed.
  std::optional<std::vector<SqlParam>> log;
  if (batch.log) {
    auto p = log_params(std::move(*batch.log));
    if (!p) return fail(std::move(p).error());
    log = std::move(*p);
  }
  std::vector<std::pair<const char*, std::vector<SqlParam>>> writes;
  for (const Hash32& root : batch.delete_trash) writes.push_back({kDeleteTrashSql, {blob_param(root)}});
  std::vector<Hash32> rows;
  std::set<std::string> types;
  for (auto& [hash, row] : batch.put_documents) {
    rows.push_back(hash);
    // Has to be read before the row is moved into document_params.
    if (auto t = row.doc.doc_type_string()) types.insert(*t);
    auto p = document_params(hash, std::move(row));
    if (!p) return fail(std::move(p).error());
    writes.push_back({kPutDocumentSql, std::move(*p)});
  }
  for (TrashEntry& entry : batch.put_trash) {
    auto p = trash_params(std::move(entry));
    if (!p) return fail(std::move(p).error());
    writes.push_back({kPutTrashSql, std::move(*p)});
  }
  for (const Hash32& hash : batch.delete_documents) writes.push_back({kDeleteDocumentSql, {blob_param(hash)}});
  for (const AsideGenesis& a : batch.put_aside_geneses)
    writes.push_back({kPutAsideGenesisSql, {blob_param(a.root), blob_param(a.parent), SqlParam(a.luid)}});
  for (const Hash32& root : batch.delete_aside_geneses) writes.push_back({kDeleteAsideGenesisSql, {blob_param(root)}});
  for (const Hash32& hash : batch.delete_log_entries) {
    writes.push_back({kDeleteLogEntrySql, {blob_param(hash)}});
    // Aside rows are keyed by root, and a genesis is its own root, so its hash finds the aside row
    // as well; the hash of an edit finds nothing there.
    writes.push_back({kDeleteAsideGenesisSql, {blob_param(hash)}});
  }
  // Every row written or removed is rendered afterwards: marked until it is.
  for (const auto& [hash, row] : batch.put_documents) writes.push_back({kMarkRenderSql, {blob_param(hash)}});
  for (const Hash32& hash : batch.delete_documents) {
    rows.push_back(hash);
    writes.push_back({kMarkRenderSql, {blob_param(hash)}});
  }
  // only_if_new asks whether the log entry is new, so without an entry it is dropped and the
  // writes run. batch.log can still be asked here: an optional keeps its value, though moved from,
  // until it is reset.
  return PreparedChange{std::move(log), std::move(writes), batch.only_if_new && batch.log.has_value(),
                        std::move(rows), std::move(types)};
}

}  // namespace

// The flag from commit_changes is dropped, so a batch skipped by only_if_new counts as success; a
// caller that must know uses commit_changes.
PResult<void> SqlitePersistence::commit_change(ChangeBatch batch) {
  std::vector<ChangeBatch> one;
  one.push_back(std::move(batch));
  auto r = commit_changes(std::move(one));
  if (!r) return fail(std::move(r).error());
  return {};
}

// All batches are stored or none is, and one that cannot be converted fails the call before the
// lock is taken. The answer has one flag a batch, in order, false where only_if_new was set and
// the entry was logged already. Without only_if_new, a repeated entry does not stop the batch's
// other writes.
PResult<std::vector<bool>> SqlitePersistence::commit_changes(std::vector<ChangeBatch> batches) {
  std::vector<PreparedChange> changes;
  changes.reserve(batches.size());
  for (ChangeBatch& batch : batches) {
    auto p = prepare_change(std::move(batch));
    if (!p) return fail(std::move(p).error());
    changes.push_back(std::move(*p));
  }
  if (changes.empty()) return std::vector<bool>();

  return run_locked_conn<std::vector<bool>>(
      conn_, [&changes](SqliteConnection& c) -> Result<std::vector<bool>, std::string> {
        // IMMEDIATE takes the write lock now, so waiting for another writer happens here and not
        // halfway through the changes. If it fails, last_stamp and the rendered list are still
        // untouched.
        if (auto r = run_statement(c, "BEGIN IMMEDIATE", {}); !r) return fail(std::move(r).error());
        // Each entry's stamp follows the one before it in this transaction.
        const std::optional<int64_t> stamp_before = c.last_stamp;
        std::vector<bool> written;
        written.reserve(changes.size());
        // The marks of what was rendered since the last commit go first, so
        // a change below marking the same document again keeps its mark.
        std::vector<Hash32> cleared;
        {
          std::lock_guard<std::mutex> l(c.changes->mu);
          // The mutex is held for the swap alone. note_rendered may add hashes while the
          // statements below run; they land in the emptied list and wait for a later commit.
          cleared.swap(c.changes->rendered);
        }
        // The types of the rows these changes write or remove, as they were
        // and as they will be.
        std::set<std::string> touched;
        std::vector<std::optional<std::string>> was;
        auto read_type = [](Statement& st) { return st.text_or_null(0); };
        auto all = [&]() -> Result<void, std::string> {
          for (const Hash32& h : cleared)
            if (auto r = run_statement(c, kClearRenderSql, {blob_param(h)}); !r) return fail(std::move(r).error());
          for (const PreparedChange& change : changes) {
            if (change.log) {
              auto s = append_stamped(c, *change.log);
              if (!s) return fail(std::move(s).error());
              // Moves at once, so the next entry of this transaction lands above this one: with
              // last_stamp 500 and three new entries whose clock says 500, the stamps are 501, 502
              // and 503.
              if (*s) c.last_stamp = **s;
              // Decided under the lock, inside the transaction: no second
              // copy of a genesis can overwrite what the first one began.
              if (!*s && change.only_if_new) {
                written.push_back(false);
                continue;
              }
            }
            // A new genesis (only_if_new, and its entry was not logged) has
            // no row before it.
            static const std::vector<Hash32> kNone;
            for (const Hash32& h : change.only_if_new ? kNone : change.rows)
              if (auto r = append_rows(c, "SELECT json_extract(doc, '$._type') FROM _ds_documents WHERE hash = ?1",
                                       {blob_param(h)}, read_type, was,
                                       /*first_only=*/true);
                  !r)
                return fail(std::move(r).error());
            // Old types are read before the writes and new ones added to them, so a row that turns
            // from draft to post counts for both, and a removed row counts for the type it had.
            for (auto& t : was)
              if (t) touched.insert(std::move(*t));
            was.clear();
            touched.insert(change.types.begin(), change.types.end());
            for (const auto& [sql, params] : change.writes)
              if (auto r = run_statement(c, sql, params); !r) return fail(std::move(r).error());
            written.push_back(true);
          }
          // COMMIT belongs to the guarded steps, so a commit that fails is undone like any other
          // error.
          return run_statement(c, "COMMIT", {});
        }();
        if (!all) {
          // Nothing of the changes may stay; the connection is left outside any
          // transaction for the next operation.
          if (!sqlite3_get_autocommit(c.db)) sqlite3_exec(c.db, "ROLLBACK", nullptr, nullptr, nullptr);
          // Stamps of the undone entries become free again: after 501 and 502 are rolled back,
          // last_stamp is back at 500.
          c.last_stamp = stamp_before;
          std::lock_guard<std::mutex> l(c.changes->mu);
          c.changes->rendered.insert(c.changes->rendered.end(), cleared.begin(), cleared.end());
          return fail(std::move(all).error());
        }
        // Counted after COMMIT, so a failed call leaves the counters alone, and once a type for
        // the call, not once a row: ten post rows raise post by 1.
        std::lock_guard<std::mutex> l(c.changes->mu);
        for (const std::string& t : touched) c.changes->by_type[t]++;
        return written;
      });
}

PResult<std::optional<LogEntry>> SqlitePersistence::get_log_entry(const Hash32& hash) {
  auto rows = query_rows<RawLogRow>(conn_, "SELECT " DS_LOG_COLUMNS " FROM _ds_log WHERE hash = ?1",
                                    {blob_param(hash)}, read_log_row, /*first_only=*/true);
  if (!rows) return fail(std::move(rows).error());
  if (rows->empty()) return std::optional<LogEntry>();
  auto e = decode_log_row(std::move(rows->front()));
  if (!e) return fail(std::move(e).error());
  return std::optional<LogEntry>(std::move(*e));
}

PResult<std::vector<bool>> SqlitePersistence::logged(const std::vector<Hash32>& hashes) {
  if (hashes.empty()) return std::vector<bool>();
  return run_locked_conn<std::vector<bool>>(conn_, [&hashes](SqliteConnection& c) -> Result<std::vector<bool>, std::string> {
    // One read transaction: the file lock is taken once for the lot, not
    // once per statement.
    return in_read_transaction<std::vector<bool>>(c, [&]() -> Result<std::vector<bool>, std::string> {
      std::vector<bool> out;
      out.reserve(hashes.size());
      for (const Hash32& h : hashes) {
        auto st = Statement::kept(c, "SELECT 1 FROM _ds_log WHERE hash = ?1");
        if (!st) return fail(std::move(st).error());
        // Named, not passed as a temporary: bind keeps a pointer into it that step reads.
        const SqlParam key = blob_param(h);
        if (auto b = st->bind(1, key); !b) return fail(std::move(b).error());
        auto row = st->step();
        if (!row) return fail(std::move(row).error());
        out.push_back(*row);
      }
      return out;
    });
  });
}

// Ordered by the entries' own time. Where a genesis and an edit share a time, the CASE puts the
// genesis, with its NULL prev, first; edits with equal times have no fixed order between them.
PResult<std::vector<LogEntry>> SqlitePersistence::log_for_root(const Hash32& root) {
  return decode_log_rows(query_rows<RawLogRow>(
      conn_,
      "SELECT " DS_LOG_COLUMNS
      " FROM _ds_log WHERE root = ?1 ORDER BY time ASC, CASE WHEN prev IS NULL THEN 0 ELSE 1 END ASC",
      {blob_param(root)}, read_log_row));
}

PResult<std::vector<LogEntry>> SqlitePersistence::log_since(const Hash32& root, int64_t since) {
  return decode_log_rows(query_rows<RawLogRow>(
      conn_,
      kLogSinceSql, {blob_param(root), since}, read_log_row));
}

// The result is grouped by root in the order asked and sorted by received_at within a root, not
// across them; roots_log_after is the one that merges. A root listed twice is returned twice.
PResult<std::vector<LogEntry>> SqlitePersistence::logs_since(const std::vector<Hash32>& roots, int64_t since) {
  if (roots.empty()) return std::vector<LogEntry>();
  auto rows = run_locked_conn<std::vector<RawLogRow>>(
      conn_, [&roots, since](SqliteConnection& c) -> Result<std::vector<RawLogRow>, std::string> {
        // One read transaction: the file lock is taken once for the lot, and
        // every root is read from the same snapshot.
        return in_read_transaction<std::vector<RawLogRow>>(c, [&]() -> Result<std::vector<RawLogRow>, std::string> {
          std::vector<RawLogRow> out;
          for (const Hash32& root : roots) {
            if (auto r = append_rows(c, kLogSinceSql, {blob_param(root), since}, read_log_row, out); !r)
              return fail(std::move(r).error());
          }
          return out;
        });
      });
  // Decoded outside the connection lock.
  return decode_log_rows(std::move(rows));
}

// The window leaves out since and includes upto, so pages join without gap or repeat when the next
// since is the last received_at returned. On success the optional is set even for an empty page.
PResult<std::optional<std::vector<LogEntry>>> SqlitePersistence::log_after(int64_t since, int64_t upto, size_t limit) {
  // SQLite takes LIMIT as a signed 64-bit number and reads a negative one as no limit, so a larger
  // size_t is capped before the cast.
  const int64_t n = limit > size_t(INT64_MAX) ? INT64_MAX : int64_t(limit);
  auto rows = decode_log_rows(query_rows<RawLogRow>(
      conn_,
      "SELECT " DS_LOG_COLUMNS " FROM _ds_log WHERE received_at > ?1 AND received_at <= ?2 "
      "ORDER BY received_at ASC LIMIT ?3",
      {since, upto, n}, read_log_row));
  if (!rows) return fail(std::move(rows).error());
  return std::optional<std::vector<LogEntry>>(std::move(rows.value()));
}

// Same window and order as log_after, without the entries' content. A root with three entries in
// the window appears three times and uses up three of limit.
PResult<std::optional<std::vector<std::pair<Hash32, int64_t>>>> SqlitePersistence::roots_after(int64_t since,
                                                                                              int64_t upto,
                                                                                              size_t limit) {
  const int64_t n = limit > size_t(INT64_MAX) ? INT64_MAX : int64_t(limit);
  struct RawRoot {
    Bytes root;
    int64_t at;
  };
  auto rows = query_rows<RawRoot>(
      conn_,
      "SELECT root, received_at FROM _ds_log WHERE received_at > ?1 AND received_at <= ?2 "
      "ORDER BY received_at ASC LIMIT ?3",
      {since, upto, n}, [](Statement& st) -> Result<RawRoot, std::string> {
        READ_COL(root, st.blob(0));
        READ_COL(at, st.integer(1));
        return RawRoot{std::move(root), at};
      });
  if (!rows) return fail(std::move(rows).error());
  std::vector<std::pair<Hash32, int64_t>> out;
  out.reserve(rows->size());
  for (const RawRoot& r : *rows) {
    auto h = check_hash_blob(r.root);
    if (!h) return fail(std::move(h).error());
    out.emplace_back(*h, r.at);
  }
  return std::optional<std::vector<std::pair<Hash32, int64_t>>>(std::move(out));
}

// Returns the first limit entries of all roots together in two passes: stamps first, to find where
// the page ends, then whole rows up to there. Take limit 3, root A with stamps 1, 4, 6 and root B
// with 2, 3, 9: the third smallest is 3, so the second pass reads 1 from A and 2 and 3 from B. The
// cbor of entries past the page is not read. Roots must be distinct, or their entries repeat and
// crowd out others.
PResult<std::vector<LogEntry>> SqlitePersistence::roots_log_after(const std::vector<Hash32>& roots, int64_t since,
                                                                  int64_t upto, size_t limit) {
  // Ending here on a limit of 0 also keeps limit - 1 below from wrapping.
  if (roots.empty() || limit == 0 || upto <= since) return std::vector<LogEntry>();
  const int64_t n = limit > size_t(INT64_MAX) ? INT64_MAX : int64_t(limit);
  auto rows = run_locked_conn<std::vector<RawLogRow>>(
      conn_, [&](SqliteConnection& c) -> Result<std::vector<RawLogRow>, std::string> {
        return in_read_transaction<std::vector<RawLogRow>>(c, [&]() -> Result<std::vector<RawLogRow>, std::string> {
          // The stamps of each root's first `limit`: the page ends at the
          // limit-th smallest of them all.
          std::vector<int64_t> stamps;
          auto read_stamp = [](Statement& st) { return st.integer(0); };
          // limit stamps a root are enough: an entry with that many earlier ones in its own root
          // cannot be on the page.
          for (const Hash32& root : roots) {
            if (auto r = append_rows(c,
                                     "SELECT received_at FROM _ds_log WHERE root = ?1 AND received_at > ?2 AND "
                                     "received_at <= ?3 ORDER BY received_at ASC LIMIT ?4",
                                     {blob_param(root), since, upto, n}, read_stamp, stamps);
                !r)
              return fail(std::move(r).error());
          }
          if (stamps.empty()) return std::vector<RawLogRow>();
          // Stands when fewer than limit stamps were found, since all of them then fit on the
          // page.
          int64_t last = upto;
          if (stamps.size() >= limit) {
            std::nth_element(stamps.begin(), stamps.begin() + (limit - 1), stamps.end());
            last = stamps[limit - 1];
          }
          stamps.clear();
          stamps.shrink_to_fit();
          std::vector<RawLogRow> out;
          for (const Hash32& root : roots) {
            if (auto r = append_rows(c,
                                     "SELECT " DS_LOG_COLUMNS " FROM _ds_log WHERE root = ?1 AND received_at > ?2 "
                                     "AND received_at <= ?3 ORDER BY received_at ASC",
                                     {blob_param(root), since, last}, read_log_row, out);
                !r)
              return fail(std::move(r).error());
          }
          return out;
        });
      });
  auto entries = decode_log_rows(std::move(rows));
  if (!entries) return fail(std::move(entries).error());
  // The second pass gathered entries root by root; this merges them by arrival.
  std::sort(entries->begin(), entries->end(),
            [](const LogEntry& a, const LogEntry& b) { return a.received_at < b.received_at; });
  return entries;
}

// Removes log rows and nothing else: document, trash and aside rows stay, and last_stamp does not
// go back.
PResult<void> SqlitePersistence::delete_log(const Hash32& root) {
  return execute(conn_, "DELETE FROM _ds_log WHERE root = ?1", {blob_param(root)});
}

// Writes the trash row alone and leaves the live row in place. A move that must be whole belongs
// in one ChangeBatch with put_trash and delete_documents.
PResult<void> SqlitePersistence::put_trash(TrashEntry entry) {
  auto params = trash_params(std::move(entry));
  if (!params) return fail(std::move(params).error());
  return execute(conn_, kPutTrashSql, std::move(*params));
}

PResult<std::optional<TrashEntry>> SqlitePersistence::get_trash(const Hash32& root) {
  auto rows = query_rows<TrashRow>(conn_, kGetTrashSql, {blob_param(root)}, decode_trash_row, /*first_only=*/true);
  auto list = convert_trash_rows(std::move(rows));
  if (!list) return fail(std::move(list).error());
  if (list->empty()) return std::optional<TrashEntry>();
  return std::optional<TrashEntry>(std::move(list->front()));
}

PResult<std::vector<std::optional<TrashEntry>>> SqlitePersistence::get_trashes(const std::vector<Hash32>& roots) {
  return query_first_of_each<TrashEntry, TrashRow>(conn_, kGetTrashSql, roots, decode_trash_row,
                                                   [](TrashRow& row) { return trash_doc_json(std::move(row)); });
}

PResult<std::vector<TrashEntry>> SqlitePersistence::trash_by_group(const Hash32& grp) {
  return convert_trash_rows(query_rows<TrashRow>(
      conn_, "SELECT " DS_TRASH_COLUMNS " FROM _ds_trash WHERE grp = ?1", {blob_param(grp)},
      decode_trash_row));
}

PResult<std::vector<TrashEntry>> SqlitePersistence::list_trash() {
  return convert_trash_rows(
      query_rows<TrashRow>(conn_, "SELECT " DS_TRASH_COLUMNS " FROM _ds_trash", {}, decode_trash_row));
}

PResult<void> SqlitePersistence::delete_trash(const Hash32& root) {
  return execute(conn_, kDeleteTrashSql, {blob_param(root)});
}

SqlitePersistence::SqlitePersistence(SharedConnection conn) : conn_(std::move(conn)) {
  // Takes the lock once to share the record of changes, so that note_rendered and row_generation
  // can reach it later without waiting for the connection. Where the lock is refused changes_ is
  // not set here, and both methods test for that.
  if (auto access = conn_->lock()) changes_ = (**access).changes;
}

// kept tells whether keep_render_marks has stored its row in this file. marked may include
// documents already rendered whose clears are still waiting in memory.
PResult<Persistence::RenderMarks> SqlitePersistence::render_marks() {
  RenderMarks out;
  auto kept = query_rows<int64_t>(conn_, "SELECT 1 FROM _ds_meta WHERE key = 'render_marks'", {},
                                  [](Statement& st) { return st.integer(0); }, /*first_only=*/true);
  if (!kept) return fail(std::move(kept).error());
  out.kept = !kept->empty();
  auto rows = query_rows<Bytes>(conn_, "SELECT hash FROM _ds_render_pending", {},
                                [](Statement& st) { return st.blob(0); });
  if (!rows) return fail(std::move(rows).error());
  out.marked.reserve(rows->size());
  for (const Bytes& b : *rows) {
    auto h = check_hash_blob(b);
    if (!h) return fail(std::move(h).error());
    out.marked.push_back(*h);
  }
  return out;
}

void SqlitePersistence::note_rendered(const std::vector<Hash32>& hashes) {
  if (!changes_ || hashes.empty()) return;
  // A received page renders many documents at once: their clears are
  // stored now, in one transaction, so a process that stops without another
  // commit (or without closing ds.db) leaves few marks behind. One edit's
  // clear waits for the next commit.
  constexpr size_t kStoreNowAt = 64;
  std::vector<Hash32> now;
  {
    std::lock_guard<std::mutex> l(changes_->mu);
    changes_->rendered.insert(changes_->rendered.end(), hashes.begin(), hashes.end());
    // The list is taken out under the mutex and stored after its release. commit_changes takes
    // this mutex while it holds the connection lock, so waiting for the connection with the mutex
    // held could leave both threads stuck. With 63 hashes waiting, one more makes 64 and stores
    // them all.
    if (changes_->rendered.size() >= kStoreNowAt) now.swap(changes_->rendered);
  }
  if (now.empty()) return;
  if (clear_render_marks(now)) return;
  // Kept for the next commit to try again.
  std::lock_guard<std::mutex> l(changes_->mu);
  changes_->rendered.insert(changes_->rendered.end(), now.begin(), now.end());
}

std::optional<uint64_t> SqlitePersistence::row_generation(const std::vector<std::string>& types) {
  if (!changes_) return std::nullopt;
  std::lock_guard<std::mutex> l(changes_->mu);
  // commit_changes only raises the counters, so the same list of types giving the same sum means
  // that none of them moved in between. A type not yet counted adds 0. The numbers are not stored
  // in the file and cannot be compared across openings.
  uint64_t out = 0;
  for (const std::string& t : types)
    if (auto it = changes_->by_type.find(t); it != changes_->by_type.end()) out += it->second;
  return out;
}

namespace {

// Runs `step` inside one write transaction, rolled back when it fails.
PResult<void> in_transaction(const SharedConnection& conn,
                             const std::function<Result<void, std::string>(SqliteConnection&)>& step) {
  return run_locked_conn<void>(conn, [&step](SqliteConnection& c) -> Result<void, std::string> {
    if (auto r = run_statement(c, "BEGIN IMMEDIATE", {}); !r) return r;
    auto all = step(c);
    if (all) all = run_statement(c, "COMMIT", {});
    // Some errors, a full disk for one, can make SQLite roll back by itself; a second ROLLBACK
    // would then be an error, hence the check.
    if (!all && !sqlite3_get_autocommit(c.db)) sqlite3_exec(c.db, "ROLLBACK", nullptr, nullptr, nullptr);
    return all;
  });
}

}  // namespace

// One transaction for the list costs one commit rather than one a hash, and a failure leaves the
// marks as they were.
PResult<void> SqlitePersistence::clear_render_marks(const std::vector<Hash32>& hashes) {
  if (hashes.empty()) return {};
  return in_transaction(conn_, [&hashes](SqliteConnection& c) -> Result<void, std::string> {
    for (const Hash32& h : hashes)
      if (auto r = run_statement(c, kClearRenderSql, {blob_param(h)}); !r) return r;
    return {};
  });
}

// Emptying the table and setting the flag happen together: a process that stops in between leaves
// neither, so the flag is not found beside marks from before it.
PResult<void> SqlitePersistence::keep_render_marks() {
  return in_transaction(conn_, [](SqliteConnection& c) -> Result<void, std::string> {
    if (auto r = run_statement(c, "DELETE FROM _ds_render_pending", {}); !r) return r;
    return run_statement(c, "INSERT OR REPLACE INTO _ds_meta (key, value) VALUES ('render_marks', 1)", {});
  });
}

// Repeating a ban changes nothing. The ban row is all that is written; the root's document and log
// stay.
PResult<void> SqlitePersistence::ban_root(const Hash32& root) {
  return execute(conn_, "INSERT OR IGNORE INTO _ds_bans (root) VALUES (?1)", {blob_param(root)});
}

PResult<void> SqlitePersistence::unban_root(const Hash32& root) {
  return execute(conn_, "DELETE FROM _ds_bans WHERE root = ?1", {blob_param(root)});
}

// Answers from memory, where create_ds_schema put the highest stored stamp; an empty log gives 0.
// Holding the connection lock keeps the stamps of an unfinished commit from being seen.
PResult<std::optional<int64_t>> SqlitePersistence::last_received_at() {
  return run_locked_conn<std::optional<int64_t>>(
      conn_, [](SqliteConnection& c) -> Result<std::optional<int64_t>, std::string> {
        return std::optional<int64_t>(c.last_stamp.value_or(0));
      });
}

PResult<std::optional<int64_t>> SqlitePersistence::last_log_time(const Hash32& root) {
  // Backwards along idx_log_root_time: the first edit found is the answer.
  auto rows = query_rows<int64_t>(conn_, kLastEditSql, {blob_param(root)}, [](Statement& st) { return st.integer(0); },
                                  /*first_only=*/true);
  if (!rows) return fail(std::move(rows).error());
  if (rows->empty()) return std::optional<int64_t>();
  return std::optional<int64_t>(rows->front());
}

// Looks in three places for a child: live documents, the trash and the aside geneses; UNION drops
// duplicates. The parent is bound twice because documents and trash hold it as hex inside their
// JSON (?1) and the aside table as a BLOB (?3). since is inclusive and a genesis counts as well,
// so a child whose latest entry has exactly that time is returned.
PResult<std::vector<Hash32>> SqlitePersistence::children_since(const Hash32& parent, int64_t since) {
  auto rows = query_rows<Bytes>(
      conn_,
      "SELECT hash FROM _ds_documents AS d WHERE json_extract(doc, '$.parent.__buf') = ?1 "
      "AND EXISTS (SELECT 1 FROM _ds_log WHERE root = d.hash AND time >= ?2) "
      "UNION SELECT root FROM _ds_trash AS t WHERE json_extract(doc, '$.parent.__buf') = ?1 "
      "AND EXISTS (SELECT 1 FROM _ds_log WHERE root = t.root AND time >= ?2) "
      "UNION SELECT root FROM _ds_aside_geneses AS a WHERE parent = ?3 "
      "AND EXISTS (SELECT 1 FROM _ds_log WHERE root = a.root AND time >= ?2)",
      {SqlParam(to_hex(parent)), SqlParam(since), blob_param(parent)}, [](Statement& st) { return st.blob(0); });
  if (!rows) return fail(std::move(rows).error());
  std::vector<Hash32> out;
  out.reserve(rows->size());
  for (const Bytes& b : *rows) {
    auto h = check_hash_blob(b);
    if (!h) return fail(std::move(h).error());
    out.push_back(*h);
  }
  return out;
}

PResult<std::optional<AsideGenesis>> SqlitePersistence::get_aside_genesis(const Hash32& root) {
  struct Raw {
    Bytes parent, luid;
  };
  auto rows = query_rows<Raw>(conn_, "SELECT parent, luid FROM _ds_aside_geneses WHERE root = ?1", {blob_param(root)},
                              [](Statement& st) -> Result<Raw, std::string> {
                                READ_COL(parent, st.blob(0));
                                READ_COL(luid, st.blob(1));
                                return Raw{std::move(parent), std::move(luid)};
                              }, /*first_only=*/true);
  if (!rows) return fail(std::move(rows).error());
  if (rows->empty()) return std::optional<AsideGenesis>();
  auto parent = check_hash_blob(rows->front().parent);
  if (!parent) return fail(std::move(parent).error());
  return std::optional<AsideGenesis>(AsideGenesis{root, *parent, std::move(rows->front().luid)});
}

// The row's presence is the answer; its value is not read. Names share the keys of _ds_meta with
// render_marks, so a pass must not take that one.
PResult<bool> SqlitePersistence::pass_done(const std::string& name) {
  auto rows = query_rows<int64_t>(conn_, "SELECT 1 FROM _ds_meta WHERE key = ?1", {SqlParam(name)},
                                  [](Statement& st) { return st.integer(0); }, /*first_only=*/true);
  if (!rows) return fail(std::move(rows).error());
  return !rows->empty();
}

// A transaction of its own, so it should follow the commit of the pass's writes; marked earlier, a
// pass cut short would count as done.
PResult<void> SqlitePersistence::mark_pass_done(const std::string& name) {
  return execute(conn_, "INSERT OR REPLACE INTO _ds_meta (key, value) VALUES (?1, 1)", {SqlParam(name)});
}

// COUNT gives one row whatever the table holds, so the number decides and not the presence of a
// row.
PResult<bool> SqlitePersistence::is_banned(const Hash32& root) {
  auto rows = query_rows<int64_t>(conn_, "SELECT COUNT(*) FROM _ds_bans WHERE root = ?1", {blob_param(root)},
                                  [](Statement& st) { return st.integer(0); }, /*first_only=*/true);
  if (!rows) return fail(std::move(rows).error());
  return !rows->empty() && rows->front() > 0;
}

PResult<std::vector<Hash32>> SqlitePersistence::list_bans() {
  auto rows = query_rows<Bytes>(conn_, "SELECT root FROM _ds_bans", {}, [](Statement& st) { return st.blob(0); });
  if (!rows) return fail(std::move(rows).error());
  std::vector<Hash32> out;
  out.reserve(rows->size());
  for (const auto& b : *rows) {
    auto h = check_hash_blob(b);
    if (!h) return fail(std::move(h).error());
    out.push_back(*h);
  }
  return out;
}

// ---- opening ----

namespace {

// Run in order on each open, so a table stands before its indexes. IF NOT EXISTS leaves an
// existing file alone, which also means that editing a CREATE TABLE here does not change tables
// already made. The json_extract expressions must match those the queries use, or the indexes are
// passed over.
const char* const kSchema[] = {
    "CREATE TABLE IF NOT EXISTS _ds_documents (hash BLOB PRIMARY KEY, doc TEXT NOT NULL, luid BLOB NOT NULL, "
    "prev_edit BLOB)",
    "CREATE INDEX IF NOT EXISTS idx_documents_type ON _ds_documents (json_extract(doc, '$._type'))",
    "CREATE INDEX IF NOT EXISTS idx_documents_parent ON _ds_documents (json_extract(doc, '$.parent.__buf'))",
    "CREATE TABLE IF NOT EXISTS _ds_log (hash BLOB PRIMARY KEY, prev BLOB, root BLOB NOT NULL, doc_type TEXT, "
    "time INTEGER NOT NULL, received_at INTEGER NOT NULL, cbor BLOB NOT NULL, signed BLOB)",
    "CREATE INDEX IF NOT EXISTS idx_log_root_time ON _ds_log (root, time)",
    "CREATE INDEX IF NOT EXISTS idx_log_root_received ON _ds_log (root, received_at)",
    "CREATE INDEX IF NOT EXISTS idx_log_received ON _ds_log (received_at)",
    "CREATE TABLE IF NOT EXISTS _ds_trash (root BLOB PRIMARY KEY, doc TEXT NOT NULL, luid BLOB NOT NULL, "
    "prev_edit BLOB, doc_type TEXT, deleted_by BLOB NOT NULL, deleted_at INTEGER NOT NULL, grp BLOB NOT NULL)",
    "CREATE INDEX IF NOT EXISTS idx_trash_group ON _ds_trash (grp)",
    "CREATE INDEX IF NOT EXISTS idx_trash_parent ON _ds_trash (json_extract(doc, '$.parent.__buf'))",
    "CREATE TABLE IF NOT EXISTS _ds_bans (root BLOB PRIMARY KEY)",
    "CREATE TABLE IF NOT EXISTS _ds_render_pending (hash BLOB PRIMARY KEY) WITHOUT ROWID",
    "CREATE TABLE IF NOT EXISTS _ds_meta (key TEXT PRIMARY KEY, value)",
    "CREATE TABLE IF NOT EXISTS _ds_aside_geneses (root BLOB PRIMARY KEY, parent BLOB NOT NULL, luid BLOB NOT NULL) "
    "WITHOUT ROWID",
    "CREATE INDEX IF NOT EXISTS idx_aside_geneses_parent ON _ds_aside_geneses (parent)",
};

}  // namespace

Result<SqliteConnection, std::string> create_ds_schema(const std::string& path) {
  sqlite3* raw = nullptr;
  // No SQLite-level handle mutex: the connection lock serialises all use.
  int rc = sqlite3_open_v2(path.c_str(), &raw,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  // Owns the handle from here on, so the early returns below close it. SQLite can hand out a
  // handle even when the open fails, and that one has to be closed too.
  SqliteConnection conn(raw);
  if (rc != SQLITE_OK) {
    if (!raw) return fail(std::string(sqlite3_errstr(rc)));
    return fail(db_error(raw));
  }
  sqlite3_extended_result_codes(raw, 1);
  // Waits up to 5 seconds for a lock held by another connection before an operation fails as busy.
  sqlite3_busy_timeout(raw, 5000);
  // A received page's rows land at random places in the hash-keyed indexes:
  // with the default 2 MiB of cache one transaction spills and reads back
  // the same index pages over and over. The cache is a bound, filled only
  // as pages are read.
  if (sqlite3_exec(raw, "PRAGMA cache_size = -32768", nullptr, nullptr, nullptr) != SQLITE_OK)
    return fail(db_error(raw));
  // A file without tables is new: every row it will hold is written by this
  // build's judged replay, so the one-time pass over rows an older build
  // wrote has nothing to do there.
  bool fresh = false;
  {
    // Has to be asked before the loop over kSchema, which makes the tables. The block also ends
    // the statement before the schema is written.
    auto st = Statement::prepare(raw, "SELECT count(*) FROM sqlite_master");
    if (!st) return fail(std::move(st).error());
    auto row = st->step();
    if (!row) return fail(std::move(row).error());
    if (*row) {
      auto n = st->integer(0);
      fresh = n && *n == 0;
    }
  }
  for (const char* sql : kSchema) {
    if (sqlite3_exec(raw, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return fail(db_error(raw));
  }
  // The same row mark_pass_done would write, so pass_done answers true for this name on a new
  // file.
  if (fresh && sqlite3_exec(raw, "INSERT OR REPLACE INTO _ds_meta (key, value) VALUES ('rows_are_replays', 1)",
                            nullptr, nullptr, nullptr) != SQLITE_OK)
    return fail(db_error(raw));
  // Stamps go on from the highest one logged, whatever the clock says now.
  auto st = Statement::prepare(raw, "SELECT MAX(received_at) FROM _ds_log");
  if (!st) return fail(std::move(st).error());
  auto row = st->step();
  if (!row) return fail(std::move(row).error());
  if (*row) {
    // MAX over no rows is one row holding NULL, which the strict integer read refuses; last_stamp
    // then stays unset and the first entry keeps the caller's clock.
    auto last = st->integer(0);
    if (last) conn.last_stamp = *last;  // NULL: an empty log
  }
  return conn;
}

// The open runs as a blocking task that this call waits for. The finished connection then moves
// into the lock that run_locked_conn takes, and from there on it is reached through that lock.
PResult<std::shared_ptr<SqlitePersistence>> open_sqlite_persistence(const std::string& path) {
  auto joined = platform::block_on(platform::spawn_blocking([path] { return create_ds_schema(path); }));
  if (!joined) return fail(backend("spawn_blocking: " + joined.error().message));
  if (!*joined) return fail(backend("open: " + std::move(*joined).error()));
  auto shared = std::make_shared<platform::FifoGuarded<SqliteConnection>>(kLockName, std::move(**joined));
  return std::make_shared<SqlitePersistence>(std::move(shared));
}

}  // namespace ds
