// video.progress.get, .set and .list: playback positions in video_progress.
#include "tessra/backend/data/methods.h"

#include <sqlite3.h>

#include <cmath>
#include <limits>

#include "tessra/backend/data/method_args.h"

namespace tessra::data {

namespace {

// Takes floats and integers alike, so 90 and 90.0 both give 90.0. Anything else, the text "90"
// included, gives nullopt, and the caller decides whether that is an error.
std::optional<double> number_of(const Value& v) {
  if (v.is_float()) return v.number;
  if (v.is_integer()) return static_cast<double>(v.integer);
  return std::nullopt;
}

// Reads `limit` from the options map in the first argument. With no map, no such key or only
// non-numeric values the result is 20; bad options are not refused. The result may be negative or
// huge, and video_progress_list brings it into range.
int64_t list_limit(const Value& args) {
  const Value* opts = quor::arg_map(args, 0);
  if (!opts) return 20;
  for (const auto& [key, value] : opts->map) {
    if (!key.is_text("limit")) continue;
    if (value.is_integer()) {
      // Clamped before the cast, so a value outside int64_t ends at the nearest bound instead of
      // changing its sign.
      if (value.integer > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
      if (value.integer < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
      return static_cast<int64_t>(value.integer);
    }
    if (value.is_float()) {
      double d = value.number;
      // NaN has no integer value and the cast would be undefined. As 0 it gives an empty list.
      if (std::isnan(d)) return 0;
      // As a double this literal rounds up to 2^63, the first value that does not fit, hence >=
      // and not >. Values in between are cut towards zero: 2.9 becomes 2.
      if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
      if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
      return static_cast<int64_t>(d);
    }
  }
  return 20;
}

// SQLite stores a type per value, not per column, so a number may come back as Real or Integer.
// NULL, text and blobs give nullopt.
std::optional<double> real_of(const Column& c) {
  if (c.kind == Column::Kind::Real) return c.real;
  if (c.kind == Column::Kind::Integer) return static_cast<double>(c.integer);
  return std::nullopt;
}

void put(ds::Map& m, const char* key, Value v) { m.push_back({ds::text_value(key), std::move(v)}); }

}  // namespace

MethodReply video_progress_get(const Db& db, const Value& args) {
  if (!args.is_array()) return MethodReply::error(400, kArgsMustBeArray);
  if (args.array.empty() || !args.array[0].is_text()) return MethodReply::error(400, "expected [hashHex: string]");
  auto rows = raw_rows(db, "SELECT progress FROM video_progress WHERE hash = ?1 LIMIT 1", {args.array[0].text});
  if (!rows) return MethodReply::error(500, "video.progress.get: " + rows.error());
  // A hash with no row answers 0.0, so the caller cannot tell "never played" from "at the start".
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
  // The size test comes first because a call may carry only the hash. That case then gets the same
  // "must be a number" answer as a value of the wrong type.
  std::optional<double> progress = args.array.size() > 1 ? number_of(args.array[1]) : std::nullopt;
  if (!progress) return MethodReply::error(400, "progress must be a number");
  // Starts as the no-value state, which is what gets written when the caller sends no usable
  // duration.
  SqlValue duration = std::monostate{};
  if (const Value* opts = quor::arg_map(args, 2)) {
    for (const auto& [key, value] : opts->map) {
      if (!key.is_text("duration")) continue;
      if (auto d = number_of(value)) {
        duration = *d;
        // The first numeric `duration` wins. A non-numeric one is passed over, not refused.
        break;
      }
    }
  }
  int64_t updated_at = now_millis();
  // Insert and update share one statement, so there is no gap between looking for a row and
  // writing it. ON CONFLICT needs a unique index on hash. The update replaces all three values: a
  // call without a duration also clears one stored earlier.
  auto rows = raw_rows(db,
                       "INSERT INTO video_progress (hash, progress, duration, updatedAt)\n"
                       "VALUES (?1, ?2, ?3, ?4)\n"
                       "ON CONFLICT(hash) DO UPDATE SET progress = ?2, duration = ?3, updatedAt = ?4",
                       {args.array[0].text, *progress, duration, updated_at});
  if (!rows) return MethodReply::error(500, "video.progress.set: " + rows.error());
  return MethodReply::ack(ds::null_value());
}

MethodReply video_progress_list(const Db& db, const Value& args) {
  int64_t limit = list_limit(args);
  // SQLite reads a negative LIMIT as no limit, so -1 must be turned into kMaxListRows here. A
  // limit of 0 stays 0 and gives an empty list.
  if (limit < 0 || limit > int64_t(kMaxListRows)) limit = int64_t(kMaxListRows);
  const std::string fail_prefix = "video.progress.list: ";
  ds::Array out;
  {
    // The connection stays locked for the outer query and for the lookups of every row, which all
    // run on `raw`. That pointer must not be used after this block ends.
    auto conn = db->lock();
    if (!conn) return MethodReply::error(500, fail_prefix + conn.error().message);
    sqlite3* raw = conn.value()->get();
    // `progress > 0` drops entries at the start and those with NULL. Text and blobs sort above
    // every number in SQLite, so such a value can pass this test, and the storage class is checked
    // again below.
    auto rows = run_query(raw,
                          "SELECT hash, progress, duration, updatedAt FROM video_progress\n"
                          "WHERE progress > 0 ORDER BY updatedAt DESC LIMIT ?1",
                          {limit});
    if (!rows) return MethodReply::error(500, fail_prefix + rows.error());
    for (const auto& row : rows.value()) {
      std::optional<double> progress = real_of(row[1]);
      // NULL is allowed because video_progress_set writes it when no duration was given.
      bool duration_ok = row[2].kind == Column::Kind::Null || real_of(row[2]);
      bool updated_ok = row[3].kind == Column::Kind::Null || row[3].kind == Column::Kind::Integer;
      if (row[0].kind != Column::Kind::Text || !progress || !duration_ok || !updated_ok) {
        // One row of the wrong class fails the whole list; it is not skipped.
        return MethodReply::error(500, fail_prefix + "column of unexpected storage class");
      }
      const std::string& key = row[0].text;
      ds::Map record;
      put(record, "hash", ds::text_value(key));
      put(record, "progress", ds::float_value(*progress));
      // A NULL duration leaves the key out instead of sending null, and updatedAt is treated the
      // same way.
      if (auto d = real_of(row[2])) put(record, "duration", ds::float_value(*d));
      if (row[3].kind == Column::Kind::Integer) put(record, "updatedAt", ds::int_value(row[3].integer));

      // Looks for the post whose video file has this hash. `key` is compared as text with the hex
      // under `__buf`, so the two must be in the same letter case.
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
        // A post settles the entry, so a comment carrying the same file is not looked up.
        continue;
      }
      // ?1 is bound once and used three times: EXISTS picks a comment with the file attached, and
      // the two inner selects read the name and type of the matching attachment. A comment without
      // `files` yields no rows from json_each and so does not match.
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
        // rfind with position 0 is a prefix test: "audio/mpeg" gives "audio", while "video/webm",
        // other types and NULL give "video".
        bool audio = c[2].kind == Column::Kind::Text && c[2].text.rfind("audio/", 0) == 0;
        put(record, "type", ds::text_value(audio ? "audio" : "video"));
        put(record, "parentHash", ds::text_value(hex_encode(blob_of(c[0]))));
        put(record, "parentType", ds::text_value("comment"));
      }
      // An entry with neither post nor comment is still listed, with its hash, progress and times
      // but no `type` or parent keys.
      out.push_back(ds::map_value(std::move(record)));
    }
  }
  return MethodReply::ack(ds::array_value(std::move(out)));
}

}  // namespace tessra::data
