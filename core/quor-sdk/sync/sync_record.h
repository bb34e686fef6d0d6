// SyncRecord lists as the sync methods carry them.
//
// A reply is a definite-length array of record maps with text keys in the
// fixed order "hash", "data", "time", "receivedAt"?, "signed"?; each
// signature map "uid", "signerId"?, "algo", "sign", "claim"?. Absent fields
// are left out, never written as null. The order is fixed, not sorted:
// nothing hashes or signs this form.
#pragma once

#include <string>
#include <vector>

#include "document-store/persistence.h"
#include "document-store/types.h"
#include "document-store/value.h"
#include "platform/result.h"

namespace quor {

using ds::SyncRecord;

// The CBOR value of the list, built directly (a reply encodes it once, on
// the way out).
ds::Value encode_sync_records(const std::vector<SyncRecord>& records);
// The same list as bytes.
ds::Bytes encode_sync_record_bytes(const std::vector<SyncRecord>& records);

// The list, or the first fault's text ("invalid type: {}, expected array",
// "Hash must be 32 bytes, got {}", "duplicate field `{}`", "missing field
// `{}`", or a value reader's text). No partial list.
platform::Result<std::vector<SyncRecord>, std::string> decode_sync_records(const ds::Value& value);

// The time a record counts for in cursors: receivedAt, else time.
uint64_t record_time(const SyncRecord& r);

// One page of a discover or pull reply as the asker reads it: the paged map
// {"records", "next", "more"}, or a plain list (a node that answers only the
// unpaged form: the whole list, `next` its latest record time and at least
// `since`, no more).
struct ReplyPage {
  std::vector<SyncRecord> records;
  uint64_t next = 0;
  bool more = false;
};
platform::Result<ReplyPage, std::string> decode_reply_page(const ds::Value& value, uint64_t since);

}  // namespace quor
