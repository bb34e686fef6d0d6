// Creating a document: the one road by which a new document enters ds.db,
// whether made here (the document endpoint) or received (a peer's genesis).
//
// The caller checks what its road requires (schema, write rules, signatures)
// and assembles the genesis; the store refuses a state its stored form cannot
// hold exactly, renders the document, then commits the row and the log entry
// in one ds.db transaction. A refused genesis or a failing renderer writes
// nothing to ds.db (a received genesis is then taken again on its next
// delivery), and a crash leaves either both the row and its log entry or
// neither.
#pragma once

#include <optional>
#include <vector>

#include "document-store/errors.h"
#include "document-store/hash.h"
#include "document-store/store.h"
#include "document-store/value.h"
#include "platform/result.h"

namespace ds {

struct Genesis {
  Document doc;      // the row's state; it must carry `_type`
  Hash32 hash{};     // the document's root: SHA-256 of `cbor`
  Bytes cbor;        // the record as logged
  std::optional<std::vector<SignatureEntry>> signatures;
  int64_t time = 0;         // the document's time, for its log entry and render
  int64_t received_at = 0;  // this node's clock
  Bytes luid;               // the row's local owner
};

// InvalidShape "state cannot be stored: {}" (see check_storable),
// MissingField "_type" and RenderHandler write nothing to ds.db.
platform::Result<void, StoreError> create_document(DocumentStore& store, Genesis genesis);

}  // namespace ds
