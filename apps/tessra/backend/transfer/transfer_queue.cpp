/*
 * Keeps the state of downloads in separately locked tables: a record for each hash, the hashes
 * waiting in order, the waits before a retry, and the peers online. Enqueuing writes a record and
 * then a queue entry; pop_front hands the hash out, begin_attempt marks it active, and later
 * updates complete it, fail it or leave it waiting for a peer. The methods here take the table
 * locks one after another and never nested, so there is no lock order to keep, but a change across
 * two tables is not a single step.
 */
#include "tessra/backend/transfer/transfer_queue.h"

#include <sys/stat.h>

#include <algorithm>
#include <unordered_set>

#include "tessra/backend/files/content_check.h"
#include "tessra/backend/files/file_store.h"

namespace tessra::transfer {

namespace fs = std::filesystem;

// These words appear as "status" in the listed records and in refusals such as "transfer is
// queued", so changing one changes what callers see.
const char* state_name(TransferState s) {
  switch (s) {
    case TransferState::Queued: return "queued";
    case TransferState::Active: return "active";
    case TransferState::Completed: return "completed";
    case TransferState::Failed: return "failed";
    case TransferState::NoPeer: return "nopeer";
  }
  // Reached only by a value outside the enum. Without a default case, compilers can warn when a
  // new state is not handled above.
  return "queued";
}

TransferQueue::TransferQueue(std::filesystem::path files_dir, EmitFn emit)
    : files_dir_(std::move(files_dir)), emit_(std::move(emit)) {}

void TransferQueue::emit(const std::string& topic, std::vector<ds::Value> payload) const {
  // A queue built without an emit function drops its signals.
  if (emit_) emit_(topic, std::move(payload));
}

// A stored file ends up listed and not queued, a hash already queued, active or completed keeps
// its record and place, and anything else gets a new record and goes to the back. In each case the
// label is taken only if the record has none.
void TransferQueue::enqueue_transfer(const std::string& hash, int64_t priority, const std::string& label) {
  auto name_it = [&](TransferStatus& st) {
    if (!label.empty() && !st.label) st.label = label;
  };
  // Only a well-formed hash is ever joined to the store path. A stored file
  // that no longer matches its hash is set aside and fetched again.
  bool present = false;
  if (files::is_url_hash(hash)) {
    struct stat st;
    const fs::path path = files_dir_ / hash;
    // lstat looks at the entry itself and does not follow a link. The content is checked before
    // statuses_ is locked, so a large file does not hold up other users of the records.
    present = ::lstat(path.c_str(), &st) == 0 && files::check_content(path, hash) != files::ContentState::kDamaged;
  }
  if (present) {
    auto s = platform::lock_or_throw(statuses_);
    auto it = s->find(hash);
    if (it == s->end()) {
      TransferStatus done;
      done.state = TransferState::Completed;
      done.progress = 1.0;
      it = s->emplace(hash, done).first;
    }
    name_it(it->second);
    return;
  }
  {
    auto s = platform::lock_or_throw(statuses_);
    auto it = s->find(hash);
    if (it != s->end() && (it->second.state == TransferState::Queued || it->second.state == TransferState::Active ||
                           it->second.state == TransferState::Completed)) {
      name_it(it->second);
      return;
    }
    // Starting from a new record clears what an earlier try left behind, including the cancelled
    // mark that would make begin_attempt refuse the hash.
    TransferStatus fresh;
    fresh.priority = priority;
    if (it != s->end()) {  // the same hash keeps its names
      fresh.name = it->second.name;
      fresh.label = it->second.label;
    }
    name_it(fresh);
    (*s)[hash] = fresh;
  }
  drop_retry(hash);  // queued now: a pending retry would only queue it twice
  // Comes after the record is written, so whoever pops the hash finds its record.
  push_back(hash);
}

// Copies the whole map under the lock; the caller then reads it without holding up the queue and
// sees no later changes.
std::unordered_map<std::string, TransferStatus> TransferQueue::transfer_snapshot() { return *platform::lock_or_throw(statuses_); }

void TransferQueue::set_transfer_state(const std::string& hash, TransferState state) {
  update_status(hash, [&](TransferStatus& st) { st.state = state; });
}

void TransferQueue::mark_transfer_completed(const std::string& hash, int64_t bytes) {
  update_status(hash, [&](TransferStatus& st) {
    st.state = TransferState::Completed;
    st.progress = 1.0;
    st.bytes_transferred = bytes;
    st.error_cause.reset();  // a failure of an earlier attempt no longer applies
  });
}

// False means the attempt must not start. The cancelled mark is tested in the same update that
// sets Active, since asking is_cancelled first would leave a gap for a cancel between the two.
bool TransferQueue::begin_attempt(const std::string& hash) {
  if (closed()) return false;
  return update_status(hash, [](TransferStatus& st) {
    if (st.cancelled) return false;
    st.state = TransferState::Active;
    return true;
  });
}

bool TransferQueue::is_cancelled(const std::string& hash) {
  // Once the queue is closed every hash counts as cancelled, so attempts that poll this stop.
  // While it is open, an unknown hash does not.
  if (closed()) return true;
  auto s = platform::lock_or_throw(statuses_);
  auto it = s->find(hash);
  return it != s->end() && it->second.cancelled;
}

void TransferQueue::close() {
  {
    // The flag is set under the waiters' mutex so that it cannot change between a waiter's test
    // and its sleep, which would lose the notification and let the full pause run.
    std::lock_guard<std::mutex> hold(close_lock_);
    closed_ = true;
  }
  closed_cv_.notify_all();
}

// True after the full pause, false as soon as the queue closes, at once if it already has. The
// predicate also covers spurious wake-ups.
bool TransferQueue::pause_unless_closed(std::chrono::milliseconds pause) {
  std::unique_lock<std::mutex> hold(close_lock_);
  return !closed_cv_.wait_for(hold, pause, [this] { return closed_.load(); });
}

// Does not wait: an empty queue gives nullopt. The record is left untouched until begin_attempt.
std::optional<std::string> TransferQueue::pop_front() {
  auto q = platform::lock_or_throw(queue_);
  if (q->empty()) return std::nullopt;
  std::string h = std::move(q->front());
  q->pop_front();
  return h;
}

void TransferQueue::push_back(const std::string& hash) { platform::lock_or_throw(queue_)->push_back(hash); }

// The search and the append share one lock, so two callers cannot both add the hash.
bool TransferQueue::push_back_once(const std::string& hash) {
  auto q = platform::lock_or_throw(queue_);
  if (std::find(q->begin(), q->end(), hash) != q->end()) return false;
  q->push_back(hash);
  return true;
}

size_t TransferQueue::remove_queued(const std::string& hash) {
  auto q = platform::lock_or_throw(queue_);
  // Takes out every copy and keeps the order of the rest: removing a from [a, b, a] leaves [b] and
  // returns 2. The count has to be taken before erase shortens the queue.
  auto end = std::remove(q->begin(), q->end(), hash);
  size_t n = size_t(q->end() - end);
  q->erase(end, q->end());
  return n;
}

void TransferQueue::wait_for_retry(const std::string& hash, RetryWait wait) {
  // A hash has at most one wait; a new one replaces the old.
  platform::lock_or_throw(retries_)->insert_or_assign(hash, std::move(wait));
}

void TransferQueue::drop_retry(const std::string& hash) { platform::lock_or_throw(retries_)->erase(hash); }

std::optional<RetryWait> TransferQueue::retry_wait(const std::string& hash) {
  auto r = platform::lock_or_throw(retries_);
  auto it = r->find(hash);
  if (it == r->end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> TransferQueue::take_due_retries(SteadyTime now) {
  // The keys are copied so that peers_ is released before retries_ is locked.
  std::unordered_set<std::string> online;
  {
    auto p = platform::lock_or_throw(peers_);
    for (const auto& [key, peer] : *p) online.insert(key);
  }
  std::vector<std::string> due;
  auto r = platform::lock_or_throw(retries_);
  for (auto it = r->begin(); it != r->end();) {
    const RetryWait& w = it->second;
    bool peer_back = std::any_of(w.peer_keys.begin(), w.peer_keys.end(),
                                 [&](const std::string& k) { return online.count(k) != 0; });
    // Needs both the time and a peer: a wait until 10 on peers A and B is due at 12 if B is
    // online, and stays if neither is. Taking it out here means each wait is handed over once.
    if (now >= w.not_before && peer_back) {
      due.push_back(it->first);
      it = r->erase(it);
    } else {
      ++it;
    }
  }
  return due;
}

std::vector<std::string> TransferQueue::queued() {
  auto q = platform::lock_or_throw(queue_);
  return {q->begin(), q->end()};
}

void TransferQueue::peer_online(const quor::PeerRecord& peer, std::shared_ptr<quor::RpcClient> client) {
  std::string key = quor::peer_key(peer);
  platform::lock_or_throw(peers_)->insert_or_assign(key, OnlinePeer{peer, std::move(client)});
}

void TransferQueue::peer_offline(const quor::PeerRecord& peer) { platform::lock_or_throw(peers_)->erase(quor::peer_key(peer)); }

std::vector<OnlinePeer> TransferQueue::online_peers() {
  auto p = platform::lock_or_throw(peers_);
  std::vector<OnlinePeer> out;
  out.reserve(p->size());
  for (auto& [key, peer] : *p) out.push_back(peer);
  return out;
}

// A peer that came online again has a new client, so a caller still holding the old one gets false
// although the peer is there.
bool TransferQueue::is_online(const std::string& peer_key, const std::shared_ptr<quor::RpcClient>& client) {
  auto p = platform::lock_or_throw(peers_);
  auto it = p->find(peer_key);
  return it != p->end() && it->second.client == client;
}

// The rows follow the unordered map and so have no set order; a caller that needs hash order must
// sort them.
std::vector<std::pair<ds::Value, ds::Value>> transfer_status_records(
    const std::unordered_map<std::string, TransferStatus>& snapshot) {
  std::vector<std::pair<ds::Value, ds::Value>> out;
  out.reserve(snapshot.size());
  for (const auto& [hash, st] : snapshot) {
    ds::Value total = st.total_bytes ? ds::int_value(*st.total_bytes) : ds::null_value();
    ds::Map record{
        {ds::text_value("hash"), ds::text_value(hash)},
        {ds::text_value("status"), ds::text_value(state_name(st.state))},
        {ds::text_value("progress"), ds::float_value(st.progress)},
        {ds::text_value("priority"), ds::int_value(st.priority)},
        {ds::text_value("retryCount"), ds::int_value(st.retry_count)},
        {ds::text_value("bytesTransferred"), ds::int_value(st.bytes_transferred)},
        {ds::text_value("totalBytes"), std::move(total)},
    };
    // The transfers panel names the file, and shows why a download failed or waits.
    const std::optional<std::string>& shown = st.name ? st.name : st.label;
    if (shown) record.push_back({ds::text_value("filename"), ds::text_value(*shown)});
    if (st.error_cause) record.push_back({ds::text_value("errorCause"), ds::text_value(*st.error_cause)});
    out.emplace_back(ds::text_value(hash), ds::map_value(std::move(record)));
  }
  return out;
}

// Unlike a listed record, this leaves out an unknown total and always carries a cause, empty if
// none is set. The status is "failed" whatever st.state says.
ds::Value download_failed_map(const std::string& hash, const TransferStatus& st) {
  ds::Map m{
      {ds::text_value("hash"), ds::text_value(hash)},
      {ds::text_value("status"), ds::text_value("failed")},
      {ds::text_value("progress"), ds::float_value(st.progress)},
      {ds::text_value("retryCount"), ds::int_value(st.retry_count)},
      {ds::text_value("bytesTransferred"), ds::int_value(st.bytes_transferred)},
  };
  if (st.total_bytes) m.push_back({ds::text_value("totalBytes"), ds::int_value(*st.total_bytes)});
  m.push_back({ds::text_value("errorCause"), ds::text_value(st.error_cause.value_or(""))});
  return ds::map_value(std::move(m));
}

}  // namespace tessra::transfer
