// TransferQueue: the state that downloads share. The FIFO of hashes waiting
// for the worker, one status record per hash ever added, and the peers that
// are online for the application's protocol.
//
// Hash texts are keys exactly as given; a hash that came as bytes is turned
// into lower-case hex before it reaches this state.
//
// Thread safety: every operation takes one of the three locks ("transfer
// queue", "transfer statuses", "transfer peers") for a short stretch and
// never two at once; nothing here emits signals or does I/O under a lock.
// A poisoned lock throws quor::PoisonedLock.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "document-store/value.h"
#include "platform/guarded.h"
#include "quor-sdk/rpc_client.h"
#include "quor-sdk/value_readers.h"

namespace tessra::transfer {

// Emits one signal (topic, payload) on the backend's signal bus.
using EmitFn = std::function<void(const std::string& topic, std::vector<ds::Value> payload)>;

enum class TransferState : uint8_t { Queued = 0, Active = 1, Completed = 2, Failed = 3, NoPeer = 4 };

// "queued", "active", "completed", "failed", "nopeer".
const char* state_name(TransferState s);

struct TransferStatus {
  std::optional<int64_t> total_bytes;  // size announced by the sender
  std::optional<std::string> error_cause;
  int64_t priority = 0;  // listed only; never changes the order
  double progress = 0.0;
  int64_t bytes_transferred = 0;
  uint32_t retry_count = 0;
  TransferState state = TransferState::Queued;
};

struct OnlinePeer {
  quor::PeerRecord record;
  std::shared_ptr<quor::RpcClient> client;  // requests through it reach the peer
};

class TransferQueue {
 public:
  // files_dir is <state dir>/files; emit may be empty (signals are dropped).
  TransferQueue(std::filesystem::path files_dir, EmitFn emit);

  const std::filesystem::path& files_dir() const { return files_dir_; }
  void emit(const std::string& topic, std::vector<ds::Value> payload) const;

  // Queues a hash whose file is absent and that is not queued, active or
  // completed; a present file only gets a completed record.
  void enqueue_transfer(const std::string& hash, int64_t priority);
  std::unordered_map<std::string, TransferStatus> transfer_snapshot();
  void set_transfer_state(const std::string& hash, TransferState state);
  void mark_transfer_completed(const std::string& hash, int64_t bytes);
  // Runs f on the hash's record (made if absent) under the status lock and
  // returns what it returns. f must not block.
  template <class F>
  auto update_status(const std::string& hash, F&& f) {
    auto s = statuses_.lock();
    if (!s) throw quor::PoisonedLock(s.error().message);
    return f((**s)[hash]);
  }

  std::optional<std::string> pop_front();
  void push_back(const std::string& hash);
  std::vector<std::string> queued();  // a copy, front first (tests, diagnostics)

  void peer_online(const quor::PeerRecord& peer, std::shared_ptr<quor::RpcClient> client);
  void peer_offline(const quor::PeerRecord& peer);
  // Every online peer, in the table's iteration order.
  std::vector<OnlinePeer> online_peers();

 private:
  const std::filesystem::path files_dir_;
  const EmitFn emit_;
  platform::Guarded<std::deque<std::string>> queue_{"transfer queue"};
  platform::Guarded<std::unordered_map<std::string, TransferStatus>> statuses_{"transfer statuses"};
  platform::Guarded<std::unordered_map<std::string, OnlinePeer>> peers_{"transfer peers"};
};

// One (hash text, record map) pair per snapshot entry; the map holds "hash",
// "status", "progress", "priority", "retryCount", "bytesTransferred" and
// "totalBytes" (null when unknown), in this order.
std::vector<std::pair<ds::Value, ds::Value>> transfer_status_records(
    const std::unordered_map<std::string, TransferStatus>& snapshot);

}  // namespace tessra::transfer
