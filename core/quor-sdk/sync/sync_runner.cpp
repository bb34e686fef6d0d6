#include "quor-sdk/sync/sync_runner.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include "document-store/cbor.h"
#include "quor-sdk/sync/sync_peer.h"
#include "quor-sdk/sync/sync_protocol.h"

namespace quor {

namespace {

void purge_session_peers(SessionPeers& peers, const std::string& key) {
  auto map = platform::lock_or_throw(peers);
  for (auto it = map->begin(); it != map->end();)
    it = peer_key(it->second) == key ? map->erase(it) : std::next(it);
}

// Pauses between subscriptions to a peer whose stream keeps ending at once.
constexpr std::chrono::milliseconds kResubscribeFirst{100};
constexpr std::chrono::milliseconds kResubscribeMost{5000};
// As long as a request waits for its reply.
constexpr std::chrono::seconds kSignalsAnswerWithin{15};

// Follows the peer's "signals" for as long as its session lasts. A stream
// that ends before that (the peer dropped its session, or answered an
// error) or whose first item does not come in time is opened again; notices sent meanwhile are lost, so once the new
// one is open the peer is pulled.
void follow_peer_signals(std::string key, std::shared_ptr<RpcClient> client, std::shared_ptr<SyncState> state,
                         std::shared_ptr<std::atomic<bool>> ended) {
  std::chrono::milliseconds pause = kResubscribeFirst;
  for (bool again = false; !ended->load(); again = true) {
    if (again) {
      std::fprintf(stderr, "[sync] signals of %s ended; subscribing again\n", short_peer_key(key).c_str());
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, kResubscribeMost);
      if (ended->load()) return;
    }
    auto sub = client->subscribe("signals", ds::array_value());
    if (!sub) continue;
    // The peer answers at once; a subscription lost on its way (a link the
    // cores closed as a duplicate) would otherwise be waited on for good.
    bool timed_out = false;
    auto item = sub->next_until(std::chrono::steady_clock::now() + kSignalsAnswerWithin, &timed_out);
    if (timed_out) std::fprintf(stderr, "[sync] no answer to signals from %s\n", short_peer_key(key).c_str());
    for (; item; item = sub->next()) {
      if (!item->is_array() || item->array.empty()) continue;
      if (item->array[0].is_text("ok")) {
        pause = kResubscribeFirst;
        if (again) state->schedule_pull(key);
      } else if (item->array[0].is_text("document.changed")) {
        state->schedule_pull(key);
      }
    }
  }
}

// What a peer's frame is: a request to this side's server, a reply to its
// client, or neither.
enum class FrameKind { Other, Request, Reply };

FrameKind kind_of(const ds::Value& msg) {
  if (!msg.is_map()) return FrameKind::Other;
  bool reply = false;
  for (const auto& e : msg.map) {
    if (e.key.is_text("op")) return FrameKind::Request;
    if (e.key.is_text("ack") || e.key.is_text("err") || e.key.is_text("sig") || e.key.is_text("fin")) reply = true;
  }
  return reply ? FrameKind::Reply : FrameKind::Other;
}

void peer_went_offline(SyncLoopContext& ctx, const PeerRecord& peer) {
  const std::string key = peer_key(peer);
  ctx.state->remove_peer(key);
  purge_session_peers(*ctx.session_peers, key);
  if (ctx.on_peer_offline) ctx.on_peer_offline(peer);
}

}  // namespace

SyncRunner::SyncRunner(std::chrono::milliseconds keep_early_for)
    : outbound_(std::make_shared<OutboundQueue>()), keep_early_for_(keep_early_for) {
  // Below 2^62, so that ids stay under 2^63 (what a reply may carry) for
  // 2^30 more clients.
  std::random_device rd;
  next_client_ids_ = 1 + (uint64_t(rd()) % (uint64_t(1) << 30)) * kIdsPerClient;
}

std::optional<uint64_t> SyncRunner::session_for(const PeerRecord& peer) const {
  auto it = peer_sessions_.find(peer_key(peer));
  if (it == peer_sessions_.end()) return std::nullopt;
  return it->second.session;
}

std::shared_ptr<RpcClient> SyncRunner::client_for(const PeerRecord& peer) const {
  auto it = peer_sessions_.find(peer_key(peer));
  return it == peer_sessions_.end() ? nullptr : it->second.client;
}

std::shared_ptr<std::atomic<bool>> SyncRunner::ended_flag_for(const PeerRecord& peer) const {
  auto it = peer_sessions_.find(peer_key(peer));
  return it == peer_sessions_.end() ? nullptr : it->second.ended;
}

std::vector<PeerRecord> SyncRunner::session_records() const {
  std::vector<PeerRecord> out;
  for (const auto& [key, s] : peer_sessions_) out.push_back(s.peer);
  return out;
}

void SyncRunner::drop_session(const std::string& key) {
  auto it = peer_sessions_.find(key);
  if (it == peer_sessions_.end()) return;
  // Before fail_pending: the follower must see its stream's end as final.
  it->second.ended->store(true);
  if (auto server = registry_.find(it->second.protocol)) {
    auto open = server->take_session(it->second.session);
    auto& kept = left_open_[key];
    kept.insert(kept.end(), open.begin(), open.end());
  }
  it->second.client->fail_pending();
  peer_sessions_.erase(it);
}

void SyncRunner::handle_event(const AppEvent& event) {
  switch (event.kind) {
    case AppEvent::Kind::PeerOnline: {
      const std::string key = peer_key(event.peer);
      drop_session(key);
      auto server = registry_.find(event.peer.protocol);
      if (!server) return;
      const uint64_t session = server->add_session();
      if (auto left = left_open_.find(key); left != left_open_.end()) {
        const FrameSink tell = peer_reply_sink(outbound_, event.peer);
        for (uint64_t id : left->second) (void)tell(ds::map_value({{ds::text_value("fin"), ds::int_value(ds::Int(id))}}));
        left_open_.erase(left);
      }
      // A replaced client's ids stay taken: the peer may still answer or
      // stream to them, and such frames must not land on the new client's
      // requests.
      auto client = std::make_shared<RpcClient>(peer_reply_sink(outbound_, event.peer), nullptr, next_client_ids_);
      next_client_ids_ += kIdsPerClient;
      peer_sessions_[key] = PeerSession{event.peer.protocol, event.peer, std::move(client), session};
      return;
    }
    case AppEvent::Kind::PeerOffline:
      drop_session(peer_key(event.peer));
      early_.erase(peer_key(event.peer));
      return;
    case AppEvent::Kind::Frame: {
      auto it = peer_sessions_.find(peer_key(event.peer));
      auto decoded = ds::decode_cbor_item(event.data);
      if (!decoded) return;
      if (it == peer_sessions_.end()) return keep_early(event.peer, std::move(decoded).value());
      route_frame(it->second, std::move(decoded).value());
      return;
    }
    case AppEvent::Kind::Disconnected: {
      // Without the core no peer is reachable: every session ends here, and
      // the core's notices after the reconnection open them again.
      std::vector<std::string> keys;
      for (const auto& [key, s] : peer_sessions_) keys.push_back(key);
      for (const auto& key : keys) drop_session(key);
      early_.clear();
      return;
    }
    case AppEvent::Kind::Reconnected: return;
  }
}

void SyncRunner::route_frame(const PeerSession& s, ds::Value msg) {
  switch (kind_of(msg)) {
    case FrameKind::Request:
      if (auto server = registry_.find(s.protocol)) server->dispatch(msg, peer_reply_sink(outbound_, s.peer), s.session);
      return;
    case FrameKind::Reply: s.client->dispatch_response(std::move(msg)); return;
    case FrameKind::Other: return;
  }
}

// The peer's own online notice may come after its first requests (it heard
// of this side first). The sender is the core's peer record of the frame, as
// for the notice. Only requests are kept: a reply without a session is for a
// client already gone, whose ids no later client takes.
void SyncRunner::keep_early(const PeerRecord& peer, ds::Value msg) {
  if (!registry_.find(peer.protocol) || kind_of(msg) != FrameKind::Request) return;
  const auto now = std::chrono::steady_clock::now();
  expire_early(now);
  const std::string key = peer_key(peer);
  auto it = early_.find(key);
  if (it == early_.end() && early_.size() >= kEarlyPeers) {
    std::fprintf(stderr, "[sync] request from %s before its online notice dropped: too many such peers\n",
                 short_peer_key(key).c_str());
    return;
  }
  if (it == early_.end()) it = early_.emplace(key, EarlyFrames{now, {}}).first;
  if (it->second.frames.size() >= kEarlyFramesPerPeer) {
    std::fprintf(stderr, "[sync] request from %s before its online notice dropped: too many kept\n",
                 short_peer_key(key).c_str());
    return;
  }
  it->second.frames.push_back(std::move(msg));
}

void SyncRunner::expire_early(std::chrono::steady_clock::time_point now) {
  for (auto it = early_.begin(); it != early_.end();) {
    if (now - it->second.first < keep_early_for_) {
      ++it;
      continue;
    }
    std::fprintf(stderr, "[sync] %zu request(s) from %s dropped: no online notice came\n", it->second.frames.size(),
                 short_peer_key(it->first).c_str());
    it = early_.erase(it);
  }
}

void SyncRunner::route_early(const PeerRecord& peer) {
  expire_early(std::chrono::steady_clock::now());
  const std::string key = peer_key(peer);
  auto kept = early_.find(key);
  if (kept == early_.end()) return;
  std::vector<ds::Value> frames = std::move(kept->second.frames);
  early_.erase(kept);
  auto it = peer_sessions_.find(key);
  if (it == peer_sessions_.end()) return;
  for (ds::Value& msg : frames) route_frame(it->second, std::move(msg));
}

void SyncRunner::flush_outbound(RpcClient& core) {
  peer_send_in_order(
      core, [this] { return outbound_->try_recv(); },
      [this](const PeerRecord& peer, const ds::Bytes& payload, const RpcError& e) {
        std::fprintf(stderr, "rpc_app: peer.send failed for %s: %s\n", peer_key(peer).c_str(), e.display().c_str());
        // A request of ours that never left would wait for its time-out: it
        // fails now, and the pull that asked tries again.
        auto client = client_for(peer);
        if (!client) return;
        auto frame = ds::decode_cbor_item(payload);
        if (!frame || !frame.value().is_map() || !ds::map_get(frame.value().map, "op")) return;
        const ds::Value* id = ds::map_get(frame.value().map, "id");
        if (id && id->is_integer() && id->integer >= 0) client->fail_request(uint64_t(id->integer));
      });
}

void process_sync_event(SyncRunner& runner, SyncLoopContext& ctx, const AppEvent& event) {
  std::vector<PeerRecord> dropped;
  if (event.kind == AppEvent::Kind::Disconnected) dropped = runner.session_records();
  runner.handle_event(event);
  switch (event.kind) {
    case AppEvent::Kind::PeerOnline: {
      auto client = runner.client_for(event.peer);
      if (!client) return;
      auto peer_client = std::make_shared<PeerClient>(client, event.peer);
      ctx.state->add_peer(event.peer.luid, peer_client);
      if (auto session = runner.session_for(event.peer)) {
        auto map = platform::lock_or_throw(*ctx.session_peers);
        (*map)[*session] = event.peer;
      }
      auto ended = runner.ended_flag_for(event.peer);
      try {
        std::thread(follow_peer_signals, peer_key(event.peer), client, ctx.state, std::move(ended)).detach();
      } catch (const std::system_error&) {
        // that peer's notices then schedule no pulls
      }
      if (ctx.on_peer_online) ctx.on_peer_online(event.peer, client);
      // Last: the sync methods answer only peers of sessions they know.
      runner.route_early(event.peer);
      return;
    }
    case AppEvent::Kind::PeerOffline: peer_went_offline(ctx, event.peer); return;
    case AppEvent::Kind::Disconnected:
      for (const auto& peer : dropped) peer_went_offline(ctx, peer);
      return;
    default: return;
  }
}

platform::Result<std::pair<std::shared_ptr<SyncState>, std::shared_ptr<RpcServer>>, std::string> SyncRunner::start(
    SharedAppClient app, const std::string& name, std::shared_ptr<ds::DocumentStore> store, SyncOptions options) {
  auto session_peers = std::make_shared<SessionPeers>("session_peers");
  auto runner = std::make_shared<SyncRunner>();
  SyncLoopContext ctx{nullptr, session_peers, options.on_peer_online, options.on_peer_offline};
  ctx.state = register_sync_methods(runner->registry(), name, std::move(store), std::move(options), session_peers);
  auto server = runner->registry().server_for(name);
  // An event from the core ends the loop's wait for outbound items at once:
  // a peer's request or a file's next chunk waits for no timeout.
  if (auto guard = app->lock()) {
    std::weak_ptr<OutboundQueue> outbound = runner->outbound();
    (**guard)->on_event([outbound] {
      if (auto q = outbound.lock()) q->wake();
    });
  }
  try {
    std::thread([runner, app, ctx, name]() mutable {
      pthread_setname_np(pthread_self(), (name + "-sync-events").substr(0, 15).c_str());
      for (;;) {
        std::optional<AppEvent> event;
        {
          auto guard = app->lock();
          if (!guard) return;
          event = (**guard)->try_next_event();
        }
        if (event) process_sync_event(*runner, ctx, *event);
        {
          auto guard = app->lock();
          if (guard) runner->flush_outbound(*(**guard)->rpc());
        }
        // A reply queued for a peer (a file's next chunk, say) is sent at
        // once, and so is an event from the core (its hook wakes this wait);
        // the 20 ms bound is only a backstop.
        if (!event) runner->outbound()->wait_for_item(std::chrono::milliseconds(20));
      }
    }).detach();
  } catch (const std::system_error& e) {
    return platform::fail(std::string("spawn sync event loop: ") + e.what());
  }
  return std::make_pair(ctx.state, server);
}

}  // namespace quor
