// invite.list: the invitations of every local identity.
#include "tessra/backend/data/methods.h"

#include "tessra/backend/data/method_args.h"

namespace tessra::data {

namespace {

// (hash, content, luid) rows as document maps with `luid` appended.
MethodReply with_luid(const std::string& method, platform::Result<std::vector<SqlRow>, std::string> rows) {
  if (!rows) return MethodReply::error(500, method + ": " + rows.error());
  ds::Array out;
  for (const SqlRow& row : rows.value()) {
    if (row.size() < 3) continue;
    // Each row is read on its own so its luid stays with its own document; reading all rows in one
    // batch would need matching them up again if any were dropped. An error here fails the whole
    // reply, whereas short rows and empty results are only skipped.
    auto docs = read_doc_rows({SqlRow{row[0], row[1]}});
    if (!docs) return MethodReply::error(500, method + ": " + docs.error());
    Value one = collect_document_rows(docs.value());
    if (one.array.empty()) continue;
    Value entry = std::move(one.array.front());
    // An entry whose luid is not a blob is still listed, just without the key.
    if (row[2].kind == Column::Kind::Blob) entry.map.push_back({ds::text_value("luid"), ds::bytes_value(blob_of(row[2]))});
    out.push_back(std::move(entry));
  }
  return MethodReply::ack(ds::array_value(std::move(out)));
}

}  // namespace

MethodReply invite_list(const Db& db, const Value& args) {
  std::vector<SqlValue> params;
  // The hash breaks ties between equal createdAt values, keeping the order stable from one page to
  // the next.
  std::string sql =
      "SELECT hash, content, luid FROM invite\n"
      "ORDER BY createdAt DESC, hash DESC";
  sql += limit_clause(params, paging_at(args, 0));
  return with_luid("invite.list", raw_rows(db, sql, params));
}

}  // namespace tessra::data
