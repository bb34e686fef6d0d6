/*
 * Checks the arguments of each write request, carries it out on the document store and answers
 * with a MethodReply. New documents are filled in here and handed to ctx.add_document, while
 * changes to existing ones go through edit_set, which builds a `$set` update for the store.
 * Signals go out after a write has succeeded, so listeners do not re-read too early. The reset at
 * the end works differently: it empties the store, the rendered tables and the files directory in
 * turn, and stops at the first failure.
 */
#include "tessra/backend/data/write_methods.h"

#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "document-store/edit.h"
#include "document-store/json_form.h"
#include "document-store/operators.h"
#include "document-store/write_rules.h"
#include "quor-app-base/local_endpoints.h"
#include "quor-sdk/value_readers.h"
#include "tessra/backend/data/rendered.h"

namespace tessra::data {

using ds::Bytes;
using ds::Value;

namespace {

Value key(const char* k) { return ds::text_value(k); }
Value hash_value(const ds::Hash32& h) { return ds::bytes_value(std::span<const uint8_t>(h.data(), h.size())); }

void notify(const WriteContext& ctx, const std::string& topic) {
  // `emit` may be empty, and the write then still succeeds without a signal.
  if (ctx.emit) ctx.emit(topic, {});
}

// The type's declared rules, the form every new document of it carries.
std::optional<Value> default_write_rules(const ds::DocumentStore& store, const std::string& type) {
  auto typeSchema = store.registry.get_schema(type);
  // An unregistered type has no rules to describe. Callers then add the document without a `write`
  // field.
  if (!typeSchema) return std::nullopt;
  return ds::describe_write_rules(*typeSchema);
}

// The document's hash when its stored `_type` is `type`.
platform::Result<ds::Hash32, MethodReply> stored_of_type(const WriteContext& ctx, const ds::Hash32& hash,
                                                         const std::string& type, const std::string& method) {
  // A store failure is a 500, but a missing document and one of another type give the same 404.
  // The hash of a videoPost passed to channel.update is therefore answered with "channel not
  // found".
  auto row = ctx.store->persistence->get_document(hash);
  if (!row) return platform::fail(MethodReply::error(500, method + ": " + ds::StoreError(row.error()).display()));
  if (!row.value() || row.value()->doc.doc_type_string() != type)
    return platform::fail(MethodReply::error(404, type + " not found"));
  return hash;
}

// Sets `fields` on the one document with this hash, acting as `uid`. The filter does not look at
// the type, so callers make sure of it beforehand. Errors come back as plain text, to which the
// caller adds its method name.
platform::Result<ds::Hash32, std::string> edit_set(const WriteContext& ctx, const ds::Hash32& hash, Value fields,
                                                   const Bytes& uid) {
  // The caller's map goes under a fixed `$set`, so its keys are read as field names and not as
  // update operators.
  auto plan = ds::parse_update(ds::map_value({{key("$set"), std::move(fields)}}));
  if (!plan) return platform::fail("update: " + plan.error().text);
  auto out = ds::edit_document(*ctx.store, ds::eq_hash({}, hash), plan.value(), uid);
  if (!out) return platform::fail(out.error().display());
  return out->hash;
}

}  // namespace

MethodReply video_post_add(const WriteContext& ctx, const Value& args) {
  if (!args.is_array()) return MethodReply::error(400, "args must be array");
  if (args.array.size() < 2 || !args.array[0].is_bytes() || !args.array[1].is_map())
    return MethodReply::error(400, "expected [uid: bytes, content: map, options?]");
  const Bytes& uid = args.array[0].bytes;
  ds::Document doc = ds::Document::from_value(args.array[1]).value();
  // Done after the content is loaded, so the author is the uid of the first argument even when the
  // content names another.
  doc.set_uid(uid);

  std::optional<ds::Hash32> channel;
  if (const Value* c = doc.get("channelId")) {
    // The size must be checked before get_hash reads the field as a 32-byte hash.
    if (!c->is_bytes() || c->bytes.size() != 32) return MethodReply::error(400, "channelId must be a 32-byte hash");
    channel = doc.get_hash("channelId");
    // The parent follows channelId and replaces one given in the content. Without a channelId, the
    // content's own parent stays.
    doc.set("parent", *c);
  }

  if (args.array.size() > 2 && args.array[2].is_map()) {
    if (const Value* share = ds::map_get(args.array[2].map, "share")) {
      // Works on a copy, because `args` is const and `ref` may be rewritten below.
      Value s = *share;
      if (s.is_map()) {
        if (Value* ref = ds::map_get(s.map, "ref"); ref && ref->is_bytes()) {
          // A ref in bytes must equal channelId, so with no channel it is refused. A ref of
          // another kind, such as the text "parent", passes through unchanged.
          if (!channel || ref->bytes != Bytes(channel->begin(), channel->end()))
            return MethodReply::error(400, "share.ref must name the post's channel");
          *ref = ds::text_value("parent");
        }
      }
      // A share in the options replaces one in the content.
      doc.set("share", std::move(s));
    }
  }
  // The defaults fill a gap only: rules sent with the content are kept.
  if (!doc.get("write"))
    if (auto rules = default_write_rules(*ctx.store, "videoPost")) doc.set("write", std::move(*rules));

  if (!ctx.add_document) return MethodReply::error(500, "videoPost.add: no document store");
  auto hash = ctx.add_document("videoPost", doc.value(), uid);
  if (!hash) return MethodReply::error(500, "videoPost.add: " + hash.error());
  notify(ctx, "peer.notify");
  return MethodReply::ack(hash_value(hash.value()));
}

MethodReply channel_update(const WriteContext& ctx, const Value& args) {
  if (!args.is_array()) return MethodReply::error(400, "args must be array");
  if (args.array.size() < 3 || !args.array[0].is_bytes() || !args.array[2].is_map())
    return MethodReply::error(400, "expected [uid: bytes, channel: bytes|hex, fields: map]");
  auto hash = quor::value_as_hash(args.array[1]);
  if (!hash) return MethodReply::error(400, hash.error());
  const Value& fields = args.array[2];
  if (fields.map.empty()) return MethodReply::error(400, "fields must not be empty");
  // `$` marks operators and `_` marks fields such as `_type`, so neither may start a name: "title"
  // passes, "_type" and "$set" get a 400. One bad name refuses the whole edit.
  for (const auto& e : fields.map)
    if (!e.key.is_text() || e.key.text.empty() || e.key.text[0] == '$' || e.key.text[0] == '_')
      return MethodReply::error(400, "field names must be plain text");
  // Must come before the edit, since edit_set would change a document of any type with this hash.
  if (auto found = stored_of_type(ctx, hash.value(), "channel", "channel.update"); !found) return found.error();
  auto edited = edit_set(ctx, hash.value(), fields, args.array[0].bytes);
  if (!edited) return MethodReply::error(500, "channel.update: " + edited.error());
  notify(ctx, "peer.notify");
  return MethodReply::ack(hash_value(edited.value()));
}

MethodReply read_cursor_mark(const WriteContext& ctx, const Value& args) {
  if (!args.is_array()) return MethodReply::error(400, "args must be array");
  // The size test stands first so that the indexing after it cannot run past a short array.
  const bool shaped = args.array.size() >= 3 && args.array[0].is_bytes() && args.array[1].is_bytes() &&
                      args.array[1].bytes.size() == 32 && (args.array[2].is_integer() || args.array[2].is_float());
  if (!shaped) return MethodReply::error(400, "expected [uid: bytes, discussionHash: bytes, time: integer]");
  const Bytes& uid = args.array[0].bytes;
  const Value& discussion = args.array[1];
  // A fractional time is cut, so 1500.9 is recorded as 1500.
  const int64_t time = args.array[2].is_integer() ? int64_t(args.array[2].integer) : int64_t(args.array[2].number);

  // Held from the query to the end of the call. Without it, two first marks could both find no
  // cursor and each create one.
  std::lock_guard<std::mutex> one_at_a_time(*ctx.cursor_marks);
  ds::Filter filter = ds::eq(ds::eq(ds::eq({}, "_type", ds::text_value("readCursor")), "uid", ds::bytes_value(uid)),
                             "discussionHash", discussion);
  auto found = ctx.store->persistence->query_documents(filter);
  if (!found) return MethodReply::error(500, "readCursor.mark: " + ds::StoreError(found.error()).display());

  if (!found->empty()) {
    const auto& [hash, row] = found->front();
    // A cursor without lastReadTime counts as 0, so any positive time moves it.
    int64_t recorded = 0;
    if (const Value* t = row.doc.get("lastReadTime")) recorded = t->is_integer() ? int64_t(t->integer) : int64_t(t->number);
    // Only a later time is written. With 2000 recorded, a mark of 1500 makes no edit, sends no
    // signal and answers 2000; a mark of 2500 is stored and answered.
    if (time > recorded) {
      auto edited = edit_set(ctx, hash, ds::map_value({{key("lastReadTime"), ds::int_value(time)}}), uid);
      if (!edited) return MethodReply::error(500, "readCursor.mark: " + edited.error());
      notify(ctx, "peer.notify");
      recorded = time;
    }
    return MethodReply::ack(ds::map_value({{key("hash"), hash_value(hash)}, {key("lastReadTime"), ds::int_value(recorded)}}));
  }

  // First mark of this discussion. The map is built by hand, so the uid goes in as an ordinary
  // field; the query above finds the cursor again by it and by discussionHash.
  ds::Map content{{key("uid"), ds::bytes_value(uid)},
                  {key("discussionHash"), discussion},
                  {key("lastReadTime"), ds::int_value(time)},
                  {key("share"), ds::map_value({{key("self"), ds::bool_value(true)}})}};
  if (auto rules = default_write_rules(*ctx.store, "readCursor")) content.push_back({key("write"), std::move(*rules)});
  if (!ctx.add_document) return MethodReply::error(500, "readCursor.mark: no document store");
  auto hash = ctx.add_document("readCursor", ds::map_value(std::move(content)), uid);
  if (!hash) return MethodReply::error(500, "readCursor.mark: " + hash.error());
  notify(ctx, "peer.notify");
  return MethodReply::ack(ds::map_value({{key("hash"), hash_value(hash.value())}, {key("lastReadTime"), ds::int_value(time)}}));
}

namespace {

// Empties every table of rendered.db; the table names come from the database
// itself and pass the program-name check before they reach a statement.
platform::Result<void, std::string> clear_rendered(const ds::RenderedDbHandle& db) {
  auto conn = db->lock();
  if (!conn) return platform::fail(conn.error().message);
  sqlite3* handle = conn.value()->get();
  auto tables = run_query(handle, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'", {});
  if (!tables) return platform::fail(tables.error());
  for (const auto& row : tables.value()) {
    if (row.empty() || row[0].kind != Column::Kind::Text) continue;
    const std::string& name = row[0].text;
    // A table name cannot be bound as a parameter and has to be written into the statement. A name
    // that sanitizing would alter is skipped without an error.
    if (name.empty() || ds::sanitize_sql_ident(name) != name) continue;
    // Deletes rows and keeps the tables, so the schema survives. No transaction is opened here:
    // after a failure, the tables already handled stay empty.
    if (auto r = run_query(handle, "DELETE FROM \"" + name + "\"", {}); !r) return platform::fail(r.error());
  }
  return {};
}

// Removes what lies inside `dir` (not `dir` itself); a link is removed as a
// link. Returns the number of stored files that went (metadata and cache not
// counted).
platform::Result<uint64_t, std::string> clear_directory(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // symlink_status looks at the entry itself. A missing directory counts as zero files, while a
  // link in its place fails the next test even if it points to a directory.
  if (!fs::exists(fs::symlink_status(dir, ec))) return uint64_t(0);
  if (!fs::is_directory(fs::symlink_status(dir, ec))) return platform::fail("not a directory: " + dir.string());
  uint64_t files = 0;
  // The paths are collected first, because removing entries during the walk leaves it unspecified
  // what the iterator still returns.
  std::vector<fs::path> entries;
  for (const auto& entry : fs::directory_iterator(dir, ec)) entries.push_back(entry.path());
  // If the directory cannot be opened, the loop runs zero times and only `ec` tells this apart
  // from an empty one.
  if (ec) return platform::fail(dir.string() + ": " + ec.message());
  for (const auto& path : entries) {
    // Counts regular files directly inside `dir`. Two files beside a folder holding ten give 2,
    // although the folder goes as well.
    if (fs::is_regular_file(fs::symlink_status(path, ec))) files++;
    fs::remove_all(path, ec);
    if (ec) return platform::fail(path.string() + ": " + ec.message());
  }
  return files;
}

}  // namespace

MethodReply system_nuke(const WriteContext& ctx, const Value& args) {
  // The confirmation is tested before anything is touched, so a wrong word leaves all data in
  // place.
  if (!args.is_array() || args.array.empty() || !args.array[0].is_text(kNukeConfirmation))
    return MethodReply::error(400, "system.nuke: confirmation required");
  // The steps are not one transaction. If a later one fails, the documents are already gone, and a
  // repeated call goes through all the steps again.
  auto documents = appbase::purge_all_documents(*ctx.store);
  if (!documents) return MethodReply::error(500, "system.nuke: " + documents.error().display());
  if (auto r = clear_rendered(ctx.rendered); !r) return MethodReply::error(500, "system.nuke: " + r.error());
  uint64_t files = 0;
  if (!ctx.files_dir.empty()) {
    auto removed = clear_directory(ctx.files_dir);
    if (!removed) return MethodReply::error(500, "system.nuke: " + removed.error());
    files = removed.value();
    std::error_code ec;
    // clear_directory has just removed the cache folder along with the rest, so it is made again
    // here, together with files_dir itself if that was missing.
    std::filesystem::create_directories(std::filesystem::path(ctx.files_dir) / "cache", ec);
  }
  if (ctx.clear_sync_state) ctx.clear_sync_state();
  notify(ctx, "document.changed");
  return MethodReply::ack(ds::map_value({{key("documents"), ds::int_value(ds::Int(documents.value()))},
                                         {key("files"), ds::int_value(ds::Int(files))}}));
}

}  // namespace tessra::data
