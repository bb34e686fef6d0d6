// SignalBus: the backend's in-process publish and subscribe of named signals.
//
// A signal is a topic and a payload (a list of CBOR values). Every emission
// goes first to the in-process listeners, in the order they were added, on
// the emitting thread; then, once a target is set, as one stream item
// [topic, payload...] to every open request of the target's endpoint on the
// web interface's RpcServer.
//
// Thread safety: any thread may emit, add listeners or set the target. The
// locks "bus listeners" and "bus target" are held only to copy; listeners and
// the broadcast run with no bus lock held, so a listener may emit again.
// A poisoned lock throws PoisonedLock ("bus listeners poisoned",
// "bus target poisoned").
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "document-store/render.h"
#include "document-store/value.h"
#include "platform/guarded.h"
#include "quor-sdk/rpc_server.h"

namespace appbase {

using SignalListener = std::function<void(const std::string& topic, const std::vector<ds::Value>& payload)>;

class SignalBus {
 public:
  // No listeners, no target.
  static std::shared_ptr<SignalBus> create() { return std::shared_ptr<SignalBus>(new SignalBus()); }

  void emit(const std::string& topic, std::vector<ds::Value> payload = {});
  void add_listener(SignalListener listener);
  // Points the bus at (server, endpoint) and registers signals_method there,
  // replacing a handler of that name.
  void set_target(std::shared_ptr<quor::RpcServer> server, const std::string& endpoint);

 private:
  SignalBus() = default;
  struct Target {
    std::shared_ptr<quor::RpcServer> server;
    std::string endpoint;
  };
  platform::Guarded<std::vector<std::shared_ptr<SignalListener>>> listeners_{"bus listeners"};
  platform::Guarded<std::optional<Target>> target_{"bus target"};
};

// The application base's "signals": one item ["ok"], then the request stays
// open and receives every broadcast of its endpoint.
quor::RpcHandler signals_method();

// The store's renderer: the inner renderer, then "document.changed" (empty
// payload) on the bus after each successful batch that was not empty.
std::shared_ptr<ds::Renderer> make_render_notifier(std::shared_ptr<ds::Renderer> inner,
                                                   std::shared_ptr<SignalBus> bus);

}  // namespace appbase
