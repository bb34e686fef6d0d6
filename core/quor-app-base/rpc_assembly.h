// The RpcServer that serves the web interface: the server, the session and
// bridge of window "main", the SignalBus pointed at its "signals", the core
// status loop, and every method group, in a fixed order (a later
// registration of a name replaces the earlier one):
//   core.signals; signals (the bus); document.*; schema.*; debug.*; the local
//   store methods (document.get, trash.*, document.purge); then the
//   application's own registration, whose "signals" replaces the bus's.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "document-store/render_sqlite.h"
#include "quor-app-base/bridge.h"
#include "quor-app-base/services.h"
#include "quor-app-base/signal_bus.h"
#include "quor-sdk/rpc_server.h"

namespace appbase {

// What the application's method registration receives besides the server.
struct AppContext {
  std::string files_dir;          // "files" under the state directory
  ds::RenderedDbHandle rendered;  // the shared rendered.db connection
};

using RegisterAppMethods = std::function<void(const std::shared_ptr<quor::RpcServer>& server,
                                              const std::shared_ptr<Services>& services,
                                              const std::shared_ptr<SignalBus>& bus, const AppContext& context)>;

struct RpcAssembly {
  std::string state_dir;
  std::shared_ptr<Services> services;
  std::shared_ptr<RpcBridge> bridge;  // window "main"
  std::shared_ptr<SignalBus> bus;
};

// `register_app` may be empty (no application methods).
RpcAssembly build_rpc_server(const std::string& state_dir, std::shared_ptr<Services> services,
                             std::shared_ptr<SignalBus> bus, const AppContext& context,
                             const RegisterAppMethods& register_app);

}  // namespace appbase
