// profile.get and profile.list.
#include "tessra/backend/data/methods.h"

#include "document-store/json_form.h"
#include "tessra/backend/data/method_args.h"

namespace tessra::data {

// Answers the profile of one uid as a map with its hash, or null when there is none, so a missing
// profile is not an error.
MethodReply profile_get(const Db& db, const Value& args) {
  const Bytes* uid = nullptr;
  if (auto bad = check_first_bytes(args, &uid)) return *bad;
  auto rows = query_doc_rows(db,
                             "SELECT hash, content FROM profile\n"
                             "WHERE json_extract(content, '$.uid.__buf') = ?\n"
                             "LIMIT 1",
                             {hex_encode(*uid)});
  if (!rows) return MethodReply::error(500, "profile.get: " + rows.error());
  if (rows->empty()) return MethodReply::ack(ds::null_value());
  auto content = ds::json_text_to_value(rows->front().content);
  // Content that cannot be decoded is an error here, while collect leaves such a row out of a
  // list.
  if (!content) return MethodReply::error(500, "decode: " + content.error().text);
  return MethodReply::ack(row_to_document_map(rows->front().hash, content.value()));
}

MethodReply profile_list(const Db& db, const Value& args) {
  std::vector<SqlValue> params;
  // Paging is the first argument. The clause is completed before the query runs, because
  // limit_clause is handed params too.
  std::string sql = "SELECT hash, content FROM profile" + limit_clause(params, paging_at(args, 0));
  return list_reply("profile.list", query_doc_rows(db, sql, params));
}

}  // namespace tessra::data
