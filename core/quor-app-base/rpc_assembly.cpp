/*
 * Builds one RpcServer, registers the method groups on it and returns the handles the caller
 * keeps, with the bridge holding the server.
 */
#include "quor-app-base/rpc_assembly.h"

#include "quor-app-base/core_status.h"
#include "quor-app-base/debug_endpoints.h"
#include "quor-app-base/ds_endpoints.h"
#include "quor-app-base/local_endpoints.h"
#include "quor-app-base/schema_endpoints.h"

namespace appbase {

RpcAssembly build_rpc_server(const std::string& state_dir, std::shared_ptr<Services> services,
                             std::shared_ptr<SignalBus> bus, const AppContext& context,
                             const RegisterAppMethods& register_app) {
  auto server = std::make_shared<quor::RpcServer>();
  const uint64_t session = server->add_session();
  auto bridge = std::make_shared<RpcBridge>(server, session);
  register_core_signals(server, services, "core.signals");
  // The target is set before the status loop starts, so its signals have somewhere to go.
  bus->set_target(server, "signals");
  spawn_core_status_loop(bus, services);
  register_ds_endpoints(server, services, bus);
  register_schema_endpoints(server, services);
  register_debug_endpoints(server, services);
  register_local_endpoints(server, services, bus);
  if (register_app) register_app(server, services, bus, context);
  // Moved in this last statement, because the registrations above still need both pointers.
  return RpcAssembly{state_dir, std::move(services), std::move(bridge), std::move(bus)};
}

}  // namespace appbase
