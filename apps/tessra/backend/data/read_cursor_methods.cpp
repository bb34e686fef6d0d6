// readCursor.list and readCursor.get.
#include "tessra/backend/data/methods.h"

#include "tessra/backend/data/method_args.h"

namespace tessra::data {

// Lists the cursors of one uid, which is the first argument; paging follows as the second.
MethodReply read_cursor_list(const Db& db, const Value& args) {
  const Bytes* uid = nullptr;
  if (auto bad = check_first_bytes(args, &uid)) return *bad;
  // The uid has to be the first parameter, as the statement calls it ?1; limit_clause gets the
  // list with it already inside.
  std::vector<SqlValue> params = {hex_encode(*uid)};
  std::string sql =
      "SELECT hash, content FROM readCursor\n"
      "WHERE json_extract(content, '$.uid.__buf') = ?1";
  sql += limit_clause(params, paging_at(args, 1));
  return list_reply("readCursor.list", query_doc_rows(db, sql, params));
}

MethodReply read_cursor_get(const Db& db, const Value& args) {
  auto ids = parse_two_byte_args(args);
  if (!ids) return MethodReply::error(400, ids.error());
  // Reads the one field in SQL without decoding the document. COALESCE turns a missing or null
  // lastReadTime into 0, so it passes the integer check below.
  auto rows = raw_rows(db,
                       "SELECT hash, COALESCE(json_extract(content, '$.lastReadTime'), 0)\n"
                       "FROM readCursor\n"
                       "WHERE json_extract(content, '$.uid.__buf') = ?1\n"
                       "AND json_extract(content, '$.discussionHash.__buf') = ?2\n"
                       "LIMIT 1",
                       {hex_encode(ids->first), hex_encode(ids->second)});
  if (!rows) return MethodReply::error(500, "readCursor.get: " + rows.error());
  // A discussion without a cursor answers time 0 and no hash; the absent hash tells it from a
  // stored cursor at 0.
  if (rows->empty()) return MethodReply::ack(ds::map_value({{ds::text_value("lastReadTime"), ds::int_value(0)}}));
  const SqlRow& row = rows->front();
  if (row[0].kind != Column::Kind::Blob) return MethodReply::error(500, "readCursor.get: column 0: expected BLOB");
  // json_extract gives the type found in the JSON, so a stored 1.5 arrives as a real and is
  // refused.
  if (row[1].kind != Column::Kind::Integer) return MethodReply::error(500, "readCursor.get: column 1: expected INTEGER");
  return MethodReply::ack(ds::map_value({{ds::text_value("hash"), ds::bytes_value(blob_of(row[0]))},
                                         {ds::text_value("lastReadTime"), ds::int_value(row[1].integer)}}));
}

}  // namespace tessra::data
