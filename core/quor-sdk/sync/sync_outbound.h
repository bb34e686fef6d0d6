// The outbound queue: encoded messages for peers, in the order they were
// queued, until the runner hands them to the core.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "document-store/value.h"
#include "quor-sdk/value_readers.h"

namespace quor {

// Unbounded FIFO of (peer, encoded frame). Senders never wait; a send after
// the receiving end closed fails.
class OutboundQueue {
 public:
  bool send(PeerRecord peer, ds::Bytes bytes);
  std::optional<std::pair<PeerRecord, ds::Bytes>> try_recv();
  // Returns once an item is queued, the queue is closed or wake() was
  // called since the last return, at the latest after `limit`; true when an
  // item is there.
  bool wait_for_item(std::chrono::milliseconds limit);
  // Ends the current or next wait_for_item: the waiter has other work (an
  // event from the core).
  void wake();
  void close();

 private:
  std::mutex mu_;  // guards items_, closed_ and woken_
  std::condition_variable ready_;
  std::deque<std::pair<PeerRecord, ds::Bytes>> items_;
  bool closed_ = false;
  bool woken_ = false;
};

}  // namespace quor
