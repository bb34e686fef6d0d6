/*
 * Carries messages to peers through the core as peer.send requests. peer_send repeats one payload
 * until the core takes it, and peer_send_in_order keeps several requests in flight and falls back
 * on the same retry for one that is refused. peer_reply_sink does not send: it encodes a frame and
 * leaves it in the OutboundQueue. PeerClient goes the other way round, making a request and
 * waiting for its answer. Only a remote 507 is retried; other errors go back to the caller.
 */
#include "quor-sdk/sync/sync_peer.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <optional>
#include <thread>

#include "platform/runtime.h"
#include "quor-sdk/frames.h"

namespace quor {

using platform::fail;

ds::Value peer_send_map(const PeerRecord& peer) {
  ds::Map m;
  m.push_back({ds::text_value("luid"), ds::bytes_value(peer.luid)});
  m.push_back({ds::text_value("ruid"), ds::bytes_value(peer.ruid)});
  m.push_back({ds::text_value("rhid"), ds::bytes_value(peer.rhid)});
  m.push_back({ds::text_value("rsid"), ds::bytes_value(peer.rsid)});
  m.push_back({ds::text_value("protocol"), ds::text_value(peer.protocol)});
  return ds::map_value(std::move(m));
}

ds::Value peer_send_args(const PeerRecord& peer, ds::Bytes payload) {
  ds::Array list;
  list.reserve(2);
  list.push_back(peer_send_map(peer));
  list.push_back(ds::bytes_value(std::move(payload)));
  return ds::array_value(std::move(list));
}

// The caller supplies `start`, so time it has already spent waiting counts towards the limit.
// `args` stays with the caller and serves every round.
platform::Result<void, RpcError> peer_send_again(RpcClient& core, ds::Value& args,
                                                 std::chrono::steady_clock::time_point start) {
  for (;;) {
    auto r = core.request_keeping("peer.send", args);
    if (r) return {};
    if (r.error().kind != RpcError::Kind::Remote || r.error().code != 507) return fail(r.error());
    auto waited = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    // The cast to seconds drops fractions: 14.9 s counts as 14 and is tried again, 15.0 s counts
    // as 15 and gives up.
    if (waited.count() > 14) return fail(RpcError::remote(507, "peer.send: buffer full for 15s, giving up"));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
}

platform::Result<void, RpcError> peer_send(RpcClient& core, const PeerRecord& peer, ds::Bytes payload) {
  // Built once, the payload moved in: a retry sends the same arguments again.
  ds::Value args = peer_send_args(peer, std::move(payload));
  return peer_send_again(core, args, std::chrono::steady_clock::now());
}

void peer_send_in_order(RpcClient& core, const std::function<std::optional<std::pair<PeerRecord, ds::Bytes>>()>& next,
                        const std::function<void(const PeerRecord&, const ds::Bytes&, const RpcError&)>& failed) {
  // The payload inside peer.send's arguments: [peer, payload].
  auto payload_of = [](const ds::Value& args) -> const ds::Bytes& {
    // Static because the lambda returns a reference: a local empty value would be gone before
    // failed() reads it.
    static const ds::Bytes kNone;
    return args.is_array() && args.array.size() > 1 && args.array[1].is_bytes() ? args.array[1].bytes : kNone;
  };
  // The arguments are kept until the reply is in, because a 507 needs them for the retry and a
  // failure needs the payload for failed().
  struct InFlight {
    PeerRecord peer;
    ds::Value args;
    size_t bytes;
    PendingRequest reply;
  };
  std::deque<InFlight> flight;
  size_t bytes = 0;
  for (;;) {
    // The byte bound is tested before a payload joins, so one payload may overshoot it: with 1 MiB
    // in flight a 3 MiB payload still goes, and the next one waits. With nothing in flight `bytes`
    // is 0, so a payload of any size can go.
    while (flight.size() < kPeerSendWindow && (flight.empty() || bytes < kPeerSendWindowBytes)) {
      auto item = next();
      if (!item) break;
      // Read before the payload is moved into the arguments; the same number is subtracted again
      // once the request is answered.
      size_t n = item->second.size();
      ds::Value args = peer_send_args(item->first, std::move(item->second));
      auto started = core.start("peer.send", args);
      if (!started) {
        failed(item->first, payload_of(args), started.error());
        // This payload never got into flight, so it takes up no window and the loop asks for the
        // next one.
        continue;
      }
      flight.push_back(InFlight{std::move(item->first), std::move(args), n, std::move(started).value()});
      bytes += n;
    }
    // With nothing in flight the inner loop ends only when next() has nothing, so all the work is
    // done here.
    if (flight.empty()) return;
    // Replies are awaited oldest first. The reference stays valid until pop_front, which must
    // therefore come last. The retry's time limit runs from the start of this wait, not from when
    // the request was made.
    InFlight& f = flight.front();
    const auto start = std::chrono::steady_clock::now();
    auto r = f.reply.wait(REQUEST_TIMEOUT);
    // The core's queue towards the peer was full (another sender filled it):
    // this one again on its own, as peer_send does.
    if (!r && r.error().kind == RpcError::Kind::Remote && r.error().code == 507) {
      auto again = peer_send_again(core, f.args, start);
      if (!again) failed(f.peer, payload_of(f.args), again.error());
    } else if (!r) {
      failed(f.peer, payload_of(f.args), r.error());
    }
    bytes -= f.bytes;
    flight.pop_front();
  }
}

FrameSink peer_reply_sink(std::shared_ptr<OutboundQueue> queue, PeerRecord peer) {
  return [queue = std::move(queue), peer = std::move(peer)](const ds::Value& frame) -> platform::Result<void, RpcError> {
    ds::Bytes bytes;
    try {
      bytes = encode_value(frame);
    } catch (const std::exception& e) {
      return fail(RpcError::decode(std::string("encode reply: ") + e.what()));
    }
    // Room for the peer.send request around it, which must fit a frame too.
    if (bytes.size() > MAX_FRAME_BODY - kPeerSendOverhead)
      return fail(RpcError::oversized_frame(static_cast<uint32_t>(std::min<size_t>(bytes.size(), UINT32_MAX))));
    // The result is not needed: after a timeout the frame is queued anyway, and a closed queue
    // shows in send. `peer` is copied there because the sink can be called for further frames.
    queue->wait_for_room(kOutboundRoomBytes, kOutboundRoomWait);
    if (!queue->send(peer, std::move(bytes))) return fail(RpcError::disconnected());
    return {};
  };
}

PeerClient::PeerClient(std::shared_ptr<RpcClient> client, const PeerRecord& peer)
    : key_(quor::peer_key(peer)), remote_uid_(peer.ruid), client_(std::move(client)) {}

platform::Result<ds::Value, std::string> PeerClient::request(const std::string& op, ds::Value args) const {
  // A pool thread waits, so the caller's own thread could run other work;
  // the elastic pool never starves the reply this waits for.
  auto client = client_;
  auto task = platform::spawn_blocking(
      [client, op, args = std::move(args)]() mutable { return client->request(op, std::move(args)); });
  auto joined = platform::block_on(std::move(task));
  // Two layers can fail, the pool task itself and the request inside it; both come back as text,
  // the first marked "join: ".
  if (!joined) return fail("join: " + joined.error().message);
  auto& r = joined.value();
  if (!r) return fail(r.error().display());
  return std::move(r.value());
}

}  // namespace quor
