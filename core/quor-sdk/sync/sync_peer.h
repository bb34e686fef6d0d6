// Peer messaging: every RPC map for a peer travels as an opaque byte string
// through the core ("peer.send" out, Frame events in).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <utility>
#include <memory>
#include <string>

#include "document-store/value.h"
#include "platform/result.h"
#include "quor-sdk/rpc_client.h"
#include "quor-sdk/rpc_error.h"
#include "quor-sdk/sync/sync_outbound.h"
#include "quor-sdk/value_readers.h"

namespace quor {

// Hands one payload for one peer to the core through `core`. While the core
// answers 507 (its buffer towards the peer is full) the call is repeated
// every 30 ms; after 15 whole seconds it gives up with Remote 507
// "peer.send: buffer full for 15s, giving up". Any other error returns at
// once.
platform::Result<void, RpcError> peer_send(RpcClient& core, const PeerRecord& peer, ds::Bytes payload);

// Requests in flight at most, and about the bytes they carry, when payloads
// are handed over in a row: the core's send queue towards a peer holds them
// without refusing (link/link.h), and the link never waits for the next one.
inline constexpr size_t kPeerSendWindow = 4;
inline constexpr size_t kPeerSendWindowBytes = size_t(2) << 20;

// peer.send of each payload next() gives, in order, with up to
// kPeerSendWindow requests in flight; a request the core refused with 507 is
// repeated on its own as peer_send does. Each failure goes to failed(), with
// the payload that did not go. Returns once next() has nothing and every
// request is answered.
void peer_send_in_order(RpcClient& core, const std::function<std::optional<std::pair<PeerRecord, ds::Bytes>>()>& next,
                        const std::function<void(const PeerRecord&, const ds::Bytes&, const RpcError&)>& failed);

// The {luid, ruid, rhid, rsid, protocol} map of "peer.send".
ds::Value peer_send_map(const PeerRecord& peer);

// What the "peer.send" request adds around a payload, at most.
inline constexpr size_t kPeerSendOverhead = 4096;

// How long a sink waits for room in the outbound queue before it queues
// its frame anyway.
inline constexpr std::chrono::milliseconds kOutboundRoomWait{2000};

// A frame sink for one peer: encodes the map and queues it for the runner's
// next flush, once the queue holds at most kOutboundRoomBytes (off the
// consumer's thread; see OutboundQueue::wait_for_room). Decode "encode
// reply: {}" when it cannot be encoded, OversizedFrame when it would not fit
// a frame inside "peer.send", Disconnected when the queue is closed.
FrameSink peer_reply_sink(std::shared_ptr<OutboundQueue> queue, PeerRecord peer);

// How the pull driver talks to one peer.
class PeerClient {
 public:
  PeerClient(std::shared_ptr<RpcClient> client, const PeerRecord& peer);
  const std::string& peer_key() const { return key_; }
  const ds::Bytes& remote_uid() const { return remote_uid_; }
  // The reply's data, or the error's display text ("rpc error {}: {}" for a
  // peer's error reply). Runs on a pool thread and waits for it.
  platform::Result<ds::Value, std::string> request(const std::string& op, ds::Value args) const;

 private:
  std::string key_;
  ds::Bytes remote_uid_;
  std::shared_ptr<RpcClient> client_;
};

}  // namespace quor
