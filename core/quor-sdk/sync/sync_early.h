// EarlyPulls: the roots a pull run takes while its discover goes on.
//
// On a share of many documents, the walk of the peer's changes names the roots
// whose children changed long before discover has brought the last page of
// roots. A root both named by the walk and brought (or held) by a stored
// discover page can be pulled at once, beside the pages still to come, rather
// than after the last of them. The run then pulls only what this left: the
// roots never taken early, those whose early pull failed, and those the walk
// named again after they were taken (a change the early pull may have missed).
//
// Thread safety: every member may be called from any thread; one lock guards
// the whole state.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "document-store/store.h"

namespace quor {

class EarlyPulls {
 public:
  // Roots the walk of the peer's changes named (listed=true), or roots a
  // stored discover page brought or found held (listed=false). Gives back
  // those that now are both and were never offered before; they are marked
  // as offered.
  std::vector<ds::Hash32> match(const std::vector<ds::Hash32>& roots, bool listed);
  // Roots to pull early (of those match gave back, the ones to follow).
  void push(const std::vector<ds::Hash32>& roots);
  // Up to `n` roots to pull, waiting until `n` are there or the queue is
  // closed; empty once it is closed and drained, or stopped.
  std::vector<ds::Hash32> take(size_t n);
  // `roots` were pulled whole.
  void pulled(const std::vector<ds::Hash32>& roots);
  // No more roots come: take() hands out what is left, then nothing.
  void close();
  // The peer cannot be pulled this way: take() hands out nothing more, and
  // what was queued is left to the run.
  void stop();
  // Whether the run still has to pull `root` itself.
  bool left_to_run(const ds::Hash32& root) const;

 private:
  enum class State : uint8_t { Offered, Pulled, Relisted };
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  // Roots met on one side only; a root leaves them once offered, so a share
  // holds one entry per root here, not one per set.
  std::unordered_set<ds::Hash32, ds::Hash32Hasher> listed_, landed_;
  std::unordered_map<ds::Hash32, State, ds::Hash32Hasher> offered_;
  std::deque<ds::Hash32> ready_;
  bool closed_ = false;
  bool stopped_ = false;
};

}  // namespace quor
