// SyncRunner: the sync side of the application's link to the core.
//
// One event loop thread ("{protocol}-sync-events") takes the AppClient's
// events one at a time, each as soon as it arrives: a peer of the protocol
// coming online gets a server session, a per-peer RpcClient, a pull entry and
// a thread that follows the peer's "signals"; frames from the peer go to the
// session (requests) or the client (replies); everything queued for peers
// leaves through "peer.send" after every event and as soon as it is queued. A
// dropped session's open requests are answered {fin} when the peer comes
// online again (the peer may never have seen it go: the core can close one of
// two links of a pair and keep the other), so that the peer subscribes again;
// a follower whose stream ends while its session lives subscribes again
// (pausing longer each time it fails) and pulls once for what it may have
// missed. Per-peer client ids start at a random range, so that such a late
// {fin} cannot end a request of the same peer's next run. When the link to
// the core drops, every peer counts as offline; the core announces them again
// after the reconnection. A request from a peer whose online notice has not
// come yet (both sides came online at once) is kept, a few per peer for a few
// seconds, and handed to the session that the notice opens.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "document-store/store.h"
#include "platform/result.h"
#include "quor-sdk/app_client.h"
#include "quor-sdk/rpc_client.h"
#include "quor-sdk/rpc_server.h"
#include "quor-sdk/signing.h"
#include "quor-sdk/sync/sync.h"
#include "quor-sdk/sync/sync_options.h"
#include "quor-sdk/sync/sync_outbound.h"
#include "quor-sdk/sync/sync_servers.h"

namespace quor {

class SyncRunner {
 public:
  // Registers the sync methods and starts the event loop. The SyncState and
  // the protocol's server (for broadcasting "document.changed"), or "spawn
  // sync event loop: {}".
  static platform::Result<std::pair<std::shared_ptr<SyncState>, std::shared_ptr<RpcServer>>, std::string> start(
      SharedAppClient app, const std::string& name, std::shared_ptr<ds::DocumentStore> store, SyncOptions options);

  // Requests kept from peers without a session yet: this many peers, this
  // many frames each, for this long after the first.
  static constexpr size_t kEarlyPeers = 8;
  static constexpr size_t kEarlyFramesPerPeer = 8;
  static constexpr std::chrono::milliseconds kEarlyFor{5000};

  explicit SyncRunner(std::chrono::milliseconds keep_early_for = kEarlyFor);
  // The server side of one event (sessions, routing). Follow-ups that need
  // the SyncState are the loop's (see event_loop).
  void handle_event(const AppEvent& event);
  std::optional<uint64_t> session_for(const PeerRecord& peer) const;
  std::shared_ptr<RpcClient> client_for(const PeerRecord& peer) const;
  // Set once the peer's current session ends; its follower stops then.
  std::shared_ptr<std::atomic<bool>> ended_flag_for(const PeerRecord& peer) const;
  // Hands the requests kept from the peer before its session to that session
  // (once the session is known to the sync methods).
  void route_early(const PeerRecord& peer);
  // Drains the outbound queue through peer_send on the core's client.
  void flush_outbound(RpcClient& core);

  ServerRegistry& registry() { return registry_; }
  const std::shared_ptr<OutboundQueue>& outbound() const { return outbound_; }
  // The records of every current session.
  std::vector<PeerRecord> session_records() const;

  struct PeerSession {
    std::string protocol;
    PeerRecord peer;
    std::shared_ptr<RpcClient> client;
    uint64_t session = 0;
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
  };

 private:
  struct EarlyFrames {
    std::chrono::steady_clock::time_point first;
    std::vector<ds::Value> frames;  // decoded requests
  };

  void drop_session(const std::string& key);
  void route_frame(const PeerSession& s, ds::Value msg);
  void keep_early(const PeerRecord& peer, ds::Value msg);
  void expire_early(std::chrono::steady_clock::time_point now);
  std::shared_ptr<OutboundQueue> outbound_;
  ServerRegistry registry_;
  std::unordered_map<std::string, PeerSession> peer_sessions_;
  // Peer key -> ids of requests its dropped session left open, answered
  // {fin} once the peer is online again.
  std::unordered_map<std::string, std::vector<uint64_t>> left_open_;
  // Peer key -> requests that came before its online notice.
  std::unordered_map<std::string, EarlyFrames> early_;
  std::chrono::milliseconds keep_early_for_;
  // Each per-peer client takes its request ids from a range of its own.
  static constexpr uint64_t kIdsPerClient = uint64_t(1) << 32;
  uint64_t next_client_ids_;
};

// Everything one pass of the loop needs besides the runner.
struct SyncLoopContext {
  std::shared_ptr<SyncState> state;
  std::shared_ptr<SessionPeers> session_peers;
  std::function<void(const PeerRecord&, std::shared_ptr<RpcClient>)> on_peer_online;
  std::function<void(const PeerRecord&)> on_peer_offline;
};

// handle_event and its follow-up (pull entry, session map, signals thread,
// hooks) for one event.
void process_sync_event(SyncRunner& runner, SyncLoopContext& ctx, const AppEvent& event);

}  // namespace quor
