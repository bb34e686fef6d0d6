// Start-up of document sync: the SyncRunner of the application's protocol,
// the bus listener that turns "sync.trigger_pull" into pulls, the page's one
// change tick per pull run that landed records, and the throttled notices
// that tell this node's followers of its local writes.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "document-store/render.h"
#include "quor-app-base/services.h"
#include "quor-app-base/signal_bus.h"
#include "quor-app-base/sync_progress.h"
#include "quor-sdk/rpc_server.h"
#include "quor-sdk/sync/sync.h"
#include "quor-sdk/sync/sync_notify.h"
#include "quor-sdk/sync/sync_options.h"

namespace appbase {

struct SyncStarted {
  std::shared_ptr<quor::SyncState> state;
  // The protocol's server, facing peers: its endpoint "signals" carries this
  // node's notices to its followers.
  std::shared_ptr<quor::RpcServer> server;
};

// Nothing when the services hold no AppClient (the application then runs
// without sync) or the event loop cannot be started (written to stderr).
//
// `quiet_renderer`, when given, is rendered.db's own writer without the
// bus's notices: sync renders what it receives through it (marks cleared as
// by the store's renderer), and a pull run that landed records emits one
// "document.changed" on the bus once all of them are rendered, before
// options.on_changed hears the run's flag. The page then reads its lists once
// a run instead of once a batch. Without it sync renders through the store's
// own renderer, whose every batch is announced.
std::optional<SyncStarted> start_sync(const Services& services, const std::shared_ptr<SignalBus>& bus,
                                      const std::string& protocol, quor::SyncOptions options,
                                      std::shared_ptr<ds::Renderer> quiet_renderer = nullptr);

// "sync.trigger_pull" with a byte string first: pull every peer of that
// local identity. Any other topic or payload is ignored.
SignalListener sync_trigger_listener(std::shared_ptr<quor::SyncState> state);

// Every "peer.notify" on the bus (a local write) through a NotifyThrottle
// into the "document.changed" notice on `server`'s "signals", which the
// peers that follow this node pull on. The throttle is returned for tests.
std::shared_ptr<quor::NotifyThrottle> notify_followers_of_writes(SignalBus& bus,
                                                                 const std::shared_ptr<quor::RpcServer>& server,
                                                                 quor::ThrottleHooks hooks = {});

// The sync_progress.db store as the pull driver's cursor store.
std::shared_ptr<quor::SyncCursorStore> progress_cursors(std::shared_ptr<SyncProgress> progress);

}  // namespace appbase
