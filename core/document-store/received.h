// Records received from peers, new documents and edits alike (receive_record).
// An edit is verified as signed by its author, logged, and judged against the
// state replayed up to its (time, hash) place: the row is always what the
// replay gives, so peers holding the same edits show the same document
// whatever order they came in (the store's README: "One document for one set
// of edits"). A deletion trashes the subtree, a restore goes to
// apply_received_restore.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "document-store/create.h"
#include "document-store/errors.h"
#include "document-store/hash.h"
#include "document-store/persistence.h"
#include "document-store/store.h"
#include "document-store/value.h"
#include "platform/result.h"

namespace ds {

// What became of one document or edit received from a peer. Refusals are
// values; errors are only the passing causes of is_passing.
struct InboundOutcome {
  enum class Kind { Applied, AlreadyKnown, Rejected };
  Kind kind = Kind::Applied;
  std::string reason;  // Rejected

  static InboundOutcome applied() { return {Kind::Applied, {}}; }
  static InboundOutcome already_known() { return {Kind::AlreadyKnown, {}}; }
  static InboundOutcome rejected(std::string why) { return {Kind::Rejected, std::move(why)}; }
  bool operator==(const InboundOutcome&) const = default;
};

// True when one of the signatures is by `author` and the store's verifier
// accepts it for `hash` and `payload`. No verifier, an empty author or no
// such signature: false. A verifier that could not answer (and no other
// signature of the author verified) is an error: asked again later, the
// edit may pass.
platform::Result<bool, StoreError> author_signature_verified(DocumentStore& store, const Bytes& author,
                                                             const Hash32& hash, const Bytes& payload,
                                                             const std::vector<SignatureEntry>& signatures);

// The checks of received bytes before anything else: within the size bound,
// decodable, and readable one way only (check_storable of the decoded
// record: no repeated key, within the bounds). Applied with the decoding in
// `out`, else Rejected with its reason.
platform::Result<InboundOutcome, StoreError> check_received_bytes(const Bytes& bytes, Document* out);

// Applies one received edit given as the bytes that arrived. Its id is the
// SHA-256 of those bytes and its envelope their decoding, so what is checked,
// logged and applied is exactly what was signed.
//
// Refused outright (Rejected, nothing written), the same on every peer
// whatever it holds: check_received_bytes, no root, no time from 0 to
// kMaxRecordTime, no valid signature by its author (`uid`), a root this node
// does not hold. Anything else is logged: the edit takes its place in the
// root's (time, hash) order and is judged against the state replayed up to
// there (judge_edit); the row becomes the replay. An edit kept aside is
// Rejected with "kept aside: {why}" but logged, so that it is served to
// peers and judged again when an earlier edit arrives. Errors are passing
// causes only (is_passing).
//
// Takes the root's lock of the local edit road for the whole application
// (and, when it trashes, the lock of every trashed document): the caller
// must hold no root lock. The entry's received_at is this node's stamp at
// the commit. The log entry, the row and the trash changes commit in one
// transaction. An edit already in the log is AlreadyKnown and changes
// nothing.
platform::Result<InboundOutcome, StoreError> apply_received_edit(DocumentStore& store, Bytes bytes,
                                                                 std::vector<SignatureEntry> signatures,
                                                                 const Bytes& luid);

// Every signature of a received genesis verifies and one of them is by its
// author (the document's `uid`), for the payload of its type and time. No
// verifier, no signature or no author: false. A verifier that could not
// answer is an error.
platform::Result<bool, StoreError> genesis_signatures_verified(DocumentStore& store, const Document& doc,
                                                               const Hash32& hash,
                                                               const std::vector<SignatureEntry>& signatures);

// genesis_signatures_verified for several geneses, their checks handed to
// the verifier in one verify_many; one answer per genesis, in order.
struct GenesisSignatures {
  const Document* doc;
  Hash32 hash;
  const std::vector<SignatureEntry>* signatures;
};
std::vector<platform::Result<bool, StoreError>> genesis_signatures_verified(DocumentStore& store,
                                                                           const std::vector<GenesisSignatures>& all);

// The checks of a received genesis whose signatures verified, and its ds.db
// writes: Rejected "genesis missing _type", "inbound genesis schema
// validation failed: {} error(s)", "child-doc validation failed: {}
// error(s)" or "inbound genesis refused: {}" (prepare_genesis); else the
// prepared genesis (nothing is written yet). Its receive time is this
// node's clock.
struct ReceivedGenesis {
  InboundOutcome outcome;                 // Applied when `prepared` is set
  std::optional<PreparedGenesis> prepared;
};
platform::Result<ReceivedGenesis, StoreError> prepare_received_genesis(
    DocumentStore& store, const Document& doc, const Hash32& hash, const Bytes& bytes,
    const std::optional<std::vector<SignatureEntry>>& signatures, const Bytes& luid);

// One record received from a peer, a new document or an edit alike, hashed
// and decoded once (check_received_bytes). An edit goes the edit road
// (apply_received_edit). A genesis, under its root's lock: AlreadyKnown when
// logged; Rejected "root {} is banned on this node", "invalid signature"
// (genesis_signatures_verified) or a refusal of prepare_received_genesis;
// else created (create_document). Errors are passing causes only.
platform::Result<InboundOutcome, StoreError> receive_record(DocumentStore& store, const Bytes& bytes,
                                                            const std::optional<std::vector<SignatureEntry>>& signatures,
                                                            const Bytes& luid);

// What one logged edit does to the state just before its place in the
// replay: it applies (a new state or a deletion), it restores, or it is kept
// aside (its update does not parse or apply, the state it leaves cannot be
// stored or breaks a schema, or the write rules of the state before it
// refuse its author). Errors are passing causes only.
struct Judgment {
  enum class Kind { Apply, Delete, Restore, Aside };
  Kind kind = Kind::Aside;
  std::optional<Document> state;  // Apply
  std::string reason;             // Aside
};
platform::Result<Judgment, StoreError> judge_edit(DocumentStore& store, const Hash32& root, const Document& state,
                                                  const Document& envelope);

// The state a root's log gives, replayed from its genesis: the other entries
// in (time, hash) order, each judged (judge_edit) against the state before it.
struct Replay {
  Document state;
  bool deleted = false;
  Hash32 last_hash{};  // of the last entry applied
  int64_t last_time = 0;
  Hash32 deleted_by_entry{};  // deleted: the entry whose deletion stands, the trash group
  int64_t deleted_at = 0;
  std::vector<std::pair<Hash32, std::string>> aside;  // entries kept aside, with why
  const std::string* aside_reason(const Hash32& hash) const;
};
platform::Result<Replay, StoreError> replay_log(DocumentStore& store, const Hash32& root);
// The same with `pending` (an entry about to be committed with the state it
// gives) replayed as if logged.
platform::Result<Replay, StoreError> replay_log(DocumentStore& store, const Hash32& root, const LogEntry& pending);

}  // namespace ds
