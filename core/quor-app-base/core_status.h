// The core's own signal stream, passed on in two forms.
//
// The status loop (one thread for the life of the process) subscribes to the
// core's "signals", publishes every core signal on the SignalBus under its
// own name, and announces the connection with "core.connected" [false] (at
// start and whenever a stream ends) and [true] (once a subscription has been
// sent). Failed attempts are retried, and no attempt starts less than 1 s
// after the previous one, so a stream that ends at once does not spin.
// "core.error" ["core unavailable"] ends the loop when there is no core
// client or its lock is poisoned.
//
// The method "core.signals" does the same for one requester: a thread per
// request sends ["core.connected", b] and [topic, values...] as stream items
// and ends with 500 "core unavailable" where the loop would publish
// "core.error". The thread also ends when the request is cancelled or its
// session goes away.
//
// The "app" lock is held only while subscribing, never while waiting.
#pragma once

#include <memory>
#include <string>

#include "quor-app-base/services.h"
#include "quor-app-base/signal_bus.h"
#include "quor-sdk/rpc_server.h"

namespace appbase {

// Starts the status loop on a detached thread.
void spawn_core_status_loop(std::shared_ptr<SignalBus> bus, std::shared_ptr<Services> services);

// Registers the "core.signals" handler under `method`.
void register_core_signals(const std::shared_ptr<quor::RpcServer>& server, std::shared_ptr<Services> services,
                           const std::string& method);

}  // namespace appbase
