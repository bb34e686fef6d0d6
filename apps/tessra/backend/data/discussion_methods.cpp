// discussion.* and comment.*: discussions by member or parent, comment
// threads and comment search.
#include "tessra/backend/data/methods.h"

#include <algorithm>
#include <map>

#include "document-store/json_form.h"
#include "tessra/backend/data/method_args.h"

namespace tessra::data {

namespace {

// Paging and sort order of the comment methods, read from the second argument.
struct CommentOptions {
  // Applies when the caller sends no options map; the 100 matches the default that comment_options
  // passes to parse_paging.
  Paging paging{0, 100};
  bool ascending = false;
};

CommentOptions comment_options(const Value& args) {
  CommentOptions o;
  const Value* opts = quor::arg_map(args, 1);
  if (!opts) return o;
  // parse_paging takes a whole argument list and looks for the options at its front, while here
  // they are the second argument. Wrapping the map in a one-element array puts it where it is
  // looked for.
  Value wrapped = ds::array_value({*opts});
  o.paging = parse_paging(wrapped, 100);
  for (const auto& [key, value] : opts->map) {
    if (!key.is_text("sortOrder") || !value.is_text()) continue;
    const std::string& t = value.text;
    // Setting bit 0x20 turns an ASCII capital into its small letter: 'A' is 0x41 and becomes 0x61,
    // 'a'. So "asc", "ASC" and "Asc" sort ascending, while "ascending", "desc" or other text
    // leaves the order descending.
    o.ascending = t.size() == 3 && (t[0] | 0x20) == 'a' && (t[1] | 0x20) == 's' && (t[2] | 0x20) == 'c';
  }
  return o;
}

// Shared ending of the two lookups that return one discussion. A failed query or undecodable
// content gives 500 and no row gives 404; otherwise the first row's hash and decoded content go
// through discussion_with_latest.
MethodReply single_discussion(const std::string& method, platform::Result<std::vector<DocRow>, std::string> rows) {
  if (!rows) return MethodReply::error(500, method + ": " + rows.error());
  if (rows->empty()) return MethodReply::error(404, "Discussion not found");
  auto content = ds::json_text_to_value(rows->front().content);
  if (!content) return MethodReply::error(500, "decode: " + content.error().text);
  return MethodReply::ack(discussion_with_latest(rows->front().hash, content.value()));
}

}  // namespace

MethodReply discussion_list(const Db& db, const Value& args) {
  const Bytes* uid = nullptr;
  if (auto bad = check_first_bytes(args, &uid)) return *bad;
  Paging paging;
  std::optional<std::string> parent;
  std::optional<ListCursor> after;
  const Value* opts = quor::arg_map(args, 1);
  if (opts) {
    paging = parse_paging(ds::array_value({*opts}));
    for (const auto& [key, value] : opts->map) {
      // A parent that is not bytes is ignored, which lists discussions of every parent. The loop
      // does not stop at a match, so the last of several parent entries counts.
      if (key.is_text("parent") && value.is_bytes()) parent = hex_encode(value.bytes);
    }
  }
  // Runs even when opts is null. A cursor it rejects ends the call before any SQL is built.
  if (auto bad = parse_after(opts, after)) return *bad;
  // Column 2: the newest message under each discussion, so a card can say it has unread ones.
  std::string sql = std::string(
                        "SELECT hash, content,\n"
                        "  (SELECT max(c.createdAt) FROM comment c WHERE c.parent = discussion.hash)\n"
                        "FROM discussion\n") +
                    member_exists("discussion");
  std::vector<SqlValue> params = {hex_encode(*uid)};
  // Names the placeholder for the value about to be added, so it must be called before the
  // push_back it belongs to. The uid holds the first place; with both a parent and a cursor, the
  // parent becomes ?2, createdAt ?3 and the cursor's hash ?4.
  auto next = [&params] { return "?" + std::to_string(params.size() + 1); };
  if (parent) {
    sql += "AND json_extract(content, '$.parent.__buf') = " + next() + "\n";
    params.push_back(*parent);
  }
  // A page after a known row starts in the (createdAt, hash) index at that
  // row, so a deep page costs what the first one does.
  if (after) {
    // The pair is compared as a whole, matching the ORDER BY below. After a cursor of (100, h5),
    // the row (100, h4) follows because its hash is smaller, and (99, h9) because its time is; the
    // cursor row itself is left out by the strict comparison.
    sql += "AND (createdAt, hash) < (" + next() + ", ";
    params.push_back(after->created_at);
    sql += next() + ")\n";
    params.push_back(after->hash);
  }
  sql += "ORDER BY createdAt DESC, hash DESC";
  sql += limit_clause(params, paging);
  // Begins as a failure only so that the variable can outlive the block below, which assigns the
  // real result. The block ends the hold on the connection once the rows are read, so decoding
  // them does not keep other users of the database waiting.
  platform::Result<std::vector<SqlRow>, std::string> rows = platform::fail(std::string());
  {
    auto conn = db->lock();
    if (!conn) return MethodReply::error(500, "discussion.list: " + conn.error().message);
    rows = run_query(conn.value()->get(), sql, params);
  }
  if (!rows) return list_reply("discussion.list", platform::fail(rows.error()), true);
  // Newest comment time by discussion hash. A discussion without comments has a NULL maximum,
  // which is not an Integer column, so it gets no entry and keeps its stored value.
  std::map<Bytes, int64_t> newest;
  for (const auto& row : rows.value())
    if (row.size() > 2 && row[0].kind == Column::Kind::Blob && row[2].kind == Column::Kind::Integer)
      newest[Bytes(row[0].text.begin(), row[0].text.end())] = row[2].integer;
  MethodReply reply = list_reply("discussion.list", read_doc_rows(rows.value()), true);
  if (!reply.ok || !reply.data.is_array()) return reply;
  // A stored value stays when it is newer; the pair keeps its place.
  for (auto& doc : reply.data.array) {
    // Documents are matched by hash and not by position, so this does not rely on the reply having
    // the same rows as the query.
    const Value* hash = doc.is_map() ? ds::map_get(doc.map, "hash") : nullptr;
    Value* latest = doc.is_map() ? ds::map_get(doc.map, "latestMessageTime") : nullptr;
    if (!hash || !hash->is_bytes() || !latest) continue;
    auto found = newest.find(hash->bytes);
    // With a newest comment at 150, a stored 120 becomes 150 and a stored 200 stays. A stored
    // value that is not an integer, such as null, is replaced.
    if (found != newest.end() && (!latest->is_integer() || latest->integer < found->second))
      *latest = ds::int_value(found->second);
  }
  return reply;
}

// The hash column holds raw bytes, so the argument is bound as it is; discussion_get_by_parent has
// to bind hex because it compares against JSON text.
MethodReply discussion_get(const Db& db, const Value& args) {
  const Bytes* hash = nullptr;
  if (auto bad = check_first_bytes(args, &hash)) return *bad;
  return single_discussion("discussion.get",
                           query_doc_rows(db, "SELECT hash, content FROM discussion WHERE hash = ? LIMIT 1", {*hash}));
}

MethodReply discussion_get_by_parent(const Db& db, const Value& args) {
  const Bytes* parent = nullptr;
  if (auto bad = check_first_bytes(args, &parent)) return *bad;
  return single_discussion("discussion.getByParent",
                           query_doc_rows(db,
                                          "SELECT hash, content FROM discussion\n"
                                          "WHERE json_extract(content, '$.parent.__buf') = ?\n"
                                          "LIMIT 1",
                                          {hex_encode(*parent)}));
}

MethodReply discussion_members(const Db& db, const Value& args) {
  const Bytes* hash = nullptr;
  if (auto bad = check_first_bytes(args, &hash)) return *bad;
  auto rows = read_temporal_rows(db, "discussion_members", *hash);
  if (!rows) return MethodReply::error(500, rows.error());
  return MethodReply::ack(ds::array_value(std::move(rows.value())));
}

// Returns one level of a thread as a flat list. With null or no first argument these are the
// comments having neither replyTo nor parent; with a hash they are the direct replies to that
// comment, so a caller walks deeper by calling again with a reply's hash.
MethodReply comment_tree(const Db& db, const Value& args) {
  if (!args.is_array()) return MethodReply::error(400, kArgsMustBeArray);
  Value reply_to = args.array.empty() ? ds::null_value() : args.array[0];
  if (!reply_to.is_null() && !reply_to.is_bytes()) return MethodReply::error(500, "first arg must be bytes or null");
  CommentOptions o = comment_options(args);
  // Ties of createdAt go by hash, so every node lists a thread the same way.
  const char* dir = o.ascending ? "ASC" : "DESC";
  // dir is one of two literals, so no text from the caller enters the statement.
  std::string order = std::string("ORDER BY createdAt ") + dir + ", hash " + dir;
  std::string sql;
  std::vector<SqlValue> params;
  if (reply_to.is_null()) {
    sql = "SELECT hash, content FROM comment\n"
          "WHERE json_extract(content, '$.replyTo') IS NULL\n"
          "AND json_extract(content, '$.parent') IS NULL\n" +
          order + "\nLIMIT ?1 OFFSET ?2";
  } else {
    sql = "SELECT hash, content FROM comment\n"
          "WHERE json_extract(content, '$.replyTo.__buf') = ?1\n" +
          order + "\nLIMIT ?2 OFFSET ?3";
    // The hash must go in before the paging values, because this branch numbers it ?1 and expects
    // limit and offset as ?2 and ?3. The top-level branch adds nothing here, so there the same two
    // values land on ?1 and ?2.
    params.push_back(hex_encode(reply_to.bytes));
  }
  params.push_back(bound(o.paging.limit));
  params.push_back(bound(o.paging.skip));
  return list_reply("comment.tree", query_doc_rows(db, sql, params));
}

MethodReply comment_search(const Db& db, const Value& args) {
  if (!args.is_array()) return MethodReply::error(400, kArgsMustBeArray);
  if (args.array.empty() || !args.array[0].is_text()) return MethodReply::error(400, "expected [query: string]");
  CommentOptions o = comment_options(args);
  // A search page is capped at 50 rows: the default of 100 becomes 50, and a requested 20 stays
  // 20.
  uint64_t limit = std::min<uint64_t>(o.paging.limit, 50);
  // SQLite's LIKE has no escape character unless the clause names one. The doubled backslash in
  // the source reaches SQL as a single one.
  return list_reply("comment.search",
                    query_doc_rows(db,
                                   "SELECT hash, content FROM comment\n"
                                   "WHERE json_extract(content, '$.comment') LIKE ?1 ESCAPE '\\'\n"
                                   "ORDER BY createdAt DESC, hash DESC\n"
                                   "LIMIT ?2 OFFSET ?3",
                                   {like_contains_pattern(args.array[0].text), bound(limit), bound(o.paging.skip)}));
}

}  // namespace tessra::data
