#include "tessra/backend/transfer/transfer_queue.h"

#include <sys/stat.h>

#include "tessra/backend/files/file_store.h"

namespace tessra::transfer {

namespace {

template <class G>
auto take(G& guarded) {
  auto access = guarded.lock();
  if (!access) throw quor::PoisonedLock(access.error().message);
  return std::move(access).value();
}

}  // namespace

const char* state_name(TransferState s) {
  switch (s) {
    case TransferState::Queued: return "queued";
    case TransferState::Active: return "active";
    case TransferState::Completed: return "completed";
    case TransferState::Failed: return "failed";
    case TransferState::NoPeer: return "nopeer";
  }
  return "queued";
}

TransferQueue::TransferQueue(std::filesystem::path files_dir, EmitFn emit)
    : files_dir_(std::move(files_dir)), emit_(std::move(emit)) {}

void TransferQueue::emit(const std::string& topic, std::vector<ds::Value> payload) const {
  if (emit_) emit_(topic, std::move(payload));
}

void TransferQueue::enqueue_transfer(const std::string& hash, int64_t priority) {
  // Only a well-formed hash is ever joined to the store path.
  bool present = false;
  if (files::is_url_hash(hash)) {
    struct stat st;
    present = ::lstat((files_dir_ / hash).c_str(), &st) == 0;
  }
  if (present) {
    auto s = take(statuses_);
    if (s->find(hash) == s->end()) {
      TransferStatus done;
      done.state = TransferState::Completed;
      done.progress = 1.0;
      s->emplace(hash, done);
    }
    return;
  }
  {
    auto s = take(statuses_);
    auto it = s->find(hash);
    if (it != s->end() && (it->second.state == TransferState::Queued || it->second.state == TransferState::Active ||
                           it->second.state == TransferState::Completed))
      return;
    TransferStatus fresh;
    fresh.priority = priority;
    (*s)[hash] = fresh;
  }
  push_back(hash);
}

std::unordered_map<std::string, TransferStatus> TransferQueue::transfer_snapshot() { return *take(statuses_); }

void TransferQueue::set_transfer_state(const std::string& hash, TransferState state) {
  update_status(hash, [&](TransferStatus& st) { st.state = state; });
}

void TransferQueue::mark_transfer_completed(const std::string& hash, int64_t bytes) {
  update_status(hash, [&](TransferStatus& st) {
    st.state = TransferState::Completed;
    st.progress = 1.0;
    st.bytes_transferred = bytes;
  });
}

std::optional<std::string> TransferQueue::pop_front() {
  auto q = take(queue_);
  if (q->empty()) return std::nullopt;
  std::string h = std::move(q->front());
  q->pop_front();
  return h;
}

void TransferQueue::push_back(const std::string& hash) { take(queue_)->push_back(hash); }

std::vector<std::string> TransferQueue::queued() {
  auto q = take(queue_);
  return {q->begin(), q->end()};
}

void TransferQueue::peer_online(const quor::PeerRecord& peer, std::shared_ptr<quor::RpcClient> client) {
  std::string key = quor::peer_key(peer);
  take(peers_)->insert_or_assign(key, OnlinePeer{peer, std::move(client)});
}

void TransferQueue::peer_offline(const quor::PeerRecord& peer) { take(peers_)->erase(quor::peer_key(peer)); }

std::vector<OnlinePeer> TransferQueue::online_peers() {
  auto p = take(peers_);
  std::vector<OnlinePeer> out;
  out.reserve(p->size());
  for (auto& [key, peer] : *p) out.push_back(peer);
  return out;
}

std::vector<std::pair<ds::Value, ds::Value>> transfer_status_records(
    const std::unordered_map<std::string, TransferStatus>& snapshot) {
  std::vector<std::pair<ds::Value, ds::Value>> out;
  out.reserve(snapshot.size());
  for (const auto& [hash, st] : snapshot) {
    ds::Value total = st.total_bytes ? ds::int_value(*st.total_bytes) : ds::null_value();
    out.emplace_back(ds::text_value(hash),
                     ds::map_value({
                         {ds::text_value("hash"), ds::text_value(hash)},
                         {ds::text_value("status"), ds::text_value(state_name(st.state))},
                         {ds::text_value("progress"), ds::float_value(st.progress)},
                         {ds::text_value("priority"), ds::int_value(st.priority)},
                         {ds::text_value("retryCount"), ds::int_value(st.retry_count)},
                         {ds::text_value("bytesTransferred"), ds::int_value(st.bytes_transferred)},
                         {ds::text_value("totalBytes"), std::move(total)},
                     }));
  }
  return out;
}

}  // namespace tessra::transfer
