#include "quor-sdk/sync/sync_peer.h"

#include <algorithm>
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

platform::Result<void, RpcError> peer_send(RpcClient& core, const PeerRecord& peer, ds::Bytes payload) {
  const auto start = std::chrono::steady_clock::now();
  // Built once, the payload moved in: a retry sends the same arguments again.
  ds::Array list;
  list.reserve(2);
  list.push_back(peer_send_map(peer));
  list.push_back(ds::bytes_value(std::move(payload)));
  ds::Value args = ds::array_value(std::move(list));
  for (;;) {
    auto r = core.request_keeping("peer.send", args);
    if (r) return {};
    if (r.error().kind != RpcError::Kind::Remote || r.error().code != 507) return fail(r.error());
    auto waited = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    if (waited.count() > 14) return fail(RpcError::remote(507, "peer.send: buffer full for 15s, giving up"));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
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
  if (!joined) return fail("join: " + joined.error().message);
  auto& r = joined.value();
  if (!r) return fail(r.error().display());
  return std::move(r.value());
}

}  // namespace quor
