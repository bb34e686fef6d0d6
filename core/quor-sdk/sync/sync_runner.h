// SyncRunner: the sync side of the application's link to the core.
//
// One event loop thread ("{protocol}-sync-events") takes the AppClient's
// events one at a time: a peer of the protocol coming online gets a server
// session, a per-peer RpcClient, a pull entry and a thread that follows the
// peer's "signals"; frames from the peer go to the session (requests) or the
// client (replies); everything queued for peers leaves through "peer.send"
// after every event and as soon as it is queued. When the link to the core
// drops, every peer counts as offline; the core announces them again after
// the reconnection.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "document-store/store.h"
#include "platform/result.h"
#include "quor-sdk/app_client.h"
#include "quor-sdk/rpc_client.h"
#include "quor-sdk/rpc_server.h"
#include "quor-sdk/signing.h"
#include "quor-sdk/sync/sync.h"
#include "quor-sdk/sync/sync_options.h"

namespace quor {

class SyncRunner {
 public:
  // Registers the sync methods and starts the event loop. The SyncState and
  // the protocol's server (for broadcasting "document.changed"), or "spawn
  // sync event loop: {}".
  static platform::Result<std::pair<std::shared_ptr<SyncState>, std::shared_ptr<RpcServer>>, std::string> start(
      SharedAppClient app, const std::string& name, std::shared_ptr<ds::DocumentStore> store, SyncOptions options);

  SyncRunner();
  // The server side of one event (sessions, routing). Follow-ups that need
  // the SyncState are the loop's (see event_loop).
  void handle_event(const AppEvent& event);
  std::optional<uint64_t> session_for(const PeerRecord& peer) const;
  std::shared_ptr<RpcClient> client_for(const PeerRecord& peer) const;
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
  };

 private:
  void drop_session(const std::string& key);
  std::shared_ptr<OutboundQueue> outbound_;
  ServerRegistry registry_;
  std::unordered_map<std::string, PeerSession> peer_sessions_;
  // Each per-peer client takes its request ids from a range of its own.
  static constexpr uint64_t kIdsPerClient = uint64_t(1) << 32;
  uint64_t next_client_ids_ = 1;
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
