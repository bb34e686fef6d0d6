// Reading rendered.db: the per-type tables, video_progress and invite_joins
// created at start, statements with bound parameters, and the reply form of stored rows.
//
// Every value from a caller is bound as a parameter. The only text placed into
// a statement is fixed by the code or a table name that passed
// sanitize_sql_ident and the program-name check.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "document-store/render_sqlite.h"
#include "document-store/value.h"
#include "platform/result.h"

struct sqlite3_stmt;

namespace tessra::data {

using ds::Bytes;
using ds::Value;

// rendered.db's layout, all of it from app_types(): creates when absent each
// type's table as the renderer makes it (ds::doc_table_sql: the columns and
// the (createdAt, hash) index, the lists' order), idx_<table>_parent for the
// types listed by parent, and for each member type its member index
// (<table>_member_index (doc_hash, user), kept by triggers and filled from
// the rows already there when first made) and its entries in
// members_changed (doc_hash, type, seq): the member rows written since the
// invitations task last looked (invites.h), each with the seq of its latest
// write; for the root types, sync_roots
// (hash, seq, present): every document of those tables with the order it
// came in, kept by triggers (<table>_sync_roots_insert/_delete; a rewrite
// keeps the seq, a removal clears present, no seq is given twice), so the
// roots that came since a seq are one index range; then the tables local to
// this node, kLocalTables. The temporal tables of the types' fields come with the
// first render that needs them. Failures are written to standard error
// ("ensure_rendered_tables({}): {}", "ensure video_progress: {}", "ensure
// invite_joins: {}") and the next step follows.
void ensure_rendered_tables(const ds::RenderedDbHandle& db);

// Tables of this node's own that no document renders: how far each video
// was watched, and the accepted invites whose invitee the invitations task
// has added (each acceptance adds its invitee once, invites.h).
struct LocalTable {
  const char* name;
  const char* columns;
};
inline constexpr LocalTable kLocalTables[] = {
    {"video_progress", "hash TEXT PRIMARY KEY, progress REAL NOT NULL, duration REAL, updatedAt INTEGER"},
    {"invite_joins", "invite BLOB PRIMARY KEY"},
};

// Lower-case hex, two digits per byte (files::hex_encode).
std::string hex_encode(const Bytes& bytes);
// "hex length not even" or "invalid hex" on bad input; either letter case.
platform::Result<Bytes, std::string> hex_decode(std::string_view text);

// {"hash": hash, ...content pairs} (content dropped when not a map).
Value row_to_document_map(const Bytes& hash, const Value& content);
// The same with "latestMessageTime" appended as 0 when the content has none.
Value discussion_with_latest(const Bytes& hash, const Value& content);

struct DocRow {
  Bytes hash;
  std::string content;
};
// Rows whose content does not convert are left out.
Value collect_document_rows(const std::vector<DocRow>& rows);
Value collect_discussion_rows(const std::vector<DocRow>& rows);

// The most rows one list reply carries, whatever limit is asked: a caller
// wanting more asks again with skip.
inline constexpr uint64_t kMaxListRows = 1000;

// (skip, limit) from [{"skip", "limit"}]; defaults (0, default_limit); the
// limit at most kMaxListRows.
struct Paging {
  uint64_t skip = 0;
  uint64_t limit = 50;
};
Paging parse_paging(const Value& args, uint64_t default_limit = 50);

// Two leading byte strings: "args must be array" or "expected [bytes, bytes]".
platform::Result<std::pair<Bytes, Bytes>, std::string> parse_two_byte_args(const Value& args);

// Statement parameters: NULL, INTEGER, REAL, TEXT, BLOB.
using SqlValue = std::variant<std::monostate, int64_t, double, std::string, Bytes>;

// One column of a result row, as SQLite gave it.
struct Column {
  enum class Kind { Null, Integer, Real, Text, Blob } kind = Kind::Null;
  int64_t integer = 0;
  double real = 0;
  std::string text;  // Text and Blob bytes
};
using SqlRow = std::vector<Column>;

// Prepares, binds by position, steps every row and finalises. The caller holds
// the lock of the connection. Failure: the database's error text.
platform::Result<std::vector<SqlRow>, std::string> run_query(sqlite3* db, const std::string& sql,
                                                             const std::vector<SqlValue>& params);

// Row readers: (hash BLOB, content TEXT) rows; a column of another storage
// class fails with "column {n}: expected {kind}".
platform::Result<std::vector<DocRow>, std::string> read_doc_rows(const std::vector<SqlRow>& rows);

// Runs one statement under the connection lock and reads (hash, content).
platform::Result<std::vector<DocRow>, std::string> query_doc_rows(const ds::RenderedDbHandle& db,
                                                                  const std::string& sql,
                                                                  const std::vector<SqlValue>& params);

// Rows of a temporal table for one document, oldest addition first, with
// "removedAt"/"removedBy" set on removed elements. Errors:
// "schema.temporal: {}", "decode temporal row: {}".
platform::Result<std::vector<Value>, std::string> read_temporal_rows(const ds::RenderedDbHandle& db,
                                                                     const std::string& table,
                                                                     const Bytes& doc_hash);

// A LIKE pattern (ESCAPE '\') that finds `query` literally: "%", "_" and the
// backslash itself are escaped, so no caller text acts as a wildcard.
std::string like_contains_pattern(const std::string& query);

// The current time in milliseconds since 1970 (0 before it).
int64_t now_millis();

}  // namespace tessra::data
