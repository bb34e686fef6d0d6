// Records received from peers, new documents and edits alike (receive_record).
// An edit is verified as signed by its author, logged, and judged against the
// state replayed up to its (time, hash) place: the row is always what the
// replay gives, so peers holding the same edits show the same document
// whatever order they came in (the store's README: "One document for one set
// of edits"). Deletions and restores are edits like the others.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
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
// INT64_MAX, no valid signature by its author (`uid`), a root this node holds
// neither as a row, in its trash nor as a genesis kept aside. Anything else is logged: the edit takes
// its place in the root's (time, hash) order and is judged against the state
// replayed up to there (judge_edit); the row or the trash row becomes the
// replay (settle). A deletion and a restore are judged the same way. An edit kept aside is
// Rejected with "kept aside: {why}" but logged, so that it is served to
// peers and judged again when an earlier edit arrives. Errors are passing
// causes only (is_passing).
//
// Takes the root's lock of the local edit road for the whole application
// (and the lock of every document settle places again): the caller
// must hold no root lock. The entry's received_at is this node's stamp at
// the commit. The log entry, the row and the trash changes commit in one
// transaction. An edit already in the log is AlreadyKnown and changes
// nothing.
platform::Result<InboundOutcome, StoreError> apply_received_edit(DocumentStore& store, const Bytes& bytes,
                                                                 const std::vector<SignatureEntry>& signatures,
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
// validation failed: {} error(s)", "child-doc validation failed: {}" (its
// parent is not held here) or "inbound genesis refused: {}"
// (prepare_genesis); else the prepared genesis (nothing is written yet),
// kept aside when its parent refuses it at its place (judge_child_genesis).
// Its receive time is this node's clock.
struct ReceivedGenesis {
  // With `prepared`: Applied, or Rejected "kept aside: {}" for a child its
  // parent refuses at its place (the writes log it and keep it aside).
  InboundOutcome outcome;
  std::optional<PreparedGenesis> prepared;
};
// `parent`, when given, is the child's parent as read for it just before
// (Persistence::parents_read); else it is read here.
platform::Result<ReceivedGenesis, StoreError> prepare_received_genesis(
    DocumentStore& store, const Document& doc, const Hash32& hash, const Bytes& bytes,
    const std::optional<std::vector<SignatureEntry>>& signatures, const Bytes& luid,
    const Persistence::ParentRead* parent = nullptr);

// One record received from a peer on its way into the store: the bytes as
// they arrived, their SHA-256 and their decoding, each made once (the
// caller hashes, decode_received decodes) and handed down the road. The
// bytes and the signatures stay with the caller until the road returns.
struct ReceivedRecord {
  Hash32 hash{};
  const Bytes* bytes = nullptr;
  const std::optional<std::vector<SignatureEntry>>* signatures = nullptr;  // null: none
  Document decoded;
  // Checks a caller made ahead, off the writing thread, for a genesis (sync
  // checks a page's signatures side by side): genesis_signatures_verified,
  // and for a genesis without a parent prepare_received_genesis, whose
  // answer does not depend on the records before it.
  std::optional<platform::Result<bool, StoreError>> verified;
  std::optional<platform::Result<ReceivedGenesis, StoreError>> ready;
  // Read for a window of records in one look just before the record is
  // taken, with nothing written in between (nothing: read here): whether it
  // is logged, and a child's parent.
  std::optional<bool> logged;
  const Persistence::ParentRead* parent = nullptr;
};

// check_received_bytes of `bytes`, whose SHA-256 is `hash`, into `out`
// (which then points at `bytes` and `signatures`).
platform::Result<InboundOutcome, StoreError> decode_received(
    const Bytes& bytes, const Hash32& hash, const std::optional<std::vector<SignatureEntry>>& signatures,
    ReceivedRecord* out);

// A render flush_render_later left running; waited for at the latest when
// dropped, since it works on the store it was given.
struct RenderInFlight {
  std::future<platform::Result<std::vector<Created>, StoreError>> task;
  RenderInFlight() = default;
  RenderInFlight(RenderInFlight&&) = default;
  RenderInFlight& operator=(RenderInFlight&&) = delete;
  ~RenderInFlight() {
    if (task.valid()) task.wait();
  }
};

// The received geneses of one reply waiting to be created together
// (create_documents: one ds.db transaction, one render), LevelDB's write
// batch for received records, with the count of what the reply landed.
struct ReceivedBatch {
  std::vector<PreparedGenesis> geneses;
  std::unordered_set<Hash32, Hash32Hasher> pending;  // their hashes
  std::optional<std::set<Hash32>> bans;               // read at the batch's first need
  size_t landed = 0;  // records of the reply that changed the store
  size_t failed = 0;  // geneses that did not land (store or render failure)
  // Flushes and edits made through the batch: what was read before one of
  // them may be stale.
  size_t writes = 0;
  // Set by a caller that renders one reply while it takes the next: the
  // flush at the reply's end (inject_reply) is then flush_render_later.
  bool render_later = false;
  RenderInFlight rendering;
  // Called on the render's own thread once a render left running ends,
  // however it ended.
  std::function<void()> on_rendered;
  // Creates what waits (after a render left running, which it waits for). A
  // store failure loses all of it and is returned; renders that failed only
  // count.
  platform::Result<void, StoreError> flush(DocumentStore& store);
  // As flush, but once committed the render runs on the blocking pool, its
  // roots locked until it ends; wait_rendered waits for it and counts.
  platform::Result<void, StoreError> flush_render_later(DocumentStore& store);
  platform::Result<void, StoreError> wait_rendered();
  // The first step of both: commits what waits; nothing when nothing does.
  platform::Result<std::optional<CommittedGeneses>, StoreError> commit_waiting(DocumentStore& store);
  // True when the hash waits here already.
  bool holds(const Hash32& hash) const;
};

// The one road of a received record, new document or edit alike. An edit:
// Rejected "root {} is banned on this node", else the edit road
// (apply_received_edit's checks, its refusals as "inbound edit refused: {}").
// A genesis: AlreadyKnown when logged (or waiting in `batch`); Rejected
// "root {} is banned on this node", "genesis missing _type", "invalid
// signature" (genesis_signatures_verified) or a refusal of
// prepare_received_genesis; else created, or with a batch left waiting in it
// (Applied: it lands or fails at the flush), or logged and kept aside
// (Rejected "kept aside: {}") when its parent refuses it at its place. With a batch, an edit flushes it
// first (the edit road reads what it builds on), and so does a child whose
// parent waits there. Takes the root's lock: the caller holds no root lock.
// Errors are passing causes only.
platform::Result<InboundOutcome, StoreError> receive_decoded(DocumentStore& store, ReceivedRecord& record,
                                                             const Bytes& luid, ReceivedBatch* batch = nullptr);

// decode_received and receive_decoded of bytes as they arrived, hashed here.
platform::Result<InboundOutcome, StoreError> receive_record(DocumentStore& store, const Bytes& bytes,
                                                            const std::optional<std::vector<SignatureEntry>>& signatures,
                                                            const Bytes& luid);

// What an edit meets at its place in the replay: the state replayed so far,
// whether the document stands deleted there (and by which deletion), and for
// a child its parent as the parent's own replay stands at the same place.
struct Place {
  const Document* state = nullptr;
  bool deleted = false;
  Hash32 deletion{};                       // deleted: the deletion that stands
  std::optional<Document> parent;          // with `hash`; none: the store's fetch_parent
  bool parent_deleted = false;
  std::optional<int64_t> prev_time;        // the time of the entry named as prev, when logged
};

// What one logged edit does at its place: it applies (a new state or a
// deletion), it restores, or it is kept aside. Kept aside: its update does
// not parse or apply; the state it leaves cannot be stored or breaks a
// schema; the write rules of the state before it refuse its author (a child's
// rules read the parent at the same place); the document or its parent
// stands deleted there (a restore: it does not, or the restore names another
// deletion than the one that stands); its time is past kMaxRecordTime and it
// does not continue, one millisecond later, the entry it names as prev.
// Errors are passing causes only.
struct Judgment {
  enum class Kind { Apply, Delete, Restore, Aside };
  Kind kind = Kind::Aside;
  std::optional<Document> state;  // Apply
  std::string reason;             // Aside
};
platform::Result<Judgment, StoreError> judge_edit(DocumentStore& store, const Hash32& root, const Place& place,
                                                  const Document& envelope, int64_t time);

// A child's genesis judged against its parent as the parent's replay stands
// at the genesis' (time, hash) place: none when it stands, else why it is
// kept aside. Refused outright (`outright`) when the parent is not held here.
struct GenesisRefusal {
  std::string reason;
  bool outright = false;
};
// `stored` is the parent as the caller read it (live, else trashed); null
// when it is in neither place. `last_edit`, when given, is the parent's
// last_log_time as the caller read it with `stored`.
platform::Result<std::optional<GenesisRefusal>, StoreError> judge_child_genesis(
    DocumentStore& store, const Document& doc, const Hash32& hash, int64_t time, const Document* stored,
    const std::optional<int64_t>* last_edit = nullptr);

struct Replay;
// Applies one judged entry to a replay: its new state, deletion or restore,
// the entry becoming the last one applied; an entry kept aside is only
// noted, with why.
void apply_judgment(Replay& r, Judgment judged, const Hash32& hash, int64_t time, const Bytes& author);

// The state a root's log gives, replayed from its genesis: the other entries
// in (time, hash) order, each judged (judge_edit) at its place. A child's
// genesis and entries are judged against its parent's replay up to each of
// them (judge_child_genesis for the genesis).
struct Replay {
  Document state;              // deleted: the state the deletion left in the trash
  bool deleted = false;
  bool refused = false;        // its genesis is kept aside (and so is every entry): no row
  Hash32 last_hash{};          // of the last entry applied
  int64_t last_time = 0;
  Hash32 deleted_by_entry{};   // deleted: the entry whose deletion stands, the trash group
  int64_t deleted_at = 0;
  Bytes deleted_by;
  std::vector<std::pair<Hash32, std::string>> aside;  // entries kept aside, with why
  // After each entry in replay order (the genesis first): its hash, whether
  // it applied, and the state and deletion it left. Kept only on request.
  struct Step {
    Hash32 hash{};
    bool applied = false;
    std::optional<Document> state;  // none while deleted
  };
  std::vector<Step> steps;
  const std::string* aside_reason(const Hash32& hash) const;
};
platform::Result<Replay, StoreError> replay_log(DocumentStore& store, const Hash32& root);
// The same with `pending` (an entry about to be committed, of this root or
// of one of its ancestors) replayed as if logged; `steps` fills Replay::steps.
platform::Result<Replay, StoreError> replay_log(DocumentStore& store, const Hash32& root, const LogEntry* pending,
                                                bool steps = false);

// Places a logged change: the root's row or trash row becomes its replay
// (with `pending`), and so does every document below it whose judgments the
// change can move (all of them when the root enters or leaves the trash;
// else those with an entry at or after `since`). A document in the trash
// stays there while its parent is: under its own deletion when its replay
// stands deleted, else under its parent's. The writes go into `batch` (with
// `pending` as its log entry) and the render items into `items`;
// `envelope` is pending's decoding when the caller has it (else it is
// decoded here). Roots it
// must touch that `held` does not hold come back in `missing` (nothing else
// is then valid): take them too and call again with a fresh batch.
struct Settled {
  std::set<Hash32> missing;
  std::optional<std::string> aside;  // why `pending` was kept aside, when it was
};
platform::Result<Settled, StoreError> settle(DocumentStore& store, const RootLocks& held, const Hash32& root,
                                                      const LogEntry* pending, int64_t since, const Bytes& luid,
                                                      ChangeBatch& batch, std::vector<RenderItem>& items,
                                                      const Document* envelope = nullptr);

// The roots settle(root) touches as far as they can be known before it runs:
// the root, its documents below it, and the rest of its trash group.
platform::Result<std::set<Hash32>, StoreError> settle_roots(DocumentStore& store, const Hash32& root);

// Under the locks of settle_roots (taken again while settle asks for more),
// the root and what lies below it placed again and committed; for a local
// change made ahead of kept-aside entries.
platform::Result<void, StoreError> settle_again(DocumentStore& store, const Hash32& root, int64_t since);

// Once per ds.db, at start-up with the types registered: every document
// whose row or trash row is not what its replay gives (stored by a version
// that judged otherwise) placed again (settle_again). Recorded as done in
// the store's meta when it finishes; later starts read that one row. How
// many documents it placed again.
platform::Result<size_t, StoreError> settle_stored_rows(DocumentStore& store);

}  // namespace ds
