/*
 * Sets up the SQLite tables that documents are rendered into and gives the data methods their
 * common tools for querying them. ensure_rendered_tables makes the tables first and then the
 * triggers that keep the member index, the queue of changed members and the sync order in step
 * with them. Reads go from query_doc_rows through run_query, under the connection lock, to
 * read_doc_rows, which checks the column types; the collect functions turn the result into reply
 * values. The rest converts hex, arguments, search patterns and time.
 */
#include "tessra/backend/data/rendered.h"

#include <algorithm>

#include <sqlite3.h>

#include <chrono>
#include <cstdio>

#include "document-store/json_form.h"
#include "tessra/backend/data/app_types.h"
#include "tessra/backend/files/digest.h"

namespace tessra::data {

using platform::fail;

namespace {

// A table name cannot be bound as a parameter and has to be pasted into the SQL. Only ASCII
// letters, digits, '_', '$' and '.' pass, so neither a quote, a space nor a semicolon can get in.
bool is_program_name(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
              c == '.';
    if (!ok) return false;
  }
  return true;
}

// Runs a statement without parameters or rows.
platform::Result<void, std::string> exec(sqlite3* db, const std::string& sql) {
  // run_query prepares only the first statement of the string. Each call must therefore hold
  // exactly one; a whole CREATE TRIGGER with its body counts as one.
  auto r = run_query(db, sql, {});
  if (!r) return fail(r.error());
  return {};
}

// Runs statements of the program's own text, several in one string.
platform::Result<void, std::string> exec_script(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) == SQLITE_OK) return {};
  // The message is allocated by SQLite and must go back through sqlite3_free, which accepts null;
  // it is copied first.
  std::string text = err ? err : sqlite3_errmsg(db);
  sqlite3_free(err);
  return fail(text);
}

// Lets a unique_ptr finalize the statement on each way out of run_query, the early error returns
// included.
struct StmtCloser {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};

std::string errmsg(sqlite3* db) { return db ? sqlite3_errmsg(db) : "no database connection"; }

// The member index of one member table: kept by triggers in the statement
// that writes the row (so in the renderer's own transaction), filled from
// the rows already there when it is first made. Its user is the
// `members[].userId` hex, as the lists ask for it.
platform::Result<void, std::string> ensure_member_index(sqlite3* db, const std::string& table) {
  const std::string index = table + "_member_index";
  // Asked before the table is created, as afterwards it would be there in any case. An empty
  // answer leads to the fill near the end.
  auto known = run_query(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1", {index});
  if (!known) return fail(known.error());
  // Gives one row for each member that has a userId. Members [{userId A}, {}] yield a single row,
  // and content without members yields none.
  const std::string select_new =
      "SELECT NEW.hash, json_extract(m.value, '$.userId.__buf') FROM json_each(NEW.content, '$.members') m\n"
      "  WHERE json_extract(m.value, '$.userId.__buf') IS NOT NULL;\n";
  // All steps up to COMMIT form one transaction, so the triggers never exist without the fill.
  // IMMEDIATE takes the write lock at once, which keeps other writers out between the two. The
  // primary key with INSERT OR IGNORE reduces a user listed twice in a document to one row.
  const std::vector<std::string> steps = {
      "BEGIN IMMEDIATE",
      "CREATE TABLE IF NOT EXISTS " + index +
          " (doc_hash BLOB NOT NULL, user TEXT NOT NULL, PRIMARY KEY (doc_hash, user)) WITHOUT ROWID",
      // INSERT OR REPLACE removes the old row without a delete trigger: the
      // insert trigger clears what the hash had first.
      "CREATE TRIGGER IF NOT EXISTS " + index + "_insert AFTER INSERT ON " + table + " BEGIN\n" +
          "  DELETE FROM " + index + " WHERE doc_hash = NEW.hash;\n" + "  INSERT OR IGNORE INTO " + index +
          " (doc_hash, user) " + select_new + "END",
      "CREATE TRIGGER IF NOT EXISTS " + index + "_update AFTER UPDATE ON " + table + " BEGIN\n" +
          "  DELETE FROM " + index + " WHERE doc_hash = OLD.hash;\n" + "  INSERT OR IGNORE INTO " + index +
          " (doc_hash, user) " + select_new + "END",
      "CREATE TRIGGER IF NOT EXISTS " + index + "_delete AFTER DELETE ON " + table + " BEGIN\n" +
          "  DELETE FROM " + index + " WHERE doc_hash = OLD.hash;\nEND",
  };
  for (const std::string& sql : steps) {
    if (auto r = exec(db, sql); !r) {
      // Undoes the steps already taken, so a later start finds nothing half made. Its own result
      // is ignored, as the first error is the one returned.
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      return r;
    }
  }
  // The member rows changed since the invitations task last looked at them.
  const std::string changed = table + "_members_changed";
  // Looks for the trigger and not for members_changed, because that table is shared by all member
  // tables: its presence does not tell whether the rows of this one were ever queued.
  auto queued = run_query(db, "SELECT 1 FROM sqlite_master WHERE type = 'trigger' AND name = ?1", {changed + "_insert"});
  if (!queued) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return fail(queued.error());
  }
  // A document already queued moves to the end. With seqs 1, 2 and 3 in the queue, a rewrite of
  // the first document computes 3 + 1, meets the conflict on doc_hash and changes its seq from 1
  // to 4.
  const std::string enqueue = "  INSERT INTO members_changed (doc_hash, type, seq)\n"
                              "    VALUES (NEW.hash, '" + table + "', (SELECT coalesce(max(seq), 0) + 1 FROM members_changed))\n"
                              "    ON CONFLICT (doc_hash) DO UPDATE SET seq = excluded.seq;\n";
  // Deletion has no trigger here, so a queue entry can outlive its document.
  const std::vector<std::string> queue_steps = {
      "CREATE TABLE IF NOT EXISTS members_changed\n"
      "  (doc_hash BLOB PRIMARY KEY, type TEXT NOT NULL, seq INTEGER NOT NULL) WITHOUT ROWID",
      "CREATE INDEX IF NOT EXISTS idx_members_changed_seq ON members_changed (seq)",
      "CREATE TRIGGER IF NOT EXISTS " + changed + "_insert AFTER INSERT ON " + table + " BEGIN\n" + enqueue + "END",
      "CREATE TRIGGER IF NOT EXISTS " + changed + "_update AFTER UPDATE ON " + table + " BEGIN\n" + enqueue + "END",
  };
  for (const std::string& sql : queue_steps) {
    if (auto r = exec(db, sql); !r) {
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      return r;
    }
  }
  // Numbers the old rows after the highest seq in use: with a maximum of 5, three rows get 6, 7
  // and 8. A document already queued is left as it is.
  if (queued->empty()) {
    // Rows from before the queue are looked at once.
    auto filled = exec(db, "INSERT OR IGNORE INTO members_changed (doc_hash, type, seq)\n"
                           "SELECT hash, '" + table + "', (SELECT coalesce(max(seq), 0) FROM members_changed) + row_number() OVER ()\n"
                           "FROM " + table);
    if (!filled) {
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      return filled;
    }
  }
  // Needed only when the index table is new; from then on the triggers keep it current.
  if (known->empty()) {
    auto filled = exec(db, "INSERT OR IGNORE INTO " + index +
                               " (doc_hash, user)\n"
                               "SELECT t.hash, json_extract(m.value, '$.userId.__buf') FROM " +
                               table + " t, json_each(t.content, '$.members') m\n" +
                               "WHERE json_extract(m.value, '$.userId.__buf') IS NOT NULL");
    if (!filled) {
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      return filled;
    }
  }
  return exec(db, "COMMIT");
}

// The sync_roots triggers of one root type's table. A row written there
// enters sync_roots with the next seq, or with a new one when it had left; a
// rewrite of the same document keeps its seq. A row removed stays with
// present 0, so the highest seq never falls and a seq is never given twice.
// Rows already in the table when the triggers are first made are entered then.
platform::Result<void, std::string> ensure_sync_root_triggers(sqlite3* db, const std::string& table) {
  const std::string trigger = table + "_sync_roots";
  // The trigger is looked up, not the sync_roots table, since the tables of all root types share
  // that one.
  auto known = run_query(db, "SELECT 1 FROM sqlite_master WHERE type = 'trigger' AND name = ?1", {trigger + "_insert"});
  if (!known) return fail(known.error());
  // Example: the first document gets seq 1. Deleting it sets present to 0 and keeps the 1; when it
  // comes back, the conflict finds present 0 and gives it 1 + 1 = 2. Inserting it again while
  // present is 1 fails the WHERE and changes nothing.
  const std::vector<std::string> steps = {
      "BEGIN IMMEDIATE",
      "CREATE TABLE IF NOT EXISTS sync_roots\n"
      "  (hash BLOB PRIMARY KEY, seq INTEGER NOT NULL, present INTEGER NOT NULL) WITHOUT ROWID",
      "CREATE INDEX IF NOT EXISTS idx_sync_roots_seq ON sync_roots (seq)",
      "CREATE TRIGGER IF NOT EXISTS " + trigger + "_insert AFTER INSERT ON " + table + " BEGIN\n" +
          "  INSERT INTO sync_roots (hash, seq, present)\n" +
          "    VALUES (NEW.hash, (SELECT coalesce(max(seq), 0) + 1 FROM sync_roots), 1)\n" +
          "    ON CONFLICT (hash) DO UPDATE SET seq = excluded.seq, present = 1 WHERE present = 0;\nEND",
      "CREATE TRIGGER IF NOT EXISTS " + trigger + "_delete AFTER DELETE ON " + table + " BEGIN\n" +
          "  UPDATE sync_roots SET present = 0 WHERE hash = OLD.hash;\nEND",
  };
  for (const std::string& sql : steps) {
    if (auto r = exec(db, sql); !r) {
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      return r;
    }
  }
  // Old rows are numbered on from the highest seq. A hash already in sync_roots is ignored but
  // still uses up its row number, which leaves a gap and does not disturb the order.
  if (known->empty()) {
    auto filled = exec(db, "INSERT OR IGNORE INTO sync_roots (hash, seq, present)\n"
                           "SELECT hash, (SELECT coalesce(max(seq), 0) FROM sync_roots) + row_number() OVER (), 1\n"
                           "FROM " + table);
    if (!filled) {
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      return filled;
    }
  }
  return exec(db, "COMMIT");
}

}  // namespace

// Can run at each start, as what already exists is left in place. A failure is printed and the
// work goes on with the next table, so the caller learns of it only from stderr. The connection is
// locked anew for each of the three stages.
void ensure_rendered_tables(const ds::RenderedDbHandle& db) {
  {
    auto conn = platform::lock_or_throw(*db);
    for (const AppType& type : app_types()) {
      const std::string table = rendered_table(type);
      auto r = exec_script(conn->get(), ds::doc_table_sql(table));
      // A discussion's newest message is one index step.
      if (r && type.by_parent)
        r = exec(conn->get(),
                 "CREATE INDEX IF NOT EXISTS idx_" + table + "_parent ON " + table + " (parent, createdAt)");
      if (!r) std::fprintf(stderr, "ensure_rendered_tables(%s): %s\n", table.c_str(), r.error().c_str());
    }
  }
  {
    // Triggers can only be made on a table that exists, so this stage follows the one that creates
    // them. Each type gets its own transaction, and a failure in one does not undo another.
    auto conn = platform::lock_or_throw(*db);
    for (const AppType& type : app_types()) {
      const std::string table = rendered_table(type);
      if (type.members)
        if (auto r = ensure_member_index(conn->get(), table); !r)
          std::fprintf(stderr, "ensure_rendered_tables(%s member index): %s\n", table.c_str(), r.error().c_str());
      if (type.sync_root)
        if (auto r = ensure_sync_root_triggers(conn->get(), table); !r)
          std::fprintf(stderr, "ensure_rendered_tables(%s sync roots): %s\n", table.c_str(), r.error().c_str());
    }
  }
  auto conn = platform::lock_or_throw(*db);
  for (const LocalTable& t : kLocalTables) {
    // Name and columns are pasted into the statement, so they must stay fixed text of the program.
    auto r = exec(conn->get(), std::string("CREATE TABLE IF NOT EXISTS ") + t.name + " (" + t.columns + ")");
    if (!r) std::fprintf(stderr, "ensure %s: %s\n", t.name, r.error().c_str());
  }
}

// Lookups compare this text with the stored `__buf` value by plain equality, so both must use the
// same letter case.
std::string hex_encode(const Bytes& bytes) { return files::hex_encode(bytes.data(), bytes.size()); }

// Takes digits of either case: "1f" gives 1 * 16 + 15 = 31. An odd length or another character
// fails the whole text, and empty text gives empty bytes.
platform::Result<Bytes, std::string> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return fail(std::string("hex length not even"));
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return fail(std::string("invalid hex"));
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return out;
}

// Puts the hash ahead of the content's own entries. Content that is not a map leaves a map with
// the hash alone.
Value row_to_document_map(const Bytes& hash, const Value& content) {
  ds::Map entries;
  entries.push_back({ds::text_value("hash"), ds::bytes_value(hash)});
  if (content.is_map()) entries.insert(entries.end(), content.map.begin(), content.map.end());
  return ds::map_value(std::move(entries));
}

Value discussion_with_latest(const Bytes& hash, const Value& content) {
  Value doc = row_to_document_map(hash, content);
  // Only a missing key is filled in, so each discussion in a list has the field; a stored value
  // stays whatever it is.
  if (!ds::map_get(doc.map, "latestMessageTime")) {
    doc.map.push_back({ds::text_value("latestMessageTime"), ds::int_value(0)});
  }
  return doc;
}

namespace {

Value collect(const std::vector<DocRow>& rows, Value (*to_map)(const Bytes&, const Value&)) {
  ds::Array out;
  for (const auto& row : rows) {
    auto content = ds::json_text_to_value(row.content);
    // A row that cannot be decoded is left out, so one bad document does not cost the whole list;
    // the result can be shorter than the rows.
    if (!content) continue;
    out.push_back(to_map(row.hash, content.value()));
  }
  return ds::array_value(std::move(out));
}

}  // namespace

Value collect_document_rows(const std::vector<DocRow>& rows) { return collect(rows, row_to_document_map); }
Value collect_discussion_rows(const std::vector<DocRow>& rows) { return collect(rows, discussion_with_latest); }

// Reads limit and skip from a map in the first argument; without one the defaults are returned
// directly. With a default limit of 50, {limit: -1, skip: 20} gives 50 and 20 before the caps
// below.
Paging parse_paging(const Value& args, uint64_t default_limit) {
  Paging p{0, default_limit};
  if (!args.is_array() || args.array.empty() || !args.array[0].is_map()) return p;
  for (const auto& [key, value] : args.array[0].map) {
    if (!key.is_text() || !value.is_integer()) continue;
    // Checked before the cast, which would otherwise turn -1 into a huge unsigned number.
    bool in_range = value.integer >= 0 && value.integer <= static_cast<ds::Int>(UINT64_MAX);
    if (key.text == "limit") p.limit = in_range ? static_cast<uint64_t>(value.integer) : default_limit;
    if (key.text == "skip") p.skip = in_range ? static_cast<uint64_t>(value.integer) : 0;
  }
  // The cap also holds for a default limit taken over because the given one was out of range.
  p.limit = std::min(p.limit, kMaxListRows);
  // SQLite takes the offset as a signed integer.
  p.skip = std::min<uint64_t>(p.skip, uint64_t(INT64_MAX));
  return p;
}

platform::Result<std::pair<Bytes, Bytes>, std::string> parse_two_byte_args(const Value& args) {
  if (!args.is_array()) return fail(std::string("args must be array"));
  // Further arguments are ignored and the byte lengths are not checked.
  if (args.array.size() < 2 || !args.array[0].is_bytes() || !args.array[1].is_bytes()) {
    return fail(std::string("expected [bytes, bytes]"));
  }
  return std::make_pair(args.array[0].bytes, args.array[1].bytes);
}

// Runs one statement and copies all its rows out, so nothing in the result points into SQLite's
// memory. The caller must hold the connection for the whole call. params[0] is bound to ?1,
// params[1] to ?2 and so on.
platform::Result<std::vector<SqlRow>, std::string> run_query(sqlite3* db, const std::string& sql,
                                                             const std::vector<SqlValue>& params) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) return fail(errmsg(db));
  std::unique_ptr<sqlite3_stmt, StmtCloser> stmt(raw);
  for (size_t i = 0; i < params.size(); ++i) {
    // SQLite counts parameters from 1.
    int idx = static_cast<int>(i + 1);
    int rc = std::visit(
        [&](const auto& v) -> int {
          using T = std::decay_t<decltype(v)>;
          // Picks the bind call by the type held. SQLITE_TRANSIENT makes SQLite take its own copy
          // of text and blobs, so the parameters need not stay in place.
          if constexpr (std::is_same_v<T, std::monostate>) return sqlite3_bind_null(raw, idx);
          if constexpr (std::is_same_v<T, int64_t>) return sqlite3_bind_int64(raw, idx, v);
          if constexpr (std::is_same_v<T, double>) return sqlite3_bind_double(raw, idx, v);
          if constexpr (std::is_same_v<T, std::string>)
            return sqlite3_bind_text(raw, idx, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
          if constexpr (std::is_same_v<T, Bytes>)
            return sqlite3_bind_blob(raw, idx, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        },
        params[i]);
    if (rc != SQLITE_OK) return fail(errmsg(db));
  }
  std::vector<SqlRow> rows;
  for (;;) {
    int rc = sqlite3_step(raw);
    if (rc == SQLITE_DONE) break;
    // An error in the middle drops the rows read so far; a partial result is never returned.
    if (rc != SQLITE_ROW) return fail(errmsg(db));
    SqlRow row;
    int n = sqlite3_column_count(raw);
    for (int c = 0; c < n; ++c) {
      Column col;
      // The type is asked before the value is read, because a column accessor may convert the
      // value and leave the type undefined.
      switch (sqlite3_column_type(raw, c)) {
        case SQLITE_INTEGER:
          col.kind = Column::Kind::Integer;
          col.integer = sqlite3_column_int64(raw, c);
          break;
        case SQLITE_FLOAT:
          col.kind = Column::Kind::Real;
          col.real = sqlite3_column_double(raw, c);
          break;
        case SQLITE_TEXT:
          col.kind = Column::Kind::Text;
          // The length comes from SQLite and not from a terminator, so text with a zero byte
          // inside stays whole.
          col.text.assign(reinterpret_cast<const char*>(sqlite3_column_text(raw, c)), sqlite3_column_bytes(raw, c));
          break;
        case SQLITE_BLOB: {
          col.kind = Column::Kind::Blob;
          // Blob bytes share the text field, and kind tells the two apart. SQLite gives a null
          // pointer for a blob of length zero, which leaves the field empty.
          auto* p = static_cast<const char*>(sqlite3_column_blob(raw, c));
          if (p) col.text.assign(p, sqlite3_column_bytes(raw, c));
          break;
        }
        // An SQL NULL keeps the column as it was constructed.
        default:
          break;
      }
      row.push_back(std::move(col));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// Expects the hash as a blob and the content as text in the first two columns, so statements for
// it begin with SELECT hash, content. One row of another shape fails the whole call.
platform::Result<std::vector<DocRow>, std::string> read_doc_rows(const std::vector<SqlRow>& rows) {
  std::vector<DocRow> out;
  for (const auto& row : rows) {
    if (row.size() < 2 || row[0].kind != Column::Kind::Blob) return fail(std::string("column 0: expected BLOB"));
    if (row[1].kind != Column::Kind::Text) return fail(std::string("column 1: expected TEXT"));
    out.push_back({Bytes(row[0].text.begin(), row[0].text.end()), row[1].text});
  }
  return out;
}

platform::Result<std::vector<DocRow>, std::string> query_doc_rows(const ds::RenderedDbHandle& db,
                                                                  const std::string& sql,
                                                                  const std::vector<SqlValue>& params) {
  // Declared outside the block so the rows outlive the lock: the connection is free again before
  // they are checked and copied.
  platform::Result<std::vector<SqlRow>, std::string> rows = fail(std::string());
  {
    auto conn = db->lock();
    if (!conn) return fail(conn.error().message);
    rows = run_query(conn.value()->get(), sql, params);
  }
  if (!rows) return fail(rows.error());
  return read_doc_rows(rows.value());
}

// Reads the elements kept for one document, removed ones included, and marks those with removedAt
// and removedBy.
platform::Result<std::vector<Value>, std::string> read_temporal_rows(const ds::RenderedDbHandle& db,
                                                                     const std::string& table,
                                                                     const Bytes& doc_hash) {
  std::string name = ds::sanitize_sql_ident(table);
  if (!is_program_name(name)) return fail("schema.temporal: bad table name: " + name);
  platform::Result<std::vector<SqlRow>, std::string> rows = fail(std::string());
  {
    auto conn = db->lock();
    if (!conn) return fail("schema.temporal: " + conn.error().message);
    // The name has passed the check above and is pasted in; the hash is bound as raw bytes, not as
    // hex. Ordering by key after added_at keeps elements added at the same time in a fixed order.
    rows = run_query(conn.value()->get(),
                     "SELECT row, removed_at, removed_by FROM " + name +
                         "\nWHERE doc_hash = ?1\nORDER BY added_at ASC, key ASC",
                     {doc_hash});
  }
  if (!rows) return fail("schema.temporal: " + rows.error());
  std::vector<Value> out;
  for (const auto& row : rows.value()) {
    // The two removal columns may be NULL, and then the matching field is not set on the element.
    if (row.size() < 3 || row[0].kind != Column::Kind::Text ||
        (row[1].kind != Column::Kind::Integer && row[1].kind != Column::Kind::Null) ||
        (row[2].kind != Column::Kind::Blob && row[2].kind != Column::Kind::Null)) {
      return fail(std::string("schema.temporal: column of unexpected storage class"));
    }
    auto v = ds::json_text_to_value(row[0].text);
    if (!v) return fail("decode temporal row: " + v.error().text);
    Value element = std::move(v.value());
    // An element that is not a map has no place for the removal fields and is returned as it
    // stands.
    if (element.is_map()) {
      if (row[1].kind == Column::Kind::Integer) ds::map_set(element.map, "removedAt", ds::int_value(row[1].integer));
      if (row[2].kind == Column::Kind::Blob)
        ds::map_set(element.map, "removedBy", ds::bytes_value(Bytes(row[2].text.begin(), row[2].text.end())));
    }
    out.push_back(std::move(element));
  }
  return out;
}

// Escapes the LIKE wildcards and the backslash, so "50%_a" becomes "%50\%\_a%" and matches
// literally. SQLite has no default escape character, so the statement must say ESCAPE '\'. An
// empty query gives "%%", which matches any text.
std::string like_contains_pattern(const std::string& query) {
  std::string escaped;
  for (char c : query) {
    if (c == '%' || c == '_' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return "%" + escaped + "%";
}

int64_t now_millis() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A system clock set before 1970 gives 0, so callers never get a negative time.
  return ms < 0 ? 0 : ms;
}

}  // namespace tessra::data
