#include "quor-sdk/sync/sync_inject.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>

#include "document-store/cbor.h"
#include "document-store/create.h"
#include "document-store/envelope.h"
#include "document-store/hash.h"
#include "document-store/json_form.h"
#include "document-store/permission_eval.h"
#include "document-store/received.h"
#include "document-store/render.h"
#include "platform/guarded.h"
#include "platform/runtime.h"
#include "quor-sdk/sync/sync_log.h"

namespace quor {

using platform::fail;

namespace {

using Outcome = platform::Result<ds::InboundOutcome, ds::StoreError>;

// How many times one record may fail for a passing cause before it counts
// as refused: a record that keeps failing must not hold a cursor back for
// good, nor have every later pull fetch it and what follows it again.
constexpr int kMaxFailures = 8;
// Records whose failures are counted, at most (then the count starts over).
constexpr size_t kMaxFailingRecords = 4096;

platform::Guarded<std::unordered_map<ds::Hash32, int, ds::Hash32Hasher>>& failure_counts() {
  static platform::Guarded<std::unordered_map<ds::Hash32, int, ds::Hash32Hasher>> counts("inject failure counts");
  return counts;
}

// True when the record has now failed kMaxFailures times.
bool failed_too_often(const ds::Hash32& hash) {
  auto counts = failure_counts().lock();
  if (!counts) return false;
  auto& map = **counts;
  if (map.size() >= kMaxFailingRecords && !map.count(hash)) map.clear();
  if (++map[hash] < kMaxFailures) return false;
  map.erase(hash);
  return true;
}

void forget_failures(const ds::Hash32& hash) {
  auto counts = failure_counts().lock();
  if (counts && !(**counts).empty()) (**counts).erase(hash);
}

// The pull's view of one outcome; refusals and failures are written out.
InjectResult result_of(const Outcome& r, const ds::Hash32& hash) {
  if (!r && ds::is_passing(r.error())) {
    std::fprintf(stderr, "[sync] inject failed: %s\n", r.error().display().c_str());
    if (!failed_too_often(hash)) return InjectResult::Failed;
    std::fprintf(stderr, "[sync] refused %s: failed %d times\n", ds::to_hex(hash).substr(0, 12).c_str(), kMaxFailures);
    return InjectResult::Refused;
  }
  forget_failures(hash);
  if (!r) {
    std::fprintf(stderr, "[sync] refused %s: %s\n", ds::to_hex(hash).substr(0, 12).c_str(),
                 r.error().display().c_str());
    return InjectResult::Refused;
  }
  switch (r.value().kind) {
    case ds::InboundOutcome::Kind::Applied: return InjectResult::Applied;
    case ds::InboundOutcome::Kind::AlreadyKnown: return InjectResult::Held;
    case ds::InboundOutcome::Kind::Rejected: break;
  }
  if (sync_log_enabled())
    std::fprintf(stderr, "[sync] refused %s: %s\n", ds::to_hex(hash).substr(0, 12).c_str(), r.value().reason.c_str());
  return InjectResult::Refused;
}

// The one hashing of a received record's bytes.
bool hash_matches(const SyncRecord& record) {
  if (ds::sha256_digest(record.data) == record.hash) return true;
  if (sync_log_enabled())
    std::fprintf(stderr, "[sync] refused %s: data does not match its hash\n",
                 ds::to_hex(record.hash).substr(0, 12).c_str());
  return false;
}

std::optional<EditLink> link_of(const ds::Document& decoded) {
  const std::optional<ds::Hash32> prev = decoded.prev();
  if (!prev) return std::nullopt;
  return EditLink{decoded.root().value_or(*prev), *prev};
}

}  // namespace

InjectResult inject_record(ds::DocumentStore& store, const SyncRecord& record, const ds::Bytes& uid,
                           ds::ReceivedBatch* batch) {
  if (!hash_matches(record)) return InjectResult::Refused;
  ds::ReceivedRecord received;
  Outcome outcome = ds::decode_received(record.data, record.hash, record.signatures, &received);
  if (outcome && outcome.value().kind == ds::InboundOutcome::Kind::Applied)
    outcome = ds::receive_decoded(store, received, uid, batch);
  return result_of(outcome, record.hash);
}

std::vector<ds::Hash32> gap_roots(ds::DocumentStore& store, const std::vector<EditLink>& edits) {
  std::vector<ds::Hash32> out;
  for (const EditLink& e : edits) {
    // A failing look-up is no proof of a hole: the next pull asks again.
    auto held = store.persistence->get_log_entry(e.prev);
    if (!held || held.value()) continue;
    if (std::find(out.begin(), out.end(), e.root) == out.end()) out.push_back(e.root);
  }
  return out;
}

namespace {

// Records of a reply looked at in one go at most: their look-ups and one
// verify_many of their geneses' signatures. Their creation waits for the
// reply's end (one transaction each way for the whole reply).
constexpr size_t kWindow = 256;

// Geneses per signature-checking task, at least.
constexpr size_t kChecksPerTask = 16;

// One record of a window on its way through inject_reply: decoded once,
// then handed to the store's road.
struct Pending {
  bool done = true;                                  // the outcome is known already
  Outcome outcome = ds::InboundOutcome::already_known();  // done
  ds::ReceivedRecord record;                         // not done
};

// The first look at a record: held already, or its bytes decoded.
Pending look_at(const SyncRecord& record, bool logged) {
  Pending p;
  if (logged) return p;
  p.outcome = ds::decode_received(record.data, record.hash, record.signatures, &p.record);
  p.done = !p.outcome || p.outcome.value().kind != ds::InboundOutcome::Kind::Applied;
  return p;
}

bool checked_ahead(const Pending& p) {
  return !p.done && !p.record.decoded.prev() && p.record.decoded.doc_type();
}

// The signature checks of one window's geneses, running: tasks side by side
// (the verifier is the slow step and every check stands alone), while the
// caller writes the window before.
struct Checks {
  std::vector<size_t> geneses;  // window indexes
  size_t per = 1;               // geneses per task
  std::vector<std::pair<size_t, std::future<void>>> running;  // first genesis, task
  // The tasks write into their window: it outlives them.
  ~Checks() {
    for (auto& [from, task] : running)
      if (task.valid()) task.wait();
  }
};

// A window of a reply: its records' first look and their checks.
struct Window {
  size_t first = 0;
  std::vector<bool> matches;
  std::vector<Pending> pending;
  std::unique_ptr<Checks> checks;
};

void start_checks(ds::DocumentStore& store, const ds::Bytes& uid, Window& w) {
  w.checks = std::make_unique<Checks>();
  Checks& c = *w.checks;
  for (size_t i = 0; i < w.pending.size(); i++)
    if (checked_ahead(w.pending[i])) c.geneses.push_back(i);
  if (c.geneses.empty()) return;
  const size_t wanted = store.verifier ? store.verifier->side_by_side() : 0;
  const size_t cores = wanted ? wanted : std::max(1u, std::thread::hardware_concurrency());
  const size_t tasks = std::min(cores, std::max<size_t>(1, c.geneses.size() / kChecksPerTask));
  c.per = (c.geneses.size() + tasks - 1) / tasks;
  // The window's vectors are not touched until finish_checks has joined.
  Pending* pending = w.pending.data();
  const size_t* geneses = c.geneses.data();
  for (size_t from = 0; from < c.geneses.size(); from += c.per) {
    const size_t to = std::min(c.geneses.size(), from + c.per);
    c.running.emplace_back(from, platform::spawn_blocking([&store, uid, pending, geneses, from, to] {
                             static const std::vector<ds::SignatureEntry> none;
                             std::vector<ds::GenesisSignatures> slice;
                             slice.reserve(to - from);
                             for (size_t k = from; k < to; k++) {
                               const ds::ReceivedRecord& r = pending[geneses[k]].record;
                               slice.push_back({&r.decoded, r.hash, *r.signatures ? &**r.signatures : &none});
                             }
                             auto verified = ds::genesis_signatures_verified(store, slice);
                             for (size_t k = from; k < to; k++) {
                               ds::ReceivedRecord& r = pending[geneses[k]].record;
                               const bool ok = verified[k - from] && verified[k - from].value();
                               r.verified = std::move(verified[k - from]);
                               // The writing thread then only writes: what a genesis
                               // without a parent is checked against does not change
                               // with the records before it.
                               if (ok && !r.decoded.parent())
                                 r.ready = ds::prepare_received_genesis(store, r.decoded, r.hash, *r.bytes,
                                                                        *r.signatures, uid);
                             }
                           }));
  }
}

void finish_checks(Window& w) {
  Checks& c = *w.checks;
  for (auto& [from, task] : c.running) {
    auto done = platform::block_on(std::move(task));
    if (done) continue;
    // A task that never ran leaves its geneses unchecked: they fail and are
    // asked for again.
    for (size_t k = from; k < std::min(c.geneses.size(), from + c.per); k++)
      w.pending[c.geneses[k]].record.verified = fail(ds::StoreError::signer("verify: " + done.error().message));
  }
  c.running.clear();
}

// The look-ups and first looks of the window at `first`, and its checks
// started. Without the look-ups (a store failure) every record is decoded:
// the store's road looks each one up itself.
Window open_window(ds::DocumentStore& store, const std::vector<SyncRecord>& records, const ds::Bytes& uid,
                   size_t first) {
  Window w;
  w.first = first;
  const size_t count = std::min(kWindow, records.size() - first);
  std::vector<ds::Hash32> hashes;
  hashes.reserve(count);
  for (size_t i = 0; i < count; i++) hashes.push_back(records[first + i].hash);
  auto logged = store.persistence->logged(hashes);
  w.pending.resize(count);
  w.matches.resize(count);
  for (size_t i = 0; i < count; i++) {
    const SyncRecord& r = records[first + i];
    w.matches[i] = hash_matches(r);
    if (w.matches[i]) w.pending[i] = look_at(r, logged && logged.value()[i]);
  }
  start_checks(store, uid, w);
  return w;
}

// What the window's records are taken against, read in two looks at the
// store just before they are taken: whether each genesis is logged, and
// each child's parent. Reading them record by record took the store's lock
// three times a comment, each a hand-over between the lanes that wait on it.
struct WindowReads {
  std::vector<size_t> geneses;  // window indexes, with logged
  std::vector<bool> logged;
  std::vector<ds::Hash32> parents;
  std::vector<ds::Persistence::ParentRead> read;
  std::unordered_map<ds::Hash32, size_t, ds::Hash32Hasher> parent_at;  // into read
  size_t writes = 0;  // the batch's writes when they were read
};

void read_window(ds::DocumentStore& store, const Window& w, const ds::ReceivedBatch& batch, WindowReads& out) {
  out.writes = batch.writes;
  std::vector<ds::Hash32> hashes;
  for (size_t i = 0; i < w.pending.size(); i++) {
    const Pending& p = w.pending[i];
    if (!w.matches[i] || p.done || p.record.decoded.prev()) continue;
    out.geneses.push_back(i);
    hashes.push_back(p.record.hash);
    if (auto parent = p.record.decoded.parent(); parent && !out.parent_at.count(*parent)) {
      out.parent_at.emplace(*parent, out.parents.size());
      out.parents.push_back(*parent);
    }
  }
  // A failed read leaves the records to read for themselves.
  if (auto logged = store.persistence->logged(hashes); logged) out.logged = std::move(logged.value());
  if (out.parents.empty()) return;
  if (auto read = store.persistence->parents_read(out.parents); read && read.value().size() == out.parents.size()) {
    out.read = std::move(read.value());
  } else {
    out.parent_at.clear();
  }
}

// Hands the window's reads to record i while nothing was written since.
void give_reads(const WindowReads& reads, const ds::ReceivedBatch& batch, size_t i, ds::ReceivedRecord& record) {
  if (batch.writes != reads.writes) return;
  auto at = std::lower_bound(reads.geneses.begin(), reads.geneses.end(), i);
  if (at == reads.geneses.end() || *at != i) return;
  const size_t k = size_t(at - reads.geneses.begin());
  if (k < reads.logged.size()) record.logged = reads.logged[k];
  if (auto parent = record.decoded.parent()) {
    auto found = reads.parent_at.find(*parent);
    if (found != reads.parent_at.end()) record.parent = &reads.read[found->second];
  }
}

}  // namespace

struct ReplyAhead {
  const std::vector<SyncRecord>* records = nullptr;
  ds::Bytes uid;  // the local identity the geneses are prepared for
  std::deque<Window> windows;  // opened, in order, their checks under way
  size_t opened = 0;           // records they cover, from the first
  bool taken = false;          // by inject_reply
};

namespace {

// Windows whose checks run ahead of the one being applied (and of a reply
// looked at ahead): enough to keep the verifier busy while a reply is
// written, few enough that what they decode stays small.
constexpr size_t kWindowsAhead = 3;

void open_windows(ds::DocumentStore& store, ReplyAhead& reply, size_t count) {
  const std::vector<SyncRecord>& records = *reply.records;
  while (reply.windows.size() < count && reply.opened < records.size()) {
    reply.windows.push_back(open_window(store, records, reply.uid, reply.opened));
    reply.opened += reply.windows.back().pending.size();
  }
}

std::shared_ptr<ReplyAhead> open_reply(ds::DocumentStore& store, const std::vector<SyncRecord>& records,
                                       const ds::Bytes& uid) {
  auto reply = std::make_shared<ReplyAhead>();
  reply->records = &records;
  reply->uid = uid;
  open_windows(store, *reply, kWindowsAhead);
  return reply;
}

}  // namespace

std::shared_ptr<ReplyAhead> look_ahead(ds::DocumentStore& store, const std::vector<SyncRecord>& records,
                                       const ds::Bytes& uid) {
  return open_reply(store, records, uid);
}

std::vector<InjectResult> inject_reply(ds::DocumentStore& store, const std::vector<SyncRecord>& records,
                                       const ds::Bytes& uid, ds::ReceivedBatch& batch, ReplyAhead* ahead,
                                       std::vector<EditLink>* edits) {
  std::vector<InjectResult> out;
  out.reserve(records.size());
  // A look-ahead of other records or for another identity, or one taken
  // already, is not used.
  std::shared_ptr<ReplyAhead> opened;
  if (!ahead || ahead->records != &records || ahead->uid != uid || ahead->taken) {
    opened = open_reply(store, records, uid);
    ahead = opened.get();
  }
  ahead->taken = true;

  while (!ahead->windows.empty()) {
    // The next windows are looked at and their checks started while this
    // one is applied.
    open_windows(store, *ahead, kWindowsAhead + 1);
    Window w = std::move(ahead->windows.front());
    ahead->windows.pop_front();
    finish_checks(w);
    WindowReads reads;
    read_window(store, w, batch, reads);
    for (size_t i = 0; i < w.pending.size(); i++) {
      const SyncRecord& r = records[w.first + i];
      Pending& p = w.pending[i];
      if (!w.matches[i]) {
        out.push_back(InjectResult::Refused);
        continue;
      }
      if (p.done) {
        out.push_back(result_of(p.outcome, r.hash));
        continue;
      }
      const std::optional<EditLink> link = link_of(p.record.decoded);
      give_reads(reads, batch, i, p.record);
      const InjectResult result = result_of(ds::receive_decoded(store, p.record, uid, &batch), r.hash);
      if (edits && link && result != InjectResult::Held) edits->push_back(*link);
      out.push_back(result);
    }
  }
  if (auto flushed = batch.render_later ? batch.flush_render_later(store) : batch.flush(store); !flushed)
    std::fprintf(stderr, "[sync] inject failed: %s\n", flushed.error().display().c_str());
  return out;
}

}  // namespace quor
