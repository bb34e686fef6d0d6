/*
 * Answers the application's read requests from the rendered SQLite tables, and stores playback
 * progress. A method checks its arguments, reads paging or filters from an options map, builds a
 * statement with bound parameters, runs it and turns the rows into a MethodReply; a failed query
 * becomes a 500. In the document tables the hash column is matched with raw bytes, but hashes
 * inside the JSON content are matched as hex text, so the form of a bound value depends on what it
 * is compared with. Methods that need columns beyond hash and content use raw_rows or run_query.
 */
#include "tessra/backend/data/methods.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "document-store/json_form.h"
#include "tessra/backend/data/rendered.h"

namespace tessra::data {

using ds::Value;

namespace {

const char* kArgsMustBeArray = "args must be array";
const char* kExpectedUid = "expected [uid: bytes]";

// The member test shared by the member lists, on the table's member index
// (ensure_rendered_tables): walked in createdAt order, a page stops after
// its rows.
std::string member_exists(const std::string& table) {
  // SQLite can't bind an identifier, so the table name is joined into the text and has to be one
  // of the code's own constants. The caller must bind the user's uid in hex as its first
  // parameter, since ?1 is fixed here.
  return "WHERE EXISTS (SELECT 1 FROM " + table + "_member_index i WHERE i.doc_hash = " + table +
         ".hash AND i.user = ?1)\n";
}

// The first argument as bytes, or the 400 reply.
std::optional<MethodReply> check_first_bytes(const Value& args, const Bytes** out) {
  if (!args.is_array()) return MethodReply::error(400, kArgsMustBeArray);
  // What *out receives points into args and lasts as long as that value does. On a bad argument
  // *out stays as it was.
  if (args.array.empty() || !args.array[0].is_bytes()) return MethodReply::error(400, kExpectedUid);
  *out = &args.array[0].bytes;
  return std::nullopt;
}

// Null covers a missing argument, one that isn't a map and args that aren't an array, so callers
// treat malformed options like absent ones and use their defaults. The result points into args.
const Value* option_map(const Value& args, size_t index) {
  if (!args.is_array() || args.array.size() <= index || !args.array[index].is_map()) return nullptr;
  return &args.array[index];
}

// Paging from the options map at `index`; unbounded lists default to the
// most one reply carries.
Paging paging_at(const Value& args, size_t index, uint64_t default_limit = kMaxListRows) {
  const Value* opts = option_map(args, index);
  // parse_paging takes an argument array, so the map is wrapped as its single element, whatever
  // position it had in args.
  return opts ? parse_paging(ds::array_value({*opts}), default_limit) : Paging{0, default_limit};
}

// " LIMIT ?n OFFSET ?n+1" for the next two parameters.
std::string limit_clause(std::vector<SqlValue>& params, const Paging& p) {
  // These two go behind the values already bound, so a statement's own parameters must be pushed
  // before the call. With a uid bound, n becomes 3 and the text reads LIMIT ?2 OFFSET ?3; with an
  // empty list it reads LIMIT ?1 OFFSET ?2.
  params.push_back(static_cast<int64_t>(p.limit));
  params.push_back(static_cast<int64_t>(p.skip));
  const size_t n = params.size();
  return "\nLIMIT ?" + std::to_string(n - 1) + " OFFSET ?" + std::to_string(n);
}

// A list reply from (hash, content) rows.
MethodReply list_reply(const std::string& method, platform::Result<std::vector<DocRow>, std::string> rows,
                       bool discussions = false) {
  if (!rows) return MethodReply::error(500, method + ": " + rows.error());
  return MethodReply::ack(discussions ? collect_discussion_rows(rows.value()) : collect_document_rows(rows.value()));
}

// Joins each subscription's channel in as `channel` when this node holds it.
MethodReply with_channels(const Db& db, MethodReply reply) {
  // A failed reply passes through unchanged, so the result of list_reply can be handed in
  // directly.
  if (!reply.ok || !reply.data.is_array()) return reply;
  for (Value& entry : reply.data.array) {
    if (!entry.is_map()) continue;
    const Value* channel = ds::map_get(entry.map, "channelHash");
    if (!channel || !channel->is_bytes()) continue;
    // Runs once for each subscription that has a channelHash. The bytes are bound as they are,
    // because the hash column is compared and not a JSON field.
    auto rows = query_doc_rows(db, "SELECT hash, content FROM channel WHERE hash = ? LIMIT 1", {channel->bytes});
    if (!rows) return MethodReply::error(500, "subscription.list: " + rows.error());
    Value found = collect_document_rows(rows.value());
    // A channel that isn't held here leaves the entry without the key, while a failed lookup above
    // replaces the whole list with a 500.
    if (!found.array.empty()) entry.map.push_back({ds::text_value("channel"), std::move(found.array.front())});
  }
  return reply;
}

// Paging and sort order of the comment methods, read from the second argument.
struct CommentOptions {
  // Skip 0 and limit 100, the same default limit that comment_options gives to parse_paging.
  Paging paging{0, 100};
  bool ascending = false;
};

CommentOptions comment_options(const Value& args) {
  CommentOptions o;
  const Value* opts = option_map(args, 1);
  if (!opts) return o;
  Value wrapped = ds::array_value({*opts});
  o.paging = parse_paging(wrapped, 100);
  for (const auto& [key, value] : opts->map) {
    if (!key.is_text("sortOrder") || !value.is_text()) continue;
    const std::string& t = value.text;
    // Setting bit 0x20 folds ASCII capitals: 'A' is 0x41 and becomes 0x61, so "ASC", "Asc" and
    // "asc" match. Text of another length or spelling means descending. The loop has no break, so
    // of repeated sortOrder keys the last one holding text counts.
    o.ascending = t.size() == 3 && (t[0] | 0x20) == 'a' && (t[1] | 0x20) == 's' && (t[2] | 0x20) == 'c';
  }
  return o;
}

// SQLite integers are signed 64-bit, while paging counts are unsigned.
int64_t bound(uint64_t v) { return static_cast<int64_t>(v); }

// Answers with the first row alone. No row is a 404 here, unlike in profile_get, which
// acknowledges with null. The content column holds JSON text, so it is decoded before
// discussion_with_latest can build the reply, and text that doesn't decode is a 500.
MethodReply single_discussion(const std::string& method, platform::Result<std::vector<DocRow>, std::string> rows) {
  if (!rows) return MethodReply::error(500, method + ": " + rows.error());
  if (rows->empty()) return MethodReply::error(404, "Discussion not found");
  auto content = ds::json_text_to_value(rows->front().content);
  if (!content) return MethodReply::error(500, "decode: " + content.error().text);
  return MethodReply::ack(discussion_with_latest(rows->front().hash, content.value()));
}

// Takes both number forms, so a client may send 1 for 1.0. The text "1" is no number.
std::optional<double> number_of(const Value& v) {
  if (v.is_float()) return v.number;
  if (v.is_integer()) return static_cast<double>(v.integer);
  return std::nullopt;
}

}  // namespace

MethodReply discussion_list(const Db& db, const Value& args) {
  const Bytes* uid = nullptr;
  if (auto bad = check_first_bytes(args, &uid)) return *bad;
  Paging paging;
  std::optional<std::string> parent;
  if (const Value* opts = option_map(args, 1)) {
    paging = parse_paging(ds::array_value({*opts}));
    for (const auto& [key, value] : opts->map) {
      // Without a break the last parent holding bytes counts. A parent of another type is ignored,
      // and the list stays unfiltered.
      if (key.is_text("parent") && value.is_bytes()) parent = hex_encode(value.bytes);
    }
  }
  std::string sql = std::string("SELECT hash, content FROM discussion\n") + member_exists("discussion");
  std::vector<SqlValue> params = {hex_encode(*uid)};
  // The filter takes ?2 and moves limit and offset to ?3 and ?4. The values are pushed in the same
  // order, so a change to one branch has to keep text and pushes in step.
  if (parent) {
    sql += "AND json_extract(content, '$.parent.__buf') = ?2\n"
           "ORDER BY createdAt DESC, hash DESC\n"
           "LIMIT ?3 OFFSET ?4";
    params.push_back(*parent);
  } else {
    // The hash settles ties of createdAt; without it rows of the same time could change places
    // between two pages and be listed twice or missed.
    sql += "ORDER BY createdAt DESC, hash DESC\n"
           "LIMIT ?2 OFFSET ?3";
  }
  params.push_back(bound(paging.limit));
  params.push_back(bound(paging.skip));
  return list_reply("discussion.list", query_doc_rows(db, sql, params), true);
}

MethodReply discussion_get(const Db& db, const Value& args) {
  const Bytes* hash = nullptr;
  if (auto bad = check_first_bytes(args, &hash)) return *bad;
  return single_discussion("discussion.get",
                           query_doc_rows(db, "SELECT hash, content FROM discussion WHERE hash = ? LIMIT 1", {*hash}));
}

// The parent's hash sits in the JSON content as hex under __buf, so it is encoded here, while
// discussion_get binds its bytes as they are.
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
  // There is no 404 in this method: whatever rows come back form the array, even none. The error
  // text goes out without the method's name in front.
  auto rows = read_temporal_rows(db, "discussion_members", *hash);
  if (!rows) return MethodReply::error(500, rows.error());
  return MethodReply::ack(ds::array_value(std::move(rows.value())));
}

MethodReply comment_tree(const Db& db, const Value& args) {
  if (!args.is_array()) return MethodReply::error(400, kArgsMustBeArray);
  // A missing first argument counts as null and asks for the top level.
  Value reply_to = args.array.empty() ? ds::null_value() : args.array[0];
  if (!reply_to.is_null() && !reply_to.is_bytes()) return MethodReply::error(500, "first arg must be bytes or null");
  CommentOptions o = comment_options(args);
  // Ties of createdAt go by hash, so every node lists a thread the same way.
  const char* dir = o.ascending ? "ASC" : "DESC";
  // dir is one of two literals, so no client text enters the statement here. Both keys share the
  // direction, which makes the ascending list the exact reverse of the descending one.
  std::string order = std::string("ORDER BY createdAt ") + dir + ", hash " + dir;
  std::string sql;
  std::vector<SqlValue> params;
  // json_extract gives NULL for a missing key and for a JSON null, so both count as unset. A
  // top-level comment must lack a parent as well as a replyTo; the query for replies tests replyTo
  // alone.
  if (reply_to.is_null()) {
    sql = "SELECT hash, content FROM comment\n"
          "WHERE json_extract(content, '$.replyTo') IS NULL\n"
          "AND json_extract(content, '$.parent') IS NULL\n" +
          order + "\nLIMIT ?1 OFFSET ?2";
  } else {
    sql = "SELECT hash, content FROM comment\n"
          "WHERE json_extract(content, '$.replyTo.__buf') = ?1\n" +
          order + "\nLIMIT ?2 OFFSET ?3";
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
  // The cap lies below the default of 100, so a search without options returns at most 50 rows,
  // while a request for 10 still gets 10. The sortOrder that comment_options reads has no effect
  // on this method, whose order is fixed.
  uint64_t limit = std::min<uint64_t>(o.paging.limit, 50);
  // ESCAPE makes the backslash the sign that turns a following % or _ into a plain character, so
  // it must agree with how like_contains_pattern builds its text.
  return list_reply("comment.search",
                    query_doc_rows(db,
                                   "SELECT hash, content FROM comment\n"
                                   "WHERE json_extract(content, '$.comment') LIKE ?1 ESCAPE '\\'\n"
                                   "ORDER BY createdAt DESC, hash DESC\n"
                                   "LIMIT ?2 OFFSET ?3",
                                   {like_contains_pattern(args.array[0].text), bound(limit), bound(o.paging.skip)}));
}

MethodReply channel_list(const Db& db, const Value& args) {
  // No argument is required: args goes straight to parse_paging, and this method raises no 400.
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
  if (const Value* opts = option_map(args, 0)) {
    for (const auto& [key, value] : opts->map) {
      // The first channelId holding bytes wins. One of another type is passed over, and the list
      // is then not filtered by channel.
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
  return list_reply("videoPost.list", query_doc_rows(db,
                                                     "SELECT hash, content FROM videoPost\n"
                                                     "WHERE json_extract(content, '$.channelId.__buf') = ?1\n"
                                                     "ORDER BY createdAt DESC, hash DESC\n"
                                                     "LIMIT ?2 OFFSET ?3",
                                                     {*channel, bound(p.limit), bound(p.skip)}));
}

MethodReply member_list(const Db& db, const std::string& method, MemberTable table, const Value& args) {
  const Bytes* uid = nullptr;
  if (auto bad = check_first_bytes(args, &uid)) return *bad;
  // Values other than Album and Playlist fall through to presentation, so a new enumerator needs
  // its own arm here. The method argument merely names the caller in error texts.
  const char* name = table == MemberTable::Album ? "album" : table == MemberTable::Playlist ? "playlist" : "presentation";
  // The uid has to stay first, as member_exists refers to ?1; limit_clause then adds ?2 and ?3.
  std::vector<SqlValue> params = {hex_encode(*uid)};
  std::string sql = std::string("SELECT hash, content FROM ") + name + "\n" + member_exists(name) +
                    "ORDER BY createdAt DESC, hash DESC";
  sql += limit_clause(params, paging_at(args, 1));
  return list_reply(method, query_doc_rows(db, sql, params));
}

MethodReply profile_get(const Db& db, const Value& args) {
  const Bytes* uid = nullptr;
  if (auto bad = check_first_bytes(args, &uid)) return *bad;
  auto rows = query_doc_rows(db,
                             "SELECT hash, content FROM profile\n"
                             "WHERE json_extract(content, '$.uid.__buf') = ?\n"
                             "LIMIT 1",
                             {hex_encode(*uid)});
  if (!rows) return MethodReply::error(500, "profile.get: " + rows.error());
  // A user without a profile is a normal answer, so it is acknowledged with null and not reported
  // as an error.
  if (rows->empty()) return MethodReply::ack(ds::null_value());
  auto content = ds::json_text_to_value(rows->front().content);
  if (!content) return MethodReply::error(500, "decode: " + content.error().text);
  return MethodReply::ack(row_to_document_map(rows->front().hash, content.value()));
}

MethodReply profile_list(const Db& db, const Value& args) {
  std::vector<SqlValue> params;
  // Options are the first argument here, as there is no uid. With nothing bound before, the clause
  // becomes LIMIT ?1 OFFSET ?2, and args that aren't an array simply give the default page.
  std::string sql = "SELECT hash, content FROM profile" + limit_clause(params, paging_at(args, 0));
  return list_reply("profile.list", query_doc_rows(db, sql, params));
}

MethodReply subscription_list(const Db& db, const Value& args) {
  const Bytes* uid = nullptr;
  if (auto bad = check_first_bytes(args, &uid)) return *bad;
  std::vector<SqlValue> params = {hex_encode(*uid)};
  std::string sql =
      "SELECT hash, content FROM subscription\n"
      "WHERE json_extract(content, '$.uid.__buf') = ?1\n"
      "ORDER BY createdAt DESC, hash DESC";
  sql += limit_clause(params, paging_at(args, 1));
  // The channels are joined after the page is cut, so the number of extra queries is bounded by
  // the page size.
  return with_channels(db, list_reply("subscription.list", query_doc_rows(db, sql, params)));
}

namespace {

// Runs a statement under the lock and returns its raw rows.
platform::Result<std::vector<SqlRow>, std::string> raw_rows(const Db& db, const std::string& sql,
                                                            const std::vector<SqlValue>& params) {
  // conn lives until the function returns, and by then the rows are copied into the result, so
  // callers read them after the lock is gone.
  auto conn = db->lock();
  if (!conn) return platform::fail(conn.error().message);
  return run_query(conn.value()->get(), sql, params);
}

// Column keeps the bytes of a blob in its text member, so they are copied over without any
// conversion.
Bytes blob_of(const Column& c) { return Bytes(c.text.begin(), c.text.end()); }

// (hash, content, luid) rows as document maps with `luid` appended.
MethodReply with_luid(const std::string& method, platform::Result<std::vector<SqlRow>, std::string> rows) {
  if (!rows) return MethodReply::error(500, method + ": " + rows.error());
  ds::Array out;
  for (const SqlRow& row : rows.value()) {
    if (row.size() < 3) continue;
    // The first two columns take the usual document path one row at a time, so a luid stays paired
    // with its own document even when the collector yields nothing for a row.
    auto docs = read_doc_rows({SqlRow{row[0], row[1]}});
    if (!docs) return MethodReply::error(500, method + ": " + docs.error());
    Value one = collect_document_rows(docs.value());
    if (one.array.empty()) continue;
    Value entry = std::move(one.array.front());
    // A luid that isn't a blob, NULL included, leaves the key out of the entry.
    if (row[2].kind == Column::Kind::Blob) entry.map.push_back({ds::text_value("luid"), ds::bytes_value(blob_of(row[2]))});
    out.push_back(std::move(entry));
  }
  return MethodReply::ack(ds::array_value(std::move(out)));
}

}  // namespace

MethodReply subscription_check(const Db& db, const Value& args) {
  auto ids = parse_two_byte_args(args);
  if (!ids) return MethodReply::error(400, ids.error());
  // Both ids are compared with JSON fields and so are bound in hex, the first as the user and the
  // second as the channel. Swapping them would still run but would match other rows.
  auto rows = raw_rows(db,
                       "SELECT hash FROM subscription\n"
                       "WHERE json_extract(content, '$.uid.__buf') = ?1\n"
                       "AND json_extract(content, '$.channelHash.__buf') = ?2\n"
                       "LIMIT 1",
                       {hex_encode(ids->first), hex_encode(ids->second)});
  if (!rows) return MethodReply::error(500, "subscription.check: " + rows.error());
  // Without a subscription the map has no hash key, so a client must look at subscribed first.
  if (rows->empty()) return MethodReply::ack(ds::map_value({{ds::text_value("subscribed"), ds::bool_value(false)}}));
  const Column& hash = rows->front()[0];
  if (hash.kind != Column::Kind::Blob) return MethodReply::error(500, "subscription.check: column 0: expected BLOB");
  return MethodReply::ack(ds::map_value({{ds::text_value("subscribed"), ds::bool_value(true)},
                                         {ds::text_value("hash"), ds::bytes_value(blob_of(hash))}}));
}

MethodReply read_cursor_list(const Db& db, const Value& args) {
  const Bytes* uid = nullptr;
  if (auto bad = check_first_bytes(args, &uid)) return *bad;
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
  // COALESCE turns a missing lastReadTime into the integer 0, so the INTEGER test below fails for
  // values of another kind, such as text or a fraction.
  auto rows = raw_rows(db,
                       "SELECT hash, COALESCE(json_extract(content, '$.lastReadTime'), 0)\n"
                       "FROM readCursor\n"
                       "WHERE json_extract(content, '$.uid.__buf') = ?1\n"
                       "AND json_extract(content, '$.discussionHash.__buf') = ?2\n"
                       "LIMIT 1",
                       {hex_encode(ids->first), hex_encode(ids->second)});
  if (!rows) return MethodReply::error(500, "readCursor.get: " + rows.error());
  // No cursor gives a lastReadTime of 0 and no hash. A stored cursor at 0 carries its hash, so a
  // client can tell the two apart.
  if (rows->empty()) return MethodReply::ack(ds::map_value({{ds::text_value("lastReadTime"), ds::int_value(0)}}));
  const SqlRow& row = rows->front();
  if (row[0].kind != Column::Kind::Blob) return MethodReply::error(500, "readCursor.get: column 0: expected BLOB");
  if (row[1].kind != Column::Kind::Integer) return MethodReply::error(500, "readCursor.get: column 1: expected INTEGER");
  return MethodReply::ack(ds::map_value({{ds::text_value("hash"), ds::bytes_value(blob_of(row[0]))},
                                         {ds::text_value("lastReadTime"), ds::int_value(row[1].integer)}}));
}

MethodReply invite_list(const Db& db, const Value& args) {
  std::vector<SqlValue> params;
  std::string sql =
      "SELECT hash, content, luid FROM invite\n"
      "ORDER BY createdAt DESC, hash DESC";
  sql += limit_clause(params, paging_at(args, 0));
  // The third column is why this uses raw_rows: with_luid needs luid beside hash and content, in
  // exactly the order of the SELECT.
  return with_luid("invite.list", raw_rows(db, sql, params));
}

MethodReply schema_documents(const Db& db, const Value& args) {
  if (!args.is_array()) return MethodReply::error(400, kArgsMustBeArray);
  if (args.array.empty() || !args.array[0].is_text()) return MethodReply::error(400, "expected [type: string]");
  int64_t limit = 50;
  if (const Value* opts = option_map(args, 1)) {
    for (const auto& [key, value] : opts->map) {
      if (!key.is_text("limit") || !value.is_integer()) continue;
      bool fits = value.integer >= std::numeric_limits<int64_t>::min() &&
                  value.integer <= std::numeric_limits<int64_t>::max();
      // An integer too large for 64 bits falls back to 50, whereas one that fits but exceeds
      // kMaxListRows is cut to that maximum below. A limit of 0 stays 0 and gives an empty list.
      limit = fits ? static_cast<int64_t>(value.integer) : 50;
      break;
    }
  }
  // A negative limit (none at all, to SQLite) is the most one reply carries.
  if (limit < 0 || limit > int64_t(kMaxListRows)) limit = int64_t(kMaxListRows);
  // A table name can't be a bound parameter, so it is sanitized before it is joined into the
  // statement. If the result is empty, FROM would have no table, so the request ends here.
  std::string table = ds::sanitize_sql_ident(args.array[0].text);
  if (table.empty()) return MethodReply::error(500, "schema.documents: empty table name");
  return list_reply("schema.documents",
                    query_doc_rows(db, "SELECT hash, content FROM " + table + " LIMIT ?1", {limit}));
}

MethodReply schema_temporal(const Db& db, const Value& args) {
  if (!args.is_array()) return MethodReply::error(400, kArgsMustBeArray);
  if (args.array.empty() || !args.array[0].is_text()) {
    return MethodReply::error(400, "expected [table: string, docHash: bytes]");
  }
  // Checked after the table, so [] is told about both arguments and ["t"] about the missing second
  // one.
  if (args.array.size() < 2 || !args.array[1].is_bytes()) {
    return MethodReply::error(400, "expected docHash: bytes at arg 1");
  }
  auto rows = read_temporal_rows(db, args.array[0].text, args.array[1].bytes);
  if (!rows) return MethodReply::error(500, rows.error());
  return MethodReply::ack(ds::array_value(std::move(rows.value())));
}

MethodReply video_progress_get(const Db& db, const Value& args) {
  if (!args.is_array()) return MethodReply::error(400, kArgsMustBeArray);
  if (args.array.empty() || !args.array[0].is_text()) return MethodReply::error(400, "expected [hashHex: string]");
  // The hash is bound as text, because video_progress keys its rows by the hex form and not by a
  // blob.
  auto rows = raw_rows(db, "SELECT progress FROM video_progress WHERE hash = ?1 LIMIT 1", {args.array[0].text});
  if (!rows) return MethodReply::error(500, "video.progress.get: " + rows.error());
  // A video without a record counts as not started: 0.0, not an error. Stored integers are widened
  // below, so a successful reply is a float in each case.
  if (rows->empty()) return MethodReply::ack(ds::float_value(0.0));
  const Column& c = rows->front()[0];
  if (c.kind == Column::Kind::Real) return MethodReply::ack(ds::float_value(c.real));
  if (c.kind == Column::Kind::Integer) return MethodReply::ack(ds::float_value(static_cast<double>(c.integer)));
  return MethodReply::error(500, "video.progress.get: column 0: expected REAL");
}

MethodReply video_progress_set(const Db& db, const Value& args) {
  if (!args.is_array()) return MethodReply::error(400, kArgsMustBeArray);
  if (args.array.empty() || !args.array[0].is_text()) {
    return MethodReply::error(400, "expected [hashHex: string, progress: number, opts?]");
  }
  // A missing progress and one that isn't a number lead to the same 400.
  std::optional<double> progress = args.array.size() > 1 ? number_of(args.array[1]) : std::nullopt;
  if (!progress) return MethodReply::error(400, "progress must be a number");
  SqlValue duration = std::monostate{};
  if (const Value* opts = option_map(args, 2)) {
    for (const auto& [key, value] : opts->map) {
      if (!key.is_text("duration")) continue;
      // A duration that isn't a number is skipped, and the search goes on to a later duration key.
      // If none fits, the empty value set above is bound.
      if (auto d = number_of(value)) {
        duration = *d;
        break;
      }
    }
  }
  int64_t updated_at = now_millis();
  // ON CONFLICT(hash) needs a unique key on hash and keeps one row per video. A repeated call
  // overwrites progress, duration and time together, so leaving duration out replaces an earlier
  // one with the empty value.
  auto rows = raw_rows(db,
                       "INSERT INTO video_progress (hash, progress, duration, updatedAt)\n"
                       "VALUES (?1, ?2, ?3, ?4)\n"
                       "ON CONFLICT(hash) DO UPDATE SET progress = ?2, duration = ?3, updatedAt = ?4",
                       {args.array[0].text, *progress, duration, updated_at});
  if (!rows) return MethodReply::error(500, "video.progress.set: " + rows.error());
  return MethodReply::ack(ds::null_value());
}

namespace {

// Reads the row limit from the first argument, with 20 when there is no numeric one. Numbers
// beyond 64 bits are clamped to the nearest end, and NaN becomes 0, which gives an empty list. The
// result may be negative; the caller handles that.
int64_t list_limit(const Value& args) {
  const Value* opts = option_map(args, 0);
  if (!opts) return 20;
  for (const auto& [key, value] : opts->map) {
    if (!key.is_text("limit")) continue;
    if (value.is_integer()) {
      if (value.integer > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
      if (value.integer < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
      return static_cast<int64_t>(value.integer);
    }
    if (value.is_float()) {
      double d = value.number;
      if (std::isnan(d)) return 0;
      // As a double this literal rounds to 2^63, one more than int64_t can hold, so the test must
      // be >= to keep that value from the cast, which would be undefined. Fractions are cut toward
      // zero: 20.7 gives 20.
      if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
      if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
      return static_cast<int64_t>(d);
    }
  }
  return 20;
}

// Empty means the wrong storage class. Zero is a present value, so callers test the optional and
// not the number in it.
std::optional<double> real_of(const Column& c) {
  if (c.kind == Column::Kind::Real) return c.real;
  if (c.kind == Column::Kind::Integer) return static_cast<double>(c.integer);
  return std::nullopt;
}

void put(ds::Map& m, const char* key, Value v) { m.push_back({ds::text_value(key), std::move(v)}); }

}  // namespace

// Lists videos with progress, latest update first, and looks up where each file was posted: first
// among the video posts, then among the files of comments. A file found in neither is still
// listed, but without name, type or parent.
MethodReply video_progress_list(const Db& db, const Value& args) {
  int64_t limit = list_limit(args);
  // SQLite reads a negative LIMIT as no limit, so such values become the largest page instead.
  if (limit < 0 || limit > int64_t(kMaxListRows)) limit = int64_t(kMaxListRows);
  const std::string fail_prefix = "video.progress.list: ";
  ds::Array out;
  {
    // The lock is held over the outer query and the lookups for its rows. Those use run_query on
    // this connection, since raw_rows would take the lock again. raw is borrowed from conn and
    // must not be used after the block.
    auto conn = db->lock();
    if (!conn) return MethodReply::error(500, fail_prefix + conn.error().message);
    sqlite3* raw = conn.value()->get();
    auto rows = run_query(raw,
                          "SELECT hash, progress, duration, updatedAt FROM video_progress\n"
                          "WHERE progress > 0 ORDER BY updatedAt DESC LIMIT ?1",
                          {limit});
    if (!rows) return MethodReply::error(500, fail_prefix + rows.error());
    for (const auto& row : rows.value()) {
      std::optional<double> progress = real_of(row[1]);
      // The optional is tested for presence, so a duration of 0.0 passes. NULL passes too, and the
      // key is then left out of the record.
      bool duration_ok = row[2].kind == Column::Kind::Null || real_of(row[2]);
      bool updated_ok = row[3].kind == Column::Kind::Null || row[3].kind == Column::Kind::Integer;
      // One row of an unexpected kind fails the whole list instead of being skipped.
      if (row[0].kind != Column::Kind::Text || !progress || !duration_ok || !updated_ok) {
        return MethodReply::error(500, fail_prefix + "column of unexpected storage class");
      }
      const std::string& key = row[0].text;
      ds::Map record;
      put(record, "hash", ds::text_value(key));
      put(record, "progress", ds::float_value(*progress));
      if (auto d = real_of(row[2])) put(record, "duration", ds::float_value(*d));
      if (row[3].kind == Column::Kind::Integer) put(record, "updatedAt", ds::int_value(row[3].integer));

      // key is already hex text, the same form the JSON keeps under __buf, so it is bound without
      // encoding.
      auto post = run_query(raw,
                            "SELECT hash, json_extract(content, '$.title') FROM videoPost\n"
                            "WHERE json_extract(content, '$.videoFile.hash.__buf') = ?1 LIMIT 1",
                            {key});
      if (!post) return MethodReply::error(500, fail_prefix + post.error());
      if (!post->empty()) {
        const SqlRow& p = post->front();
        if (p[0].kind != Column::Kind::Blob) return MethodReply::error(500, fail_prefix + "column 0: expected BLOB");
        if (p[1].kind == Column::Kind::Text) put(record, "name", ds::text_value(p[1].text));
        put(record, "type", ds::text_value("video"));
        put(record, "parentHash", ds::text_value(hex_encode(blob_of(p[0]))));
        put(record, "parentType", ds::text_value("videoPost"));
        out.push_back(ds::map_value(std::move(record)));
        // A video post ends the search, so a file that is also attached to a comment is reported
        // under its post.
        continue;
      }
      // json_each unrolls a comment's files into rows. EXISTS finds a comment that holds the file,
      // and the two subselects take name and type from the matching element, so the one bound key
      // serves ?1 in all three places.
      auto comment = run_query(raw,
                               "SELECT c.hash,\n"
                               "  (SELECT json_extract(f.value, '$.name') FROM json_each(json_extract(c.content, "
                               "'$.files')) f\n"
                               "   WHERE json_extract(f.value, '$.hash.__buf') = ?1 LIMIT 1),\n"
                               "  (SELECT json_extract(f.value, '$.type') FROM json_each(json_extract(c.content, "
                               "'$.files')) f\n"
                               "   WHERE json_extract(f.value, '$.hash.__buf') = ?1 LIMIT 1)\n"
                               "FROM comment c\n"
                               "WHERE EXISTS (SELECT 1 FROM json_each(json_extract(c.content, '$.files')) f\n"
                               "  WHERE json_extract(f.value, '$.hash.__buf') = ?1)\n"
                               "LIMIT 1",
                               {key});
      if (!comment) return MethodReply::error(500, fail_prefix + comment.error());
      if (!comment->empty()) {
        const SqlRow& c = comment->front();
        if (c[0].kind != Column::Kind::Blob) return MethodReply::error(500, fail_prefix + "column 0: expected BLOB");
        if (c[1].kind == Column::Kind::Text) put(record, "name", ds::text_value(c[1].text));
        // rfind from position 0 tests the start alone: "audio/mpeg" gives audio, while
        // "video/mp4", another type or a missing one gives video.
        bool audio = c[2].kind == Column::Kind::Text && c[2].text.rfind("audio/", 0) == 0;
        put(record, "type", ds::text_value(audio ? "audio" : "video"));
        put(record, "parentHash", ds::text_value(hex_encode(blob_of(c[0]))));
        put(record, "parentType", ds::text_value("comment"));
      }
      // Reached by files of comments and by files without any parent found; video posts were added
      // before the continue above.
      out.push_back(ds::map_value(std::move(record)));
    }
  }
  return MethodReply::ack(ds::array_value(std::move(out)));
}

}  // namespace tessra::data
