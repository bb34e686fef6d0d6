// TransferQueue: the state that downloads share. The FIFO of hashes waiting
// for the worker, one status record per hash ever added, and the peers that
// are online for the application's protocol.
//
// Hash texts are keys exactly as given; a hash that came as bytes is turned
// into lower-case hex before it reaches this state.
//
// A transfer whose every peer failed because its link dropped waits for one
// of those peers to be online again, for at most a few retries with a
// growing pause (RetryWait); its record says "nopeer" with the cause.
//
// Thread safety: every operation takes one of the four locks ("transfer
// queue", "transfer statuses", "transfer peers", "transfer retries") for a
// short stretch and never two at once; nothing here emits signals or does
// I/O under a lock.
// A poisoned lock throws quor::PoisonedLock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "document-store/value.h"
#include "platform/guarded.h"
#include "quor-sdk/rpc_client.h"
#include "quor-sdk/value_readers.h"
#include "tessra/backend/transfer/emit.h"

namespace tessra::transfer {

enum class TransferState : uint8_t { Queued = 0, Active = 1, Completed = 2, Failed = 3, NoPeer = 4 };

// "queued", "active", "completed", "failed", "nopeer".
const char* state_name(TransferState s);

struct TransferStatus {
  std::optional<int64_t> total_bytes;  // size announced by the sender
  std::optional<std::string> name;     // file name announced by the sender, when not empty
  std::optional<std::string> label;    // the page's name for it, listed until the sender names it
  std::optional<std::string> error_cause;
  int64_t priority = 0;  // listed only; never changes the order
  double progress = 0.0;
  int64_t bytes_transferred = 0;
  uint32_t retry_count = 0;   // retries so far, by the user or after dropped links
  uint32_t link_retries = 0;  // of those, the ones after dropped links
  bool cancelled = false;     // transfer.cancel: the worker lets go of it
  TransferState state = TransferState::Queued;
};

using SteadyTime = std::chrono::steady_clock::time_point;

// A transfer waiting to be retried once the pause is over and one of the
// peers whose link dropped is online again.
struct RetryWait {
  SteadyTime not_before;
  std::vector<std::string> peer_keys;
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
  // completed; a present file only gets a completed record. A non-empty
  // label (already cleaned, see display_label) becomes the record's label
  // when it has none; it is only listed, never used for the file.
  void enqueue_transfer(const std::string& hash, int64_t priority, const std::string& label = {});
  std::unordered_map<std::string, TransferStatus> transfer_snapshot();
  void set_transfer_state(const std::string& hash, TransferState state);
  void mark_transfer_completed(const std::string& hash, int64_t bytes);
  // Runs f on the hash's record (made if absent) under the status lock and
  // returns what it returns. f must not block.
  template <class F>
  auto update_status(const std::string& hash, F&& f) {
    auto s = platform::lock_or_throw(statuses_);
    return f((*s)[hash]);
  }

  // The worker's start of an attempt: active, unless the transfer was
  // cancelled (then false and nothing changes).
  bool begin_attempt(const std::string& hash);
  bool is_cancelled(const std::string& hash);

  // Ends the queue's downloads for good, when its backend ends: every attempt counts
  // as cancelled from now on and the worker leaves its pause at once.
  void close();
  bool closed() const { return closed_.load(); }
  // Waits `pause`, less once the queue is closed; false when it is.
  bool pause_unless_closed(std::chrono::milliseconds pause);

  // Runs f on the hash's record under the status lock when there is one;
  // false when there is none (and none is made). f must not block.
  template <class F>
  bool update_existing(const std::string& hash, F&& f) {
    auto s = platform::lock_or_throw(statuses_);
    auto it = s->find(hash);
    if (it == s->end()) return false;
    f(it->second);
    return true;
  }

  std::optional<std::string> pop_front();
  void push_back(const std::string& hash);
  // Appends the hash unless it is already queued; false when it was.
  bool push_back_once(const std::string& hash);
  // Takes every occurrence of the hash out of the queue; how many there were.
  size_t remove_queued(const std::string& hash);
  std::vector<std::string> queued();  // a copy, front first (tests, diagnostics)

  void wait_for_retry(const std::string& hash, RetryWait wait);
  void drop_retry(const std::string& hash);
  std::optional<RetryWait> retry_wait(const std::string& hash);
  // Removes and returns the hashes whose pause is over at `now` and one of
  // whose peers is online.
  std::vector<std::string> take_due_retries(SteadyTime now);

  void peer_online(const quor::PeerRecord& peer, std::shared_ptr<quor::RpcClient> client);
  void peer_offline(const quor::PeerRecord& peer);
  // Every online peer, in the table's iteration order.
  std::vector<OnlinePeer> online_peers();
  // True while the peer's entry is there and still holds this client (a
  // peer that came back has a new one).
  bool is_online(const std::string& peer_key, const std::shared_ptr<quor::RpcClient>& client);

 private:
  const std::filesystem::path files_dir_;
  const EmitFn emit_;
  platform::Guarded<std::deque<std::string>> queue_{"transfer queue"};
  platform::Guarded<std::unordered_map<std::string, TransferStatus>> statuses_{"transfer statuses"};
  platform::Guarded<std::unordered_map<std::string, OnlinePeer>> peers_{"transfer peers"};
  platform::Guarded<std::unordered_map<std::string, RetryWait>> retries_{"transfer retries"};
  std::atomic<bool> closed_{false};
  std::mutex close_lock_;  // "transfer close": closed_cv_'s
  std::condition_variable closed_cv_;
};

// One (hash text, record map) pair per snapshot entry; the map holds "hash",
// "status", "progress", "priority", "retryCount", "bytesTransferred",
// "totalBytes" (null when unknown) and, when there are, "filename" (the name the
// sender announced, else the page's label) and the failure text "errorCause",
// in this order.
std::vector<std::pair<ds::Value, ds::Value>> transfer_status_records(
    const std::unordered_map<std::string, TransferStatus>& snapshot);

// The "download.failed" map of a record: "hash", "status" ("failed"),
// "progress", "retryCount", "bytesTransferred", "totalBytes" (only when
// known) and "errorCause".
ds::Value download_failed_map(const std::string& hash, const TransferStatus& st);

}  // namespace tessra::transfer
