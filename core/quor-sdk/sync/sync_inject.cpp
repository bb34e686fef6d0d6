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

using ReadyGenesis = platform::Result<ds::ReceivedGenesis, ds::StoreError>;

// The store's genesis road, with the reply's batch: a checked genesis waits
// in it, and a parent waiting there is created before its child is checked.
// `ready` is prepare_received_genesis of this genesis done already (never
// for a child: that one reads its parent as stored).
platform::Result<InjectOutcome, ds::StoreError> apply_genesis(ds::DocumentStore& store, const ds::Document& doc,
                                                              const ds::Hash32& hash, const SyncRecord& record,
                                                              const ds::Bytes& uid, ReceivedBatch* batch,
                                                              std::optional<ReadyGenesis> ready = std::nullopt) {
  // A child is checked against its parent as stored: a parent still waiting in
  // this batch is written first, or the child would be refused for good.
  if (batch && doc.parent() &&
      (batch->holds(*doc.parent()) || (doc.root() && batch->holds(*doc.root())))) {
    if (auto flushed = batch->flush(store); !flushed) return fail(flushed.error());
  }
  ReadyGenesis checked =
      ready ? std::move(*ready) : ds::prepare_received_genesis(store, doc, hash, record.data, record.signatures, uid);
  if (!checked) return fail(checked.error());
  if (!checked->prepared) return InjectOutcome::skipped(checked->outcome.reason);
  if (batch) {
    batch->pending.insert(hash);
    batch->geneses.push_back(std::move(*checked->prepared));
    return InjectOutcome::applied();
  }
  if (auto created = ds::create_prepared(store, std::move(*checked->prepared)); !created) {
    if (!ds::is_passing(created.error())) return InjectOutcome::skipped("inbound genesis refused: " + created.error().display());
    return fail(created.error());
  }
  return InjectOutcome::applied();
}

}  // namespace

platform::Result<void, ds::StoreError> ReceivedBatch::flush(ds::DocumentStore& store) {
  if (geneses.empty()) return {};
  std::vector<ds::PreparedGenesis> all;
  all.swap(geneses);
  pending.clear();
  const size_t count = all.size();
  auto created = ds::create_documents(store, std::move(all));
  if (!created) {
    failed += count;
    return fail(created.error());
  }
  for (ds::Created c : created.value()) {
    if (c == ds::Created::Stored) landed++;
    if (c == ds::Created::Failed) failed++;
  }
  return {};
}

bool ReceivedBatch::holds(const ds::Hash32& hash) const { return pending.count(hash) != 0; }

platform::Result<ds::Hash32, ds::StoreError> inject_lock_key(const ds::Bytes& data) {
  return ds::parse_received_edit(data);
}

namespace {

// apply_inbound for a record whose hash is known to be that of its bytes.
platform::Result<InjectOutcome, ds::StoreError> apply_hashed(ds::DocumentStore& store, const SyncStoreOps& ops,
                                                             const SyncRecord& record, const ds::Hash32& hash,
                                                             const ds::Bytes& uid, ReceivedBatch* batch) {
  ds::Document doc;
  auto checked = ds::check_received_bytes(record.data, &doc);
  if (!checked) return fail(checked.error());
  if (checked.value().kind != ds::InboundOutcome::Kind::Applied) return InjectOutcome::skipped(checked.value().reason);
  const std::optional<ds::Hash32> prev = doc.prev();
  const bool is_edit = prev.has_value();
  // The lock key of inject_lock_key, from the one decoding.
  const ds::Hash32 key = doc.root().value_or(prev.value_or(hash));
  static const std::vector<ds::SignatureEntry> none;
  const auto& sigs = record.signatures ? *record.signatures : none;
  if (is_edit && batch) {
    if (auto flushed = batch->flush(store); !flushed) return fail(flushed.error());
  }
  // A second copy in the same reply: the first one waits to be created.
  if (!is_edit && batch && batch->holds(hash)) return InjectOutcome::duplicate();

  // The edit road takes the root's lock itself (it is the same lock as
  // local edits) and checks the author's signature under it.
  std::optional<ds::RootLock> held;
  if (!is_edit) held.emplace(store.lock_root_for_injection(key));

  // Only a logged record is complete; a stored document without its log row
  // is a genesis that failed half-way and is taken again.
  auto logged = store.persistence->get_log_entry(hash);
  if (!logged) return fail(ds::StoreError(logged.error()));
  if (logged.value()) return InjectOutcome::duplicate();

  const ds::Hash32 root = doc.root().value_or(is_edit ? key : hash);
  auto banned = store.persistence->is_banned(root);
  if (!banned) return fail(ds::StoreError(banned.error()));
  if (banned.value()) return InjectOutcome::skipped("root " + ds::to_hex(root) + " is banned on this node");

  if (is_edit) {
    if (!ops.apply_edit) return InjectOutcome::skipped("received edits are not applied on this node");
    auto applied = ops.apply_edit(store, record.data, sigs, uid);
    if (batch && applied && applied.value().kind == InjectOutcome::Kind::Applied) batch->landed++;
    return applied;
  }

  if (!doc.doc_type()) return InjectOutcome::skipped("genesis missing _type");
  auto verified = ds::genesis_signatures_verified(store, doc, hash, sigs);
  if (!verified) return fail(verified.error());
  if (!verified.value()) return InjectOutcome::skipped("invalid signature");
  return apply_genesis(store, doc, hash, record, uid, batch);
}

}  // namespace

platform::Result<InjectOutcome, ds::StoreError> apply_inbound(ds::DocumentStore& store, const SyncStoreOps& ops,
                                                              const SyncRecord& record, const ds::Bytes& uid,
                                                              ReceivedBatch* batch) {
  return apply_hashed(store, ops, record, ds::sha256_digest(record.data), uid, batch);
}

std::optional<ds::Hash32> gap_root(ds::DocumentStore& store, const SyncRecord& record) {
  auto decoded = ds::decode_cbor(record.data);
  if (!decoded) return std::nullopt;
  const std::optional<ds::Hash32> prev = decoded.value().prev();
  if (!prev) return std::nullopt;
  // A failing look-up is no proof of a hole: the next pull asks again.
  auto held = store.persistence->get_log_entry(*prev);
  if (!held || held.value()) return std::nullopt;
  return decoded.value().root().value_or(*prev);
}

namespace {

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
InjectResult result_of(const platform::Result<InjectOutcome, ds::StoreError>& r, const ds::Hash32& hash) {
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
    case InjectOutcome::Kind::Applied: return InjectResult::Applied;
    case InjectOutcome::Kind::Duplicate: return InjectResult::Held;
    case InjectOutcome::Kind::Skipped: break;
  }
  if (sync_log_enabled())
    std::fprintf(stderr, "[sync] refused %s: %s\n", ds::to_hex(hash).substr(0, 12).c_str(), r.value().cause.c_str());
  return InjectResult::Refused;
}

bool hash_matches(const SyncRecord& record) {
  if (ds::sha256_digest(record.data) == record.hash) return true;
  if (sync_log_enabled())
    std::fprintf(stderr, "[sync] refused %s: data does not match its hash\n",
                 ds::to_hex(record.hash).substr(0, 12).c_str());
  return false;
}

}  // namespace

InjectResult inject_record(ds::DocumentStore& store, const SyncStoreOps& ops, const SyncRecord& record,
                           const ds::Bytes& uid, ReceivedBatch* batch) {
  if (!hash_matches(record)) return InjectResult::Refused;
  return result_of(apply_hashed(store, ops, record, record.hash, uid, batch), record.hash);
}

namespace {

// Records of a reply looked at in one go at most: their look-ups and one
// verify_many of their geneses' signatures. Their creation waits for the
// reply's end (one transaction each way for the whole reply).
constexpr size_t kWindow = 256;

// Geneses per signature-checking task, at least.
constexpr size_t kChecksPerTask = 16;

// One record of a window on its way through inject_reply.
struct Pending {
  enum class Step { Done, Edit, Genesis };
  Step step = Step::Done;
  platform::Result<InjectOutcome, ds::StoreError> outcome = InjectOutcome::duplicate();  // Done
  std::optional<ds::Document> doc;                                                       // Genesis
  platform::Result<bool, ds::StoreError> verified = false;                               // Genesis
  // Its schema check and ds.db writes, made by the checking task once its
  // signatures verified (a genesis without a parent).
  std::optional<ReadyGenesis> ready;
};

// The first, cheap look at a record whose bytes match its hash: what the
// node holds, bans, the shape of a genesis.
Pending look_at(const SyncRecord& record, bool logged, const std::set<ds::Hash32>& bans) {
  Pending p;
  if (logged) return p;
  ds::Document decoded_doc;
  auto checked = ds::check_received_bytes(record.data, &decoded_doc);
  if (!checked || checked.value().kind != ds::InboundOutcome::Kind::Applied) {
    if (checked)
      p.outcome = InjectOutcome::skipped(checked.value().reason);
    else
      p.outcome = fail(checked.error());
    return p;
  }
  std::optional<ds::Document> decoded(std::move(decoded_doc));
  if (decoded.value().prev()) {
    p.step = Pending::Step::Edit;  // the edit road checks it in order
    return p;
  }
  const ds::Document& doc = decoded.value();
  const ds::Hash32 root = doc.root().value_or(record.hash);
  if (bans.count(root)) {
    p.outcome = InjectOutcome::skipped("root " + ds::to_hex(root) + " is banned on this node");
    return p;
  }
  if (!doc.doc_type()) {
    p.outcome = InjectOutcome::skipped("genesis missing _type");
    return p;
  }
  p.step = Pending::Step::Genesis;
  p.doc = std::move(decoded.value());
  return p;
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

void start_checks(ds::DocumentStore& store, const std::vector<SyncRecord>& records, const ds::Bytes& uid, Window& w) {
  w.checks = std::make_unique<Checks>();
  Checks& c = *w.checks;
  for (size_t i = 0; i < w.pending.size(); i++)
    if (w.pending[i].step == Pending::Step::Genesis) c.geneses.push_back(i);
  if (c.geneses.empty()) return;
  const size_t wanted = store.verifier ? store.verifier->side_by_side() : 0;
  const size_t cores = wanted ? wanted : std::max(1u, std::thread::hardware_concurrency());
  const size_t tasks = std::min(cores, std::max<size_t>(1, c.geneses.size() / kChecksPerTask));
  c.per = (c.geneses.size() + tasks - 1) / tasks;
  // The window's vectors are not touched until finish_checks has joined.
  Pending* pending = w.pending.data();
  const size_t* geneses = c.geneses.data();
  const size_t first = w.first;
  for (size_t from = 0; from < c.geneses.size(); from += c.per) {
    const size_t to = std::min(c.geneses.size(), from + c.per);
    c.running.emplace_back(from, platform::spawn_blocking([&store, &records, uid, pending, geneses, first, from, to] {
                             static const std::vector<ds::SignatureEntry> none;
                             std::vector<ds::GenesisSignatures> slice;
                             slice.reserve(to - from);
                             for (size_t k = from; k < to; k++) {
                               const SyncRecord& r = records[first + geneses[k]];
                               slice.push_back({&*pending[geneses[k]].doc, r.hash, r.signatures ? &*r.signatures : &none});
                             }
                             auto verified = ds::genesis_signatures_verified(store, slice);
                             for (size_t k = from; k < to; k++) {
                               Pending& p = pending[geneses[k]];
                               p.verified = std::move(verified[k - from]);
                               // The writing thread then only writes: what a genesis
                               // without a parent is checked against does not change
                               // with the records before it.
                               if (p.verified && p.verified.value() && !p.doc->parent()) {
                                 const SyncRecord& r = records[first + geneses[k]];
                                 p.ready = ds::prepare_received_genesis(store, *p.doc, r.hash, r.data, r.signatures, uid);
                               }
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
      w.pending[c.geneses[k]].verified = fail(ds::StoreError::signer("verify: " + done.error().message));
  }
  c.running.clear();
}

// The look-ups and first looks of the window at `first`, and its checks
// started.
Window open_window(ds::DocumentStore& store, const std::vector<SyncRecord>& records, const ds::Bytes& uid,
                   size_t first, const std::set<ds::Hash32>& bans, bool listed) {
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
    if (!w.matches[i]) continue;
    // Without the look-ups (a store failure, or no ban list) each record
    // takes the one-by-one road, which reads them itself.
    if (!logged || !listed) {
      w.pending[i].step = Pending::Step::Edit;
      continue;
    }
    w.pending[i] = look_at(r, logged.value()[i], bans);
  }
  start_checks(store, records, uid, w);
  return w;
}

// The window's geneses logged since it was looked at are held (Done); when
// the look-up fails they go on, and the flush skips what is logged by then.
void relook(ds::DocumentStore& store, const std::vector<SyncRecord>& records, Window& w) {
  std::vector<size_t> geneses;
  std::vector<ds::Hash32> hashes;
  for (size_t i = 0; i < w.pending.size(); i++)
    if (w.pending[i].step == Pending::Step::Genesis) {
      geneses.push_back(i);
      hashes.push_back(records[w.first + i].hash);
    }
  if (hashes.empty()) return;
  auto logged = store.persistence->logged(hashes);
  if (!logged) return;
  for (size_t k = 0; k < geneses.size(); k++)
    if (logged.value()[k]) w.pending[geneses[k]] = Pending{};
}

}  // namespace

struct ReplyAhead {
  const std::vector<SyncRecord>* records = nullptr;
  ds::Bytes uid;  // the local identity the geneses are prepared for
  std::set<ds::Hash32> bans;
  bool listed = false;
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
    reply.windows.push_back(open_window(store, records, reply.uid, reply.opened, reply.bans, reply.listed));
    reply.opened += reply.windows.back().pending.size();
  }
}

std::shared_ptr<ReplyAhead> open_reply(ds::DocumentStore& store, const std::vector<SyncRecord>& records,
                                       const ds::Bytes& uid) {
  auto reply = std::make_shared<ReplyAhead>();
  reply->records = &records;
  reply->uid = uid;
  auto listed = store.persistence->list_bans();
  reply->listed = listed.ok();
  if (listed) reply->bans.insert(listed.value().begin(), listed.value().end());
  open_windows(store, *reply, kWindowsAhead);
  return reply;
}

}  // namespace

std::shared_ptr<ReplyAhead> look_ahead(ds::DocumentStore& store, const std::vector<SyncRecord>& records,
                                       const ds::Bytes& uid) {
  return open_reply(store, records, uid);
}

std::vector<InjectResult> inject_reply(ds::DocumentStore& store, const SyncStoreOps& ops,
                                       const std::vector<SyncRecord>& records, const ds::Bytes& uid,
                                       ReceivedBatch& batch, ReplyAhead* ahead) {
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
    // Looked at before the windows before it were applied (and, looked at
    // ahead, before the reply before it was written): what they wrote is
    // held now.
    relook(store, records, w);
    for (size_t i = 0; i < w.pending.size(); i++) {
      const SyncRecord& r = records[w.first + i];
      Pending& p = w.pending[i];
      if (!w.matches[i]) {
        out.push_back(InjectResult::Refused);
        continue;
      }
      switch (p.step) {
        case Pending::Step::Done: out.push_back(result_of(p.outcome, r.hash)); break;
        case Pending::Step::Edit:
          out.push_back(result_of(apply_hashed(store, ops, r, r.hash, uid, &batch), r.hash));
          break;
        case Pending::Step::Genesis: {
          platform::Result<InjectOutcome, ds::StoreError> outcome = InjectOutcome::duplicate();
          if (!p.verified) {
            outcome = fail(p.verified.error());
          } else if (!p.verified.value()) {
            outcome = InjectOutcome::skipped("invalid signature");
          } else if (!batch.holds(r.hash)) {
            // No root lock here: nothing is written until the flush, which
            // takes the locks and writes only what is not logged by then.
            outcome = apply_genesis(store, *p.doc, r.hash, r, uid, &batch, std::move(p.ready));
          }
          out.push_back(result_of(outcome, r.hash));
          break;
        }
      }
    }
  }
  if (auto flushed = batch.flush(store); !flushed)
    std::fprintf(stderr, "[sync] inject failed: %s\n", flushed.error().display().c_str());
  return out;
}

}  // namespace quor
