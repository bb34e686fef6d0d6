// channel.list, videoPost.list and the member lists of albums, playlists
// and presentations.
#include "tessra/backend/data/methods.h"

#include "tessra/backend/data/app_types.h"
#include "tessra/backend/data/method_args.h"

namespace tessra::data {

// Rows with equal createdAt fall back to hash, so the order is total and one row cannot drift
// between two OFFSET pages of an unchanged table.
MethodReply channel_list(const Db& db, const Value& args) {
  Paging p = parse_paging(args);
  return list_reply("channel.list", query_doc_rows(db,
                                                   "SELECT hash, content FROM channel\n"
                                                   "ORDER BY createdAt DESC, hash DESC\n"
                                                   "LIMIT ?1 OFFSET ?2",
                                                   {bound(p.limit), bound(p.skip)}));
}

MethodReply video_post_list(const Db& db, const Value& args) {
  Paging p = parse_paging(args);
  std::optional<std::string> channel;
  if (const Value* opts = quor::arg_map(args, 0)) {
    // The first channelId holding bytes wins. One of another kind, such as text, is passed over,
    // and if none fits the list comes back unfiltered instead of as an error.
    for (const auto& [key, value] : opts->map) {
      if (key.is_text("channelId") && value.is_bytes()) {
        channel = hex_encode(value.bytes);
        break;
      }
    }
  }
  if (!channel) {
    return list_reply("videoPost.list", query_doc_rows(db,
                                                       "SELECT hash, content FROM videoPost\n"
                                                       "ORDER BY createdAt DESC, hash DESC\n"
                                                       "LIMIT ?1 OFFSET ?2",
                                                       {bound(p.limit), bound(p.skip)}));
  }
  // A buffer inside the JSON content is written as {"__buf": hex}, so the filter compares hex text
  // and not raw bytes. The channel takes ?1 here, which moves limit and offset to ?2 and ?3.
  return list_reply("videoPost.list", query_doc_rows(db,
                                                     "SELECT hash, content FROM videoPost\n"
                                                     "WHERE json_extract(content, '$.channelId.__buf') = ?1\n"
                                                     "ORDER BY createdAt DESC, hash DESC\n"
                                                     "LIMIT ?2 OFFSET ?3",
                                                     {*channel, bound(p.limit), bound(p.skip)}));
}

MethodReply member_list(const Db& db, const std::string& method, const std::string& type, const Value& args) {
  // The table name reaching SQL is one of the program's own rows.
  const AppType* row = find_app_type(type);
  // A table name cannot be a bound parameter, so an unknown type or one without members must end
  // here, before any SQL text is built.
  if (!row || !row->members) return MethodReply::error(500, type + ": not a member type");
  const Bytes* uid = nullptr;
  if (auto bad = check_first_bytes(args, &uid)) return *bad;
  const std::string name = rendered_table(*row);
  // The uid goes in first, ahead of whatever the paging clause needs; limit_clause is handed this
  // same vector.
  std::vector<SqlValue> params = {hex_encode(*uid)};
  std::string sql = "SELECT hash, content FROM " + name + "\n" + member_exists(name) +
                    "ORDER BY createdAt DESC, hash DESC";
  // Paging comes from the second argument, as the first is the uid.
  sql += limit_clause(params, paging_at(args, 1));
  return list_reply(method, query_doc_rows(db, sql, params));
}

}  // namespace tessra::data
