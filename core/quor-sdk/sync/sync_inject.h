// Injection of records received from peers into the document store.
//
// A record is accepted only when its bytes hash to its hash and it carries a
// signature by its author (the document's `uid` for a genesis, the
// envelope's `uid` for an edit) that the store's verifier confirms; every
// other signature it carries must verify too. Without a verifier nothing is
// accepted. Records of one root are applied one at a time (the store's
// per-root injection lock); different roots run side by side.
//
// A received genesis is stored, rendered and only then logged: the log row
// is the mark that the genesis is complete, so a failure half-way leaves a
// record that a later copy completes, never one that is refused for ever.
// The receive time of everything stored is this node's clock.
#pragma once

#include <optional>
#include <string>

#include "document-store/store.h"
#include "document-store/types.h"
#include "platform/result.h"
#include "quor-sdk/sync/sync_options.h"
#include "quor-sdk/sync/sync_record.h"

namespace quor {

// The lock key: the record's 32-byte "root", else its "prev", else the
// SHA-256 of its bytes (a genesis is the root of its later edits).
platform::Result<ds::Hash32, ds::StoreError> inject_lock_key(const ds::Bytes& data);

// Applies one record under its root's lock. Duplicate when its hash is
// logged already; Skipped with a cause for refusals ("root {} is banned on
// this node", "invalid signature", "genesis missing _type", "inbound genesis
// schema validation failed: {} error(s)", "child-doc validation failed: {}
// error(s)", or the edit road's own causes).
platform::Result<InjectOutcome, ds::StoreError> apply_inbound(ds::DocumentStore& store, const SyncStoreOps& ops,
                                                              const SyncRecord& record, const ds::Bytes& uid);

// What a pull learns from one inject.
enum class InjectResult {
  Applied,  // the store changed
  Held,     // this node already holds the record
  Refused,  // bad bytes, bad signature or rule refusal: asking again changes nothing
  Failed,   // a store failure or no answer from the verifier: a later pull takes it again
};

// The root to fetch from its start when `record` is an edit whose `prev`
// this node does not hold (after injecting it): a hole in what earlier pulls
// brought, which no later cursor would fill. Nothing for a genesis, for an
// edit that continues what is held, or for bytes that do not decode.
std::optional<ds::Hash32> gap_root(ds::DocumentStore& store, const SyncRecord& record);

// apply_inbound with the cheap checks first. A store failure is written as
// "[sync] inject failed: {}" and counts as failed.
InjectResult inject_record(ds::DocumentStore& store, const SyncStoreOps& ops, const SyncRecord& record,
                           const ds::Bytes& uid);

}  // namespace quor
