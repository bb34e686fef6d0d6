/*
 * Turns the arguments of a read method into checked values and SQL pieces, runs the statement and
 * shapes its rows into a reply. The checks return an empty optional for good input and a ready 400
 * reply for bad, while the value itself goes through an out parameter. A method binds its own
 * values first and calls limit_clause last, because that numbers its placeholders from the length
 * of the list.
 */
#include "tessra/backend/data/method_args.h"

namespace tessra::data {

namespace {

const char* kExpectedUid = "expected [uid: bytes]";

}  // namespace

std::string member_exists(const std::string& table) {
  return "WHERE EXISTS (SELECT 1 FROM " + table + "_member_index i WHERE i.doc_hash = " + table +
         ".hash AND i.user = ?1)\n";
}

std::optional<MethodReply> parse_after(const Value* opts, std::optional<ListCursor>& out) {
  // Cleared first, so a cursor left from an earlier call can't stand in for a missing or malformed
  // `after`.
  out.reset();
  const Value* after = opts && opts->is_map() ? ds::map_get(opts->map, "after") : nullptr;
  if (!after) return std::nullopt;
  const Value* created = after->is_map() ? ds::map_get(after->map, "createdAt") : nullptr;
  const Value* hash = after->is_map() ? ds::map_get(after->map, "hash") : nullptr;
  // If `after` isn't a map, both pointers are null, so a bare number ends in the same 400 as a
  // missing field.
  if (!created || !created->is_integer() || !hash || !hash->is_bytes())
    return MethodReply::error(400, "after must be {createdAt: int, hash: bytes}");
  out = ListCursor{int64_t(created->integer), hash->bytes};
  return std::nullopt;
}

std::optional<MethodReply> check_first_bytes(const Value& args, const Bytes** out) {
  if (!args.is_array()) return MethodReply::error(400, kArgsMustBeArray);
  const Value* uid = quor::arg_at(args, 0);
  if (!uid || !uid->is_bytes()) return MethodReply::error(400, kExpectedUid);
  *out = &uid->bytes;
  return std::nullopt;
}

Paging paging_at(const Value& args, size_t index, uint64_t default_limit) {
  const Value* opts = quor::arg_map(args, index);
  return opts ? parse_paging(ds::array_value({*opts}), default_limit) : Paging{0, default_limit};
}

std::string limit_clause(std::vector<SqlValue>& params, const Paging& p) {
  params.push_back(static_cast<int64_t>(p.limit));
  params.push_back(static_cast<int64_t>(p.skip));
  // With one value bound before the call, n is 3 and the text reads LIMIT ?2 OFFSET ?3.
  const size_t n = params.size();
  return "\nLIMIT ?" + std::to_string(n - 1) + " OFFSET ?" + std::to_string(n);
}

MethodReply list_reply(const std::string& method, platform::Result<std::vector<DocRow>, std::string> rows,
                       bool discussions) {
  if (!rows) return MethodReply::error(500, method + ": " + rows.error());
  return MethodReply::ack(discussions ? collect_discussion_rows(rows.value()) : collect_document_rows(rows.value()));
}

platform::Result<std::vector<SqlRow>, std::string> raw_rows(const Db& db, const std::string& sql,
                                                            const std::vector<SqlValue>& params) {
  auto conn = db->lock();
  if (!conn) return platform::fail(conn.error().message);
  return run_query(conn.value()->get(), sql, params);
}

}  // namespace tessra::data
