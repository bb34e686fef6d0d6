// Start-up of document sync: the SyncRunner of the application's protocol
// and the bus listener that turns "sync.trigger_pull" into pulls.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "quor-app-base/services.h"
#include "quor-app-base/signal_bus.h"
#include "quor-app-base/sync_progress.h"
#include "quor-sdk/rpc_server.h"
#include "quor-sdk/sync/sync.h"
#include "quor-sdk/sync/sync_options.h"

namespace appbase {

struct SyncStarted {
  std::shared_ptr<quor::SyncState> state;
  // The protocol's server: the caller broadcasts "document.changed" on its
  // endpoint "signals" to the peers that follow this node.
  std::shared_ptr<quor::RpcServer> server;
};

// Nothing when the services hold no AppClient (the application then runs
// without sync) or the event loop cannot be started (written to stderr).
std::optional<SyncStarted> start_sync(const Services& services, const std::shared_ptr<SignalBus>& bus,
                                      const std::string& protocol, quor::SyncOptions options);

// "sync.trigger_pull" with a byte string first: pull every peer of that
// local identity. Any other topic or payload is ignored.
SignalListener sync_trigger_listener(std::shared_ptr<quor::SyncState> state);

// The sync_progress.db store as the pull driver's cursor store.
std::shared_ptr<quor::SyncCursorStore> progress_cursors(std::shared_ptr<SyncProgress> progress);

}  // namespace appbase
