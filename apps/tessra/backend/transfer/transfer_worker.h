// The transfer worker: one thread that downloads the queued files one after
// another. For each hash it asks the online peers in turn with the stream
// "document.file", writes the chunks to files/.dl.<hash>.<pid> in index
// order while hashing them, and on a matching SHA-256 renames the file into
// the store and writes its record. Every step is announced on the bus:
// "download.nopeer", "download.start", "download.progress" (at most once a
// second), "download.complete", "download.failed".
//
// A peer cannot hold the worker: each wait for the next item of a stream
// ends after item_timeout; an attempt ends when more than max_held_chunks
// items in a row fail to advance the file or the chunks held out of order
// pass max_held_bytes; and it ends as a slow peer when the file falls
// behind the least rate: min_rate bytes for every second after the first
// rate_grace from the metadata. A peer that sends just often enough to pass
// item_timeout so holds the worker for little more than rate_grace, whatever
// the size. Each of these is a failed attempt, and the next peer is asked; a
// slow peer is not waited for again.
//
// The temporary file lives exactly as long as its attempt (PartialFile). A
// stream that ends before the announced size is a broken link, not a bad
// file: "stream ended after N of M bytes". When every peer of a hash failed
// that way, the hash waits ("nopeer", with that cause) until one of those
// peers is online again, at most max_link_retries times, the pause doubling
// from first_retry_pause. transfer.cancel ends a running attempt within
// cancel_poll.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>

#include "platform/result.h"
#include "quor-sdk/rpc_client.h"
#include "tessra/backend/transfer/transfer_queue.h"

namespace tessra::transfer {

struct WorkerOptions {
  std::chrono::milliseconds item_timeout{30000};
  // The least rate, counted from the metadata. rate_grace stays above
  // item_timeout, so that a peer that falls silent is a dropped link.
  uint64_t min_rate = 16384;  // bytes per second; 0: no least rate
  std::chrono::milliseconds rate_grace{60000};
  size_t max_held_chunks = 64;
  size_t max_held_bytes = size_t(32) << 20;
  std::chrono::milliseconds idle_poll{100};
  std::chrono::milliseconds nopeer_pause{5000};
  std::chrono::milliseconds progress_interval{1000};
  std::chrono::milliseconds cancel_poll{200};
  uint32_t max_link_retries = 4;
  std::chrono::milliseconds first_retry_pause{2000};
  // How long a stream that ended before its first item waits for the peer's
  // offline notice, which tells a dropped link from a refusal.
  std::chrono::milliseconds link_settle{1000};
};

enum class FailureKind : uint8_t {
  Peer,       // the answer was refused or unusable, or a local error: not retried
  Link,       // the stream broke off or stalled: retried once the peer is back
  Slow,       // the file fell behind the least rate: not retried
  Cancelled,  // transfer.cancel
};

struct AttemptFailure {
  FailureKind kind = FailureKind::Peer;
  std::string message;  // goes to the peer's log line
};

// One attempt with one peer.
platform::Result<void, AttemptFailure> download_from_peer(TransferQueue& queue, const std::string& hash,
                                                          const OnlinePeer& peer, const WorkerOptions& options);

enum class WorkerStep {
  Idle,    // the queue was empty
  NoPeer,  // nobody online: the hash went back to the queue
  Done,    // downloaded, failed on every peer, waiting for a retry, or cancelled
};

// Queues again the hashes whose retry is due; how many.
size_t requeue_due_retries(TransferQueue& queue);

// One pass of the worker's loop, without its pauses: the due retries, then
// the hash at the front.
WorkerStep transfer_step(TransferQueue& queue, const WorkerOptions& options);

// The worker's loop: it returns once the queue is closed, or once the queue's owners
// have let it go.
void transfer_worker(std::weak_ptr<TransferQueue> queue, WorkerOptions options);

// The worker's thread, owned by the backend. Its end closes the queue and waits for the
// thread (a running attempt ends within cancel_poll or link_settle): a worker outliving
// its backend would make the files directory again after its owner removed it.
class TransferWorker {
 public:
  TransferWorker(std::shared_ptr<TransferQueue> queue, std::thread thread)
      : queue_(std::move(queue)), thread_(std::move(thread)) {}
  ~TransferWorker();
  TransferWorker(const TransferWorker&) = delete;
  TransferWorker& operator=(const TransferWorker&) = delete;

 private:
  std::shared_ptr<TransferQueue> queue_;
  std::thread thread_;
};

// Starts the worker thread.
platform::Result<std::shared_ptr<TransferWorker>, std::string> spawn_transfer_worker(
    std::shared_ptr<TransferQueue> queue, WorkerOptions options = {});

// Names the calling thread; Linux keeps the first 15 bytes.
void set_thread_name(const std::string& name);

}  // namespace tessra::transfer
