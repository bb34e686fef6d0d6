// The outbound queue: encoded messages for peers, in the order they were
// queued, until the runner hands them to the core.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "document-store/value.h"
#include "quor-sdk/value_readers.h"

namespace quor {

// Bytes queued beyond which wait_for_room holds a sender back.
inline constexpr size_t kOutboundRoomBytes = size_t(4) << 20;

// FIFO of (peer, encoded frame), read by one consumer thread. send never
// waits; a send after the receiving end closed fails. A producer that can
// outrun the link (a file served chunk by chunk) calls wait_for_room first,
// so that what it has read ahead stays bounded.
class OutboundQueue {
 public:
  bool send(PeerRecord peer, ds::Bytes bytes);
  // The consumer's read; the calling thread is the consumer from then on.
  std::optional<std::pair<PeerRecord, ds::Bytes>> try_recv();
  // Returns once at most `limit` bytes are queued or the queue is closed,
  // and at once on the consumer's own thread, which alone drains it. After
  // `max` it returns anyway: a consumer that waits on the caller stalls
  // instead of deadlocking. False when it gave up.
  bool wait_for_room(size_t limit, std::chrono::milliseconds max);
  size_t queued_bytes();
  // Returns once an item is queued, the queue is closed or wake() was
  // called since the last return, at the latest after `limit`; true when an
  // item is there.
  bool wait_for_item(std::chrono::milliseconds limit);
  // Ends the current or next wait_for_item: the waiter has other work (an
  // event from the core).
  void wake();
  void close();

 private:
  std::mutex mu_;  // guards items_, bytes_, consumer_, closed_ and woken_
  std::condition_variable ready_;
  std::condition_variable room_;
  std::deque<std::pair<PeerRecord, ds::Bytes>> items_;
  size_t bytes_ = 0;  // the sum of the queued frames' sizes
  std::thread::id consumer_;
  bool closed_ = false;
  bool woken_ = false;
};

}  // namespace quor
