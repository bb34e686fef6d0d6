// register_methods: the application's one registration step on the RpcServer
// that serves the web interface. Registers the twelve types, creates the
// rendered tables and video_progress, then inserts "signals" and the other
// methods in table order.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "document-store/render_sqlite.h"
#include "document-store/store.h"
#include "document-store/value.h"
#include "platform/result.h"
#include "quor-sdk/rpc_server.h"
#include "tessra/backend/data/invites.h"
#include "tessra/backend/data/peers.h"

namespace tessra::data {

// A one-shot request to the core: (operation, args) -> the reply's data or a
// failure text. Empty when no core is attached.
using CoreRequest = std::function<platform::Result<ds::Value, std::string>(const std::string&, const ds::Value&)>;

// Emits a topic with its payload on the application's signal bus.
using EmitSignal = std::function<void(const std::string& topic, const ds::Array& payload)>;

// The shared state the method entries capture.
struct AppServices {
  std::shared_ptr<ds::DocumentStore> store;
  ds::RenderedDbHandle rendered;
  std::string files_dir;
  CoreRequest core;  // empty: "no core attached"
  EmitSignal emit;   // empty: signals go nowhere
  // The invitation methods' store add path and local-key test (invites.h).
  AddDocument add_document{};
  IsLocalIdentity is_local_identity{};
  // The sessions the sync side reports; null: no peer is ever online.
  std::shared_ptr<PeerPresence> peers{};
  // Forgets every sync cursor ("system.nuke"); empty: there are none.
  std::function<void()> clear_sync_state{};
};

// The entries in registration order ("signals" first), each holding
// its own references to the state it needs.
std::vector<std::pair<std::string, quor::RpcHandler>> app_method_table(const AppServices& services);

// The "signals" handler: the items ["ok"] and ["backend.health",
// {"status": "ready"}], and no final reply, so the request stays a stream.
void signals_stream(quor::RpcRequest request, quor::RpcResponder responder);

// Blocks the calling thread on the rendered.db lock; call it before the
// server takes requests, never from a pool task.
void register_methods(quor::RpcServer& server, const AppServices& services);

}  // namespace tessra::data
