// Edit envelopes: the record of one local change (an edit, a deletion or a
// restore), whose content hash is the change's identity everywhere in the
// store: its log key, the document's new prev_edit, a deletion's trash group.
//
// The envelope is logged as the canonical CBOR of its hashable view, so its
// hash is the SHA-256 of the logged bytes. The signer signs the hash together
// with a short signing payload naming the intent, the root and the time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "document-store/errors.h"
#include "document-store/hash.h"
#include "document-store/persistence.h"
#include "document-store/store.h"
#include "document-store/value.h"
#include "platform/result.h"

namespace ds {

// The envelope of an edit (new_state present) or a deletion (absent): root,
// prev, uid, time, the old document's text _type, the update, then `share` and
// `write` as the change alters them (a deletion carries the old `share` only).
Document change_envelope(const Hash32& root, const Hash32& prev, const Bytes& uid, int64_t time,
                         const Document& old_doc, const Document* new_state, const Value& update);

// The envelope of a restore: prev is the trash group, update {"$restore": true}.
Document restore_envelope(const Hash32& root, const Hash32& group, const Bytes& uid, int64_t time,
                          const std::optional<std::string>& doc_type);

// Canonical bytes of {intent: "create", type, time} (a genesis) or
// {intent: "edit", root, time} (every later change).
platform::Result<Bytes, CodecError> signing_payload(std::string_view type_name, int64_t time);
platform::Result<Bytes, CodecError> signing_payload(const Hash32& root, int64_t time);

// Hashes the envelope, takes its logged bytes and, when the store has a
// signer, its signature (a missing claim becomes the payload). Nothing is
// written; the caller appends the entry. `received_at` is the local clock.
platform::Result<LogEntry, StoreError> record_change(DocumentStore& store, const Document& envelope,
                                                     const Bytes& author, int64_t received_at);

}  // namespace ds
