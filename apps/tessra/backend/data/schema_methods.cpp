// schema.documents and schema.temporal: rows of a table named by the caller.
#include "tessra/backend/data/methods.h"

#include <limits>

#include "tessra/backend/data/method_args.h"

namespace tessra::data {

// Lists rows of the named table in whatever order SQLite yields them, as the statement has no
// ORDER BY. Badly shaped arguments give 400, a name with nothing left after sanitising gives 500.
MethodReply schema_documents(const Db& db, const Value& args) {
  if (!args.is_array()) return MethodReply::error(400, kArgsMustBeArray);
  if (args.array.empty() || !args.array[0].is_text()) return MethodReply::error(400, "expected [type: string]");
  int64_t limit = 50;
  if (const Value* opts = quor::arg_map(args, 1)) {
    for (const auto& [key, value] : opts->map) {
      // A limit that is not an integer is passed over; the first integer one decides.
      if (!key.is_text("limit") || !value.is_integer()) continue;
      // The value's integer can lie outside int64_t, so the range is tested before the cast: 2^63
      // falls back to 50.
      bool fits = value.integer >= std::numeric_limits<int64_t>::min() &&
                  value.integer <= std::numeric_limits<int64_t>::max();
      limit = fits ? static_cast<int64_t>(value.integer) : 50;
      break;
    }
  }
  // A negative limit (none at all, to SQLite) is the most one reply carries.
  if (limit < 0 || limit > int64_t(kMaxListRows)) limit = int64_t(kMaxListRows);
  // SQLite cannot bind a table name as a parameter, so it is sanitised and joined into the text.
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
  if (args.array.size() < 2 || !args.array[1].is_bytes()) {
    return MethodReply::error(400, "expected docHash: bytes at arg 1");
  }
  auto rows = read_temporal_rows(db, args.array[0].text, args.array[1].bytes);
  // The error already carries its own "schema.temporal" or "decode temporal row" prefix, so none
  // is added.
  if (!rows) return MethodReply::error(500, rows.error());
  return MethodReply::ack(ds::array_value(std::move(rows.value())));
}

}  // namespace tessra::data
