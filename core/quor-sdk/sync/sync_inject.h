// Injection of records received from peers into the document store.
//
// A record is accepted only when its bytes hash to its hash and it carries a
// signature by its author (the document's `uid` for a genesis, the
// envelope's `uid` for an edit) that the store's verifier confirms; every
// other signature it carries must verify too. Without a verifier nothing is
// accepted. Records of one root are applied one at a time (the store's
// per-root injection lock); different roots run side by side.
//
// A received genesis is created as the store creates every document: its row
// and log entry committed together, then rendered, and taken back when the
// render fails, so a later copy is taken again. Given a ReceivedBatch, a
// checked genesis waits in the batch and the reply's geneses are created
// together (one ds.db transaction, one render hand-over). The receive time of
// everything stored is this node's clock.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "document-store/create.h"
#include "document-store/store.h"
#include "document-store/types.h"
#include "platform/result.h"
#include "quor-sdk/sync/sync_record.h"
#include "quor-sdk/sync/sync_store_ops.h"

namespace quor {

// The checked geneses of one reply not yet created, and the count of what
// the reply has landed and lost so far.
struct ReceivedBatch {
  std::vector<ds::PreparedGenesis> geneses;
  std::unordered_set<ds::Hash32, ds::Hash32Hasher> pending;  // their hashes
  size_t landed = 0;  // records of the reply that changed the store
  size_t failed = 0;  // geneses that did not land (store or render failure)
  // Creates what waits (ds::create_documents). A store failure loses all of
  // it and is returned; renders that failed only count.
  platform::Result<void, ds::StoreError> flush(ds::DocumentStore& store);
  // True when the hash waits here already.
  bool holds(const ds::Hash32& hash) const;
};

// The lock key: the record's 32-byte "root", else its "prev", else the
// SHA-256 of its bytes (a genesis is the root of its later edits).
platform::Result<ds::Hash32, ds::StoreError> inject_lock_key(const ds::Bytes& data);

// Applies one record under its root's lock. Duplicate when its hash is
// logged already; Skipped with a cause for refusals ("root {} is banned on
// this node", "invalid signature", "genesis missing _type", "inbound genesis
// schema validation failed: {} error(s)", "child-doc validation failed: {}
// error(s)", or the edit road's own causes).
// With a batch, an accepted genesis waits in it (Applied: it lands or fails
// at the flush) and an edit flushes it first: the edit road reads what it
// builds on.
platform::Result<InjectOutcome, ds::StoreError> apply_inbound(ds::DocumentStore& store, const SyncStoreOps& ops,
                                                              const SyncRecord& record, const ds::Bytes& uid,
                                                              ReceivedBatch* batch = nullptr);

// What a pull learns from one inject.
enum class InjectResult {
  Applied,  // the store changed
  Held,     // this node already holds the record
  Refused,  // whatever would fail the same way again (bytes that do not decode or are
            // over the bounds, a bad signature, an update that cannot apply, a rule
            // refusal), and a record that failed kMaxFailures times in a row
  Failed,   // a passing cause (ds::is_passing: ds.db busy, no answer from the
            // verifier): a later pull takes it again
};

// The root to fetch from its start when `record` is an edit whose `prev`
// this node does not hold (after injecting it): a hole in what earlier pulls
// brought, which no later cursor would fill. Nothing for a genesis, for an
// edit that continues what is held, or for bytes that do not decode.
std::optional<ds::Hash32> gap_root(ds::DocumentStore& store, const SyncRecord& record);

// apply_inbound with the cheap checks first. A store failure is written as
// "[sync] inject failed: {}" and counts as failed.
InjectResult inject_record(ds::DocumentStore& store, const SyncStoreOps& ops, const SyncRecord& record,
                           const ds::Bytes& uid, ReceivedBatch* batch = nullptr);

// The first windows of a reply looked at (what is held, the banned roots)
// and their signature checks under way, ahead of inject_reply: taken as soon
// as the reply arrives, while the reply before it is still being written.
// A genesis without a parent whose signatures verified is also checked
// against its schema and turned into its writes for `uid` there.
// `records` must stay where it is until inject_reply has taken it.
struct ReplyAhead;
std::shared_ptr<ReplyAhead> look_ahead(ds::DocumentStore& store, const std::vector<SyncRecord>& records,
                                       const ds::Bytes& uid);

// inject_record for the records of one reply, in order, one result each in
// its place, in windows of a few hundred: per window what this node holds
// already is read in one go (the banned roots once per reply), and the
// signatures of its geneses are checked (and a genesis without a parent
// prepared, as in look_ahead) in tasks side by side while the windows before
// are applied. The reply's accepted geneses are created
// together at its end, in one ds.db transaction and one render (a failure
// there is written out and counted in `batch`). Edits keep their place: each
// goes the edit road after the geneses before it are created, and so does a
// child after its parent. With `ahead` (look_ahead of these same records)
// its windows are the ones looked at then, looked at again for what was
// written since.
std::vector<InjectResult> inject_reply(ds::DocumentStore& store, const SyncStoreOps& ops,
                                       const std::vector<SyncRecord>& records, const ds::Bytes& uid,
                                       ReceivedBatch& batch, ReplyAhead* ahead = nullptr);

}  // namespace quor
