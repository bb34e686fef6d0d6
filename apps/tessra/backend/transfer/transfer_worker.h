// The transfer worker: one thread that downloads the queued files one after
// another. For each hash it asks the online peers in turn with the stream
// "document.file", writes the chunks to files/.dl.<hash>.<pid> in index
// order while hashing them, and on a matching SHA-256 renames the file into
// the store and writes its record. Every step is announced on the bus:
// "download.nopeer", "download.start", "download.progress" (at most once a
// second), "download.complete", "download.failed".
//
// A peer cannot hold the worker: each wait for the next item of a stream
// ends after item_timeout, and an attempt ends when more than
// max_held_chunks items in a row fail to advance the file or the chunks held
// out of order pass max_held_bytes. Each of these is a failed attempt, and
// the next peer is asked.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "platform/result.h"
#include "quor-sdk/rpc_client.h"
#include "tessra/backend/transfer/transfer_queue.h"

namespace tessra::transfer {

struct WorkerOptions {
  std::chrono::milliseconds item_timeout{30000};
  size_t max_held_chunks = 64;
  size_t max_held_bytes = size_t(32) << 20;
  std::chrono::milliseconds idle_poll{100};
  std::chrono::milliseconds nopeer_pause{5000};
  std::chrono::milliseconds progress_interval{1000};
};

// One attempt with one peer; the failure text goes to the peer's log line.
platform::Result<void, std::string> download_from_peer(TransferQueue& queue, const std::string& hash,
                                                       quor::RpcClient& peer, const WorkerOptions& options);

enum class WorkerStep {
  Idle,    // the queue was empty
  NoPeer,  // nobody online: the hash went back to the queue
  Done,    // downloaded, or failed on every peer
};

// One pass of the worker's loop, without its pauses.
WorkerStep transfer_step(TransferQueue& queue, const WorkerOptions& options);

// The worker's loop; never returns.
[[noreturn]] void transfer_worker(std::shared_ptr<TransferQueue> queue, WorkerOptions options);

// Starts the detached worker thread.
platform::Result<void, std::string> spawn_transfer_worker(std::shared_ptr<TransferQueue> queue,
                                                          WorkerOptions options = {});

// Names the calling thread; Linux keeps the first 15 bytes.
void set_thread_name(const std::string& name);

}  // namespace tessra::transfer
