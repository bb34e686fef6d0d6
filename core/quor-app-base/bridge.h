// Window bridges: the road of every request of the web interface.
//
// The page sends an RPC map ({op, args, id}, or {end} to cancel) as CBOR to
// the shell command rpc_send; the command finds the window's RpcBridge in the
// BridgeRegistry and hands it the body; the bridge decodes it and dispatches
// it on the window's session with a reply sink that CBOR-encodes each reply
// and sends it over the channel that was bound when the request arrived.
// rpc_init binds a channel (set_channel); webui_log writes the page's log
// lines (write_webui_log).
//
// Thread safety: set_channel and send meet only at the lock "channel", held
// just to swap or copy the channel reference. A poisoned lock aborts
// ("channel mutex poisoned", "bridge registry poisoned").
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "document-store/value.h"
#include "platform/guarded.h"
#include "platform/result.h"
#include "quor-sdk/rpc_server.h"

namespace appbase {

// The shell's channel to one window's page: thread-safe, ordered delivery of
// raw byte messages. send reports the shell's error text.
class WindowChannel {
 public:
  virtual ~WindowChannel() = default;
  virtual platform::Result<void, std::string> send(const ds::Bytes& message) = 0;
};

// A channel that keeps what it is sent, for use where no window exists.
class MemoryChannel : public WindowChannel {
 public:
  platform::Result<void, std::string> send(const ds::Bytes& message) override;
  // Every message so far, decoded; a message that does not decode is skipped.
  std::vector<ds::Value> received() const;
  size_t count() const;

 private:
  platform::Guarded<std::vector<ds::Bytes>> messages_{"memory channel"};
};

// A request body as the shell delivers it: raw bytes or a JSON value.
using RequestBody = std::variant<ds::Bytes, nlohmann::json>;

class RpcBridge {
 public:
  RpcBridge(std::shared_ptr<quor::RpcServer> server, uint64_t session)
      : server_(std::move(server)), session_(session) {}

  // Replaces the bound channel; later requests reply on the new one.
  void set_channel(std::shared_ptr<WindowChannel> channel);
  // Decodes and dispatches; only body and CBOR errors come back here:
  // "rpc_send: body wasn't raw bytes or a JSON byte array: {}", "decode cbor: {}".
  platform::Result<void, std::string> send(const RequestBody& body);
  // The reply sink's body: encode and send; without a channel the reply is
  // dropped. Io "encode cbor: {}" or "channel send: {}"; OversizedFrame, and
  // nothing sent, past the frame cap.
  static platform::Result<void, quor::RpcError> reply(const std::shared_ptr<WindowChannel>& channel,
                                                      const ds::Value& message);

  uint64_t session() const { return session_; }
  const std::shared_ptr<quor::RpcServer>& server() const { return server_; }

 private:
  std::shared_ptr<quor::RpcServer> server_;
  uint64_t session_;
  platform::Guarded<std::shared_ptr<WindowChannel>> channel_{"channel"};
};

class BridgeRegistry {
 public:
  void insert(const std::string& label, std::shared_ptr<RpcBridge> bridge);
  std::shared_ptr<RpcBridge> get(const std::string& label) const;

 private:
  mutable platform::Guarded<std::unordered_map<std::string, std::shared_ptr<RpcBridge>>> bridges_{
      "bridge registry"};
};

// The line "[webui:{level}] {msg}[ {args}]" on stderr (returned as well, for
// tests); raw bytes fail with "webui_log expects JSON payload, got raw bytes".
platform::Result<std::string, std::string> write_webui_log(const RequestBody& body);

}  // namespace appbase
