// Injection of records received from peers into the document store.
//
// Each record is hashed once here (its bytes must hash to its hash), decoded
// once (ds::decode_received) and handed, with its decoding, to the store's
// one road (ds::receive_decoded), which makes every check: what is held,
// bans, signatures by the author and every other signer, schemas, the edit
// road. Sync only orders a reply's records, batches its geneses
// (ds::ReceivedBatch: one ds.db transaction, one render at the reply's end)
// and checks their signatures side by side ahead of the writing. Without a
// verifier nothing is accepted. The receive time of everything stored is
// this node's clock.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "document-store/received.h"
#include "document-store/store.h"
#include "document-store/types.h"
#include "quor-sdk/sync/sync_record.h"

namespace quor {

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

// An edit a reply brought that this node did not hold: its root and the
// prev it names.
struct EditLink {
  ds::Hash32 root{};
  ds::Hash32 prev{};
};

// The roots of `edits` whose prev this node does not hold (after injecting
// them): holes in what earlier pulls brought, which no later cursor would
// fill, to fetch from their start. Each root once, in order.
std::vector<ds::Hash32> gap_roots(ds::DocumentStore& store, const std::vector<EditLink>& edits);

// One record through the store's road, the hash checked first. A store
// failure is written as "[sync] inject failed: {}" and counts as failed.
InjectResult inject_record(ds::DocumentStore& store, const SyncRecord& record, const ds::Bytes& uid,
                           ds::ReceivedBatch* batch = nullptr);

// The first windows of a reply looked at (what is held, the records decoded)
// and their geneses' signature checks under way, ahead of inject_reply:
// taken as soon as the reply arrives, while the reply before it is still
// being written. A genesis without a parent whose signatures verified is
// also checked against its schema and turned into its writes for `uid`
// there.
// `records` must stay where it is until inject_reply has taken it.
struct ReplyAhead;
std::shared_ptr<ReplyAhead> look_ahead(ds::DocumentStore& store, const std::vector<SyncRecord>& records,
                                       const ds::Bytes& uid);

// inject_record for the records of one reply, in order, one result each in
// its place, in windows of a few hundred: per window what this node holds
// already is read in one go and the rest decoded, and the signatures of its
// geneses are checked (and a genesis without a parent prepared, as in
// look_ahead) in tasks side by side while the windows before are applied.
// The reply's accepted geneses are created together at its end, in one
// ds.db transaction and one render (a failure there is written out and
// counted in `batch`); with batch.render_later the render is left running
// (ReceivedBatch::flush_render_later). Edits keep their place: each goes the edit road after
// the geneses before it are created, and so does a child after its parent.
// With `ahead` (look_ahead of these same records) its windows are the ones
// looked at then. With `edits`, every edit not held before is listed there.
std::vector<InjectResult> inject_reply(ds::DocumentStore& store, const std::vector<SyncRecord>& records,
                                       const ds::Bytes& uid, ds::ReceivedBatch& batch, ReplyAhead* ahead = nullptr,
                                       std::vector<EditLink>* edits = nullptr);

}  // namespace quor
