// The pull driver: one entry per online peer, at most one pull task per peer
// at a time, and one more pull for any number of requests made during one.
//
// A pull asks the peer for "document.changes" since its changes cursor
// (kept in the cursor store under kChangesCursor): the roots the peer holds
// changes under that this node may see; then "document.discover" since the
// peer's discover cursor (under kDiscoverCursor). A first walk, from the
// start of the peer's log, that goes on past its first page walks the rest
// beside discover, which asks once more when the walk is done, so that
// discover always ends after the walk. Of the roots
// the connection's local identity follows, those named and those never pulled
// from this peer are asked with "document.pull", since
// the cursor kept for (uid, root, peer key), many roots a request
// ("document.pull.roots", each reply stored in one batch; "document.pull" root
// by root for a peer without it) and several requests at a time; on the
// first walk of a peer's changes, a root it did not name counts as pulled up
// to the walk's end. The followed roots gone through are only those the
// walk named and those followed since the last clean run with the peer
// (SyncOptions::followed_since), so a notice costs what changed, not what is
// held. A peer without "document.changes" is asked for every root, as before. The
// changes cursor moves once every root it named is in. Both discover and
// pull are asked in pages: the next page is asked for as soon as one
// arrives, so the peer builds it while this node stores the one in hand; each
// page is injected in one batch and the cursor moves past it (and is flushed)
// before the next, so a run cut off mid-way goes on from the last page
// stored. Then on_changed hears whether anything changed. An edit whose prev this node does not hold marks a hole that no
// cursor would fill: its root is pulled again from the start in the same run.
// A run in which a request failed (or a reply or one of its records could
// not be read, verified or stored) is followed by another pull of that peer after a pause that starts
// short and doubles up to a cap; a clean run resets it, and a peer that went
// offline is not tried again. A run that stored many records ends with
// malloc_trim, handing the freed pages back. Failure lines go to stderr always; progress
// lines only with QUOR_SYNC_LOG.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "document-store/store.h"
#include "platform/guarded.h"
#include "quor-sdk/sync/sync_inject.h"
#include "quor-sdk/sync/sync_log.h"
#include "quor-sdk/sync/sync_options.h"
#include "quor-sdk/sync/sync_peer.h"
#include "quor-sdk/sync/sync_record.h"

namespace quor {

// Wakes one thread waiting for whichever of several tasks ends first: each
// task sets its own flag, then notifies; the waiter reads seen() before it
// looks at the flags, so no notice falls between the look and the wait.
class Wakeup {
 public:
  void notify() {
    {
      std::lock_guard<std::mutex> l(mu_);
      count_++;
    }
    cv_.notify_all();
  }
  uint64_t seen() {
    std::lock_guard<std::mutex> l(mu_);
    return count_;
  }
  void wait_past(uint64_t seen) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return count_ != seen; });
  }

 private:
  std::mutex mu_;  // guards count_
  std::condition_variable cv_;
  uint64_t count_ = 0;
};

// Work pull_pages does while the next page is on its way: `settle` runs as
// soon as `ready` says it would not wait, or not at all if the page comes
// first, and says whether to go on. Whatever makes `ready` true notifies
// `wake`, as the page's arrival does.
struct IdleWork {
  std::function<bool()> ready;
  std::function<bool()> settle;
  std::shared_ptr<Wakeup> wake;
};

// Diagnostics form of a peer key: 8 hex digits of each id, the service id
// read as text, the protocol.
std::string short_peer_key(const std::string& key);

// The root under which the cursor store keeps a peer's discover cursor; no
// document hashes to zeros.
inline constexpr ds::Hash32 kDiscoverCursor{};
// The root under which it keeps the peer's changes cursor.
inline constexpr ds::Hash32 kChangesCursor{0x01};
// The cursor of a root asked once and found empty.
inline constexpr uint64_t kAskedOnce = 1;
// Requests of one run's pulls side by side.
inline constexpr size_t kPullLanes = 4;
// Roots asked for in one "document.pull.roots" request.
inline constexpr size_t kRootsPerAsk = 256;
// Records a run stores at least before the heap is trimmed at its end.
inline constexpr uint64_t kTrimAfterRecords = 1000;
// Roots asked about in one "document.held" request.
inline constexpr size_t kHeldAsk = 8192;

class SyncState : public std::enable_shared_from_this<SyncState> {
 public:
  static std::shared_ptr<SyncState> create(std::shared_ptr<ds::DocumentStore> store, SyncOptions options);
  ~SyncState();

  // The pause before the retry after `failures` failed runs in a row (1 ..).
  static std::chrono::milliseconds retry_delay(unsigned failures);

  // Records or replaces the peer's entry (keeping its discover cursor) and
  // schedules a pull.
  void add_peer(ds::Bytes uid, std::shared_ptr<PeerClient> client);
  void remove_peer(const std::string& key);
  void schedule_pull(const std::string& key);
  // Schedules every peer whose local identity is uid.
  void trigger_pull(const ds::Bytes& uid);
  // The body of a pull task.
  void pull_from_peer(const std::string& key);
  InjectResult inject(const ds::Bytes& uid, const SyncRecord& record);

  const std::shared_ptr<ds::DocumentStore>& store() const { return store_; }
  const SyncOptions& options() const { return options_; }
  // Pulls begun so far (tests and diagnostics).
  uint64_t pulls_started() const { return pulls_.load(); }
  // Requests sent to peers by pull runs so far (discover, changes and pull
  // pages).
  uint64_t requests_sent() const { return requests_.load(); }
  // Pull runs under way now, and peers with an entry (tests wait for both to
  // reach zero before they free what the callbacks use).
  uint64_t pulls_running() const { return running_.load(); }
  size_t peer_count();
  bool has_peer(const std::string& key);
  uint64_t last_discover(const std::string& key);

 private:
  SyncState(std::shared_ptr<ds::DocumentStore> store, SyncOptions options);
  // What one reply brought that was new here: the records, and the edits
  // among them with the prev they name.
  struct Taken {
    std::vector<const SyncRecord*> records;
    std::vector<EditLink> edits;
  };
  // inject_reply, keeping in `taken` what was new here. Once a whole reply
  // is in, note_gaps adds the roots of those edits whose prev is still
  // missing (a reply may carry an edit before its prev). commit() creates
  // what still waits in `batch` and says whether every genesis of the reply
  // landed.
  std::vector<InjectResult> take(const ds::Bytes& uid, const std::vector<SyncRecord>& records, Taken& taken,
                                 ds::ReceivedBatch& batch, ReplyAhead* ahead = nullptr);
  bool commit(ds::ReceivedBatch& batch);
  void note_gaps(const Taken& taken, std::vector<ds::Hash32>& gaps);
  // Pulls each gap's root from its start (and the gaps those records name),
  // a bounded number per pull run; true when anything was applied.
  // Any failure is counted into *failed.
  bool fill_gaps(const ds::Bytes& uid, const std::shared_ptr<PeerClient>& client, std::vector<ds::Hash32> gaps,
                 bool* failed);
  // Asks `op` page after page from `since` (args(since) the request's
  // arguments), asking for the next page before `store` takes this one; a
  // page is decoded and its first windows looked at (look_ahead, handed to
  // `store`) as soon as it arrives, while the page before is being stored.
  // `store` says whether to go on. False when a request, a reply or a store
  // step failed; the failure is logged under `what`. `uid` is the local
  // identity the records are stored for. `idle`, when given, is work done
  // while the next page is not in yet (IdleWork).
  bool pull_pages(const std::shared_ptr<PeerClient>& client, const ds::Bytes& uid, const std::string& what,
                  const std::string& op,
                  const std::function<ds::Value(uint64_t)>& args, uint64_t since,
                  const std::function<bool(ReplyPage&, ReplyAhead*)>& store,
                  const IdleWork* idle = nullptr);
  static std::function<ds::Value(uint64_t)> pull_args(const ds::Hash32& root);
  struct HashOfRoot {
    size_t operator()(const ds::Hash32& h) const {
      size_t v = 0;
      for (size_t i = 0; i < sizeof v; i++) v = (v << 8) | h[i];
      return v;
    }
  };
  enum class ChangesRead { Done, More, Unknown, Failed };
  // Asks "document.changes" page after page from `since` into `listed`, at
  // most `pages` of them (More when the walk goes on past them); *mark is
  // where the walk ended. Unknown when the peer lacks the method.
  // Roots named only for their own change go to `named`. `on_listed`, when
  // set, is handed each page's listed roots as the page arrives.
  ChangesRead read_changes(const std::shared_ptr<PeerClient>& client, uint64_t since,
                           std::unordered_set<ds::Hash32, HashOfRoot>& listed,
                           std::unordered_set<ds::Hash32, HashOfRoot>& named, uint64_t* mark,
                           size_t pages = SIZE_MAX,
                           const std::function<void(const std::vector<ds::Hash32>&)>& on_listed = {});
  // Which of `roots` the peer holds and lets this node see ("document.held",
  // kHeldAsk roots a request); nothing when a request failed.
  std::optional<std::vector<ds::Hash32>> read_held(const std::shared_ptr<PeerClient>& client,
                                                   const std::vector<ds::Hash32>& roots);
  // Pulls one root from its cursor, moving the cursor past what was stored;
  // `mu` guards *changed and gaps, shared with the roots pulled beside it.
  bool pull_root(const std::shared_ptr<PeerClient>& client, const ds::Bytes& uid, const std::string& key,
                 const ds::Hash32& root, bool* changed, std::vector<ds::Hash32>& gaps, std::mutex& mu);
  // Pulls `group` with "document.pull.roots", each reply's records stored in
  // one batch and each root's cursor moved past them, until every root is
  // in; *unknown when the peer lacks the method.
  bool pull_group(const std::shared_ptr<PeerClient>& client, const ds::Bytes& uid, const std::string& key,
                  const std::vector<ds::Hash32>& group, bool* changed, std::vector<ds::Hash32>& gaps, std::mutex& mu,
                  bool* unknown);
  // pull_group of `roots` kRootsPerAsk at a time, kPullLanes groups side by
  // side (pull_root of each, for a peer without it); false when any failed.
  bool pull_roots(const std::shared_ptr<PeerClient>& client, const ds::Bytes& uid, const std::string& key,
                  const std::vector<ds::Hash32>& roots, bool* changed, std::vector<ds::Hash32>& gaps);
  // Whether `client` is still the listed client of its peer.
  bool still_listed(const std::shared_ptr<PeerClient>& client);
  // Moves the peer's discover cursor forward, in memory and in the store.
  void set_discover_mark(const std::string& key, const ds::Bytes& uid, uint64_t mark);
  // Pulls the peer again after `delay`, unless it went away meanwhile.
  void retry_later(const std::string& key, std::chrono::milliseconds delay);
  struct PeerEntry {
    ds::Bytes uid;
    std::shared_ptr<PeerClient> client;
    uint64_t last_discover = 0;
    // The followed_since mark of the last clean run: the roots followed up
    // to it have been gone through with this peer.
    uint64_t followed_mark = 0;
    bool running = false;
    bool again = false;
    unsigned failures = 0;       // failed runs in a row
    bool retry_pending = false;  // a retry_later wait is under way
  };
  // Wakes the retry waits when the state goes away.
  struct RetryClock {
    std::mutex mu;  // guards closed
    std::condition_variable cv;
    bool closed = false;
  };
  std::shared_ptr<ds::DocumentStore> store_;
  SyncOptions options_;
  std::shared_ptr<SyncCursorStore> progress_;
  platform::Guarded<std::unordered_map<std::string, PeerEntry>> peers_{"peers"};
  std::atomic<uint64_t> pulls_{0};
  std::atomic<uint64_t> requests_{0};
  std::atomic<uint64_t> landed_{0};  // records stored by pull runs
  std::atomic<uint64_t> running_{0};
  std::shared_ptr<RetryClock> retry_clock_ = std::make_shared<RetryClock>();
};

}  // namespace quor
