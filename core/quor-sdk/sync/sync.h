// The pull driver: one entry per online peer, at most one pull task per peer
// at a time, and one more pull for any number of requests made during one.
//
// A pull asks the peer for "document.discover" since the peer's discover
// cursor (memory only), then "document.pull" for every root the roots
// provider names for the connection's local identity, since the cursor kept
// for (uid, root, peer key); every record is injected, the cursors move
// forward, the cursor store is flushed and on_changed hears whether anything
// changed. An edit whose prev this node does not hold marks a hole that no
// cursor would fill: its root is pulled again from the start in the same run. Failure lines go to stderr always; progress lines only with
// QUOR_SYNC_LOG.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "document-store/store.h"
#include "platform/guarded.h"
#include "quor-sdk/sync/sync_inject.h"
#include "quor-sdk/sync/sync_options.h"
#include "quor-sdk/sync/sync_peer.h"

namespace quor {

// Diagnostics form of a peer key: 8 hex digits of each id, the service id
// read as text, the protocol.
std::string short_peer_key(const std::string& key);

class SyncState : public std::enable_shared_from_this<SyncState> {
 public:
  static std::shared_ptr<SyncState> create(std::shared_ptr<ds::DocumentStore> store, SyncOptions options);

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
  bool has_peer(const std::string& key);
  uint64_t last_discover(const std::string& key);

 private:
  SyncState(std::shared_ptr<ds::DocumentStore> store, SyncOptions options);
  // inject_reply, keeping in `taken` what was new here. Once a whole reply
  // is in, note_gaps adds the roots of those edits whose prev is still
  // missing (a reply may carry an edit before its prev). commit() creates
  // what still waits in `batch` and says whether every genesis of the reply
  // landed.
  std::vector<InjectResult> take(const ds::Bytes& uid, const std::vector<SyncRecord>& records,
                                 std::vector<const SyncRecord*>& taken, ReceivedBatch& batch);
  bool commit(ReceivedBatch& batch);
  void note_gaps(const std::vector<const SyncRecord*>& taken, std::vector<ds::Hash32>& gaps);
  // Pulls each gap's root from its start (and the gaps those records name),
  // a bounded number per pull run; true when anything was applied.
  bool fill_gaps(const ds::Bytes& uid, PeerClient& client, std::vector<ds::Hash32> gaps);
  struct PeerEntry {
    ds::Bytes uid;
    std::shared_ptr<PeerClient> client;
    uint64_t last_discover = 0;
    bool running = false;
    bool again = false;
  };
  std::shared_ptr<ds::DocumentStore> store_;
  SyncOptions options_;
  std::shared_ptr<SyncCursorStore> progress_;
  platform::Guarded<std::unordered_map<std::string, PeerEntry>> peers_{"peers"};
  std::atomic<uint64_t> pulls_{0};
};

}  // namespace quor
