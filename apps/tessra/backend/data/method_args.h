// What the read methods (methods.h) share: the checks of their arguments
// (over quor-sdk's argument readers, value_readers.h), paging, bounded
// statements, and the reply of a list of documents.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "document-store/value.h"
#include "platform/result.h"
#include "quor-sdk/value_readers.h"
#include "tessra/backend/data/methods.h"
#include "tessra/backend/data/rendered.h"

namespace tessra::data {

inline constexpr const char* kArgsMustBeArray = "args must be array";

// The member test shared by the member lists, on the table's member index
// (ensure_rendered_tables): walked in createdAt order, a page stops after
// its rows.
std::string member_exists(const std::string& table);

// The first argument as bytes, or the 400 reply.
std::optional<MethodReply> check_first_bytes(const Value& args, const Bytes** out);

// Paging from the options map at `index`; unbounded lists default to the
// most one reply carries.
Paging paging_at(const Value& args, size_t index, uint64_t default_limit = kMaxListRows);

// Where a keyset page starts: after the row with this createdAt and hash
// (the last row of the page before), for lists ordered createdAt DESC,
// hash DESC. Read from the option `after`: {"createdAt": int, "hash": bytes}.
struct ListCursor {
  int64_t created_at = 0;
  Bytes hash;
};
// The cursor of the options map `opts` (none without `after`), or the 400
// reply for an `after` of another shape.
std::optional<MethodReply> parse_after(const Value* opts, std::optional<ListCursor>& out);

// " LIMIT ?n OFFSET ?n+1" for the next two parameters.
std::string limit_clause(std::vector<SqlValue>& params, const Paging& p);

// A list reply from (hash, content) rows.
MethodReply list_reply(const std::string& method, platform::Result<std::vector<DocRow>, std::string> rows,
                       bool discussions = false);

// A paging bound as a statement parameter.
inline int64_t bound(uint64_t v) { return static_cast<int64_t>(v); }

// Runs a statement under the lock and returns its raw rows.
platform::Result<std::vector<SqlRow>, std::string> raw_rows(const Db& db, const std::string& sql,
                                                            const std::vector<SqlValue>& params);

inline Bytes blob_of(const Column& c) { return Bytes(c.text.begin(), c.text.end()); }

}  // namespace tessra::data
