// subscription.list and subscription.check.
#include "tessra/backend/data/methods.h"

#include "tessra/backend/data/method_args.h"

namespace tessra::data {

namespace {

// Joins each subscription's channel in as `channel` when this node holds it.
MethodReply with_channels(const Db& db, MethodReply reply) {
  // Errors and non-array replies pass through unchanged, so subscription_list can wrap the result
  // of list_reply without checking it first.
  if (!reply.ok || !reply.data.is_array()) return reply;
  for (Value& entry : reply.data.array) {
    if (!entry.is_map()) continue;
    const Value* channel = ds::map_get(entry.map, "channelHash");
    if (!channel || !channel->is_bytes()) continue;
    // The hash is bound as raw bytes here because the column holds a blob, unlike the hex text
    // compared with `__buf` in the other queries. One lookup runs for each entry, and a single
    // failed lookup turns the whole list into a 500.
    auto rows = query_doc_rows(db, "SELECT hash, content FROM channel WHERE hash = ? LIMIT 1", {channel->bytes});
    if (!rows) return MethodReply::error(500, "subscription.list: " + rows.error());
    Value found = collect_document_rows(rows.value());
    // With no row the entry stays in the list and simply lacks the `channel` key.
    if (!found.array.empty()) entry.map.push_back({ds::text_value("channel"), std::move(found.array.front())});
  }
  return reply;
}

}  // namespace

MethodReply subscription_list(const Db& db, const Value& args) {
  const Bytes* uid = nullptr;
  if (auto bad = check_first_bytes(args, &uid)) return *bad;
  // The uid is bound as hex because the JSON form keeps bytes as hex text under `__buf`. It must
  // go in first, since the statement refers to it as ?1.
  std::vector<SqlValue> params = {hex_encode(*uid)};
  std::string sql =
      "SELECT hash, content FROM subscription\n"
      "WHERE json_extract(content, '$.uid.__buf') = ?1\n"
      "ORDER BY createdAt DESC, hash DESC";
  sql += limit_clause(params, paging_at(args, 1));
  return with_channels(db, list_reply("subscription.list", query_doc_rows(db, sql, params)));
}

MethodReply subscription_check(const Db& db, const Value& args) {
  auto ids = parse_two_byte_args(args);
  if (!ids) return MethodReply::error(400, ids.error());
  auto rows = raw_rows(db,
                       "SELECT hash FROM subscription\n"
                       "WHERE json_extract(content, '$.uid.__buf') = ?1\n"
                       "AND json_extract(content, '$.channelHash.__buf') = ?2\n"
                       "LIMIT 1",
                       {hex_encode(ids->first), hex_encode(ids->second)});
  if (!rows) return MethodReply::error(500, "subscription.check: " + rows.error());
  // A missing subscription is an ordinary answer, {subscribed: false} with no `hash` key, not a
  // 404.
  if (rows->empty()) return MethodReply::ack(ds::map_value({{ds::text_value("subscribed"), ds::bool_value(false)}}));
  const Column& hash = rows->front()[0];
  if (hash.kind != Column::Kind::Blob) return MethodReply::error(500, "subscription.check: column 0: expected BLOB");
  return MethodReply::ack(ds::map_value({{ds::text_value("subscribed"), ds::bool_value(true)},
                                         {ds::text_value("hash"), ds::bytes_value(blob_of(hash))}}));
}

}  // namespace tessra::data
