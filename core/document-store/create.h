// Creating a document: the one road by which a new document enters ds.db,
// whether made here (add_document) or received (a peer's genesis,
// receive_record in received.h).
//
// Each road checks what it requires (schema, write rules, signatures) and
// assembles the genesis; the store refuses a state its stored form cannot
// hold exactly, commits the row and the log entry in one ds.db transaction,
// then renders the document. The renderer runs only once the document reads
// back from ds.db, since it is what tells the interface to read it; when it
// fails, the row and the log entry are taken back in one transaction (a
// received genesis is then taken again on its next delivery). A refused
// genesis writes nothing, and a crash leaves either both the row and its log
// entry or neither.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "document-store/errors.h"
#include "document-store/hash.h"
#include "document-store/persistence.h"
#include "document-store/render.h"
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
// MissingField "_type" and RenderHandler leave nothing in ds.db.
platform::Result<void, StoreError> create_document(DocumentStore& store, Genesis genesis);

// A new document made on this node under the local identity `uid`: stamps
// `uid` (when absent), `_type` and `time` (when absent); checks `parent`
// (a 32-byte hash or absent), the type's schema and, for a child, the
// parent's rules for its creation; signs it with the store's signer; then
// create_document. Gives the document's hash, its root.
platform::Result<Hash32, StoreError> add_document(DocumentStore& store, const Bytes& uid, const std::string& type,
                                                  Document doc);

// A genesis that passed create_document's checks, turned into its ds.db
// writes and its render items; nothing is written yet.
struct PreparedGenesis {
  Hash32 root{};
  ChangeBatch writes;
  std::vector<RenderItem> items;
};

// The checks and conversions of create_document, with its errors.
platform::Result<PreparedGenesis, StoreError> prepare_genesis(DocumentStore& store, Genesis genesis);

// The rest of create_document: commit, render, take back on a failed render.
platform::Result<void, StoreError> create_prepared(DocumentStore& store, PreparedGenesis prepared);

// What create_documents did with one genesis.
enum class Created {
  Stored,        // committed and rendered
  AlreadyThere,  // logged before this commit: nothing written or rendered
  Failed,        // its render failed; taken back
};

// create_document for the geneses of one received reply, in order. Holds
// their roots' locks throughout (the caller holds no root lock), commits
// every row and log entry in one ds.db transaction, then hands the render
// lists to the renderer together; a genesis whose render fails is taken back
// alone. A ds.db failure stores none of them; so does a failure to take a
// genesis back, reported with its render error.
platform::Result<std::vector<Created>, StoreError> create_documents(DocumentStore& store,
                                                                    std::vector<PreparedGenesis> geneses);

// create_documents in its two steps, for a caller that renders one reply
// while it commits the next. Their roots stay locked from the commit until
// render_committed is done, on whichever thread it runs.
struct CommittedGeneses {
  RootLocks held;
  std::vector<Created> out;                   // what the commit did; the render may turn Stored into Failed
  std::vector<Hash32> roots;                  // of each genesis
  std::vector<size_t> rendered_at;            // index into out of each list
  std::vector<std::vector<RenderItem>> lists;  // to render
};
platform::Result<CommittedGeneses, StoreError> commit_documents(DocumentStore& store,
                                                                std::vector<PreparedGenesis> geneses);
platform::Result<std::vector<Created>, StoreError> render_committed(DocumentStore& store, CommittedGeneses committed);

}  // namespace ds
