// The transfer start: run once by the backend start, after the application's
// RpcServer, the signal bus and the sync-progress store exist. It creates the
// TransferQueue, starts sync for the protocol "tessra" with hooks that keep
// the online peers current and turn changes brought by sync into the local
// "document.changed", serves "document.file" and "document.fileMeta" on the
// sync protocol's RpcServer, installs the peer.notify throttle on the bus
// and starts the transfer worker. The caller then registers the transfer
// methods on the application's server with the returned queue.
//
// The bus and the sync start come in as small function sets, so that the
// backend start wires them to the application base in a few lines.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"
#include "quor-sdk/rpc_client.h"
#include "quor-sdk/rpc_server.h"
#include "quor-sdk/value_readers.h"
#include "tessra/backend/transfer/file_serve.h"
#include "tessra/backend/transfer/notify_throttle.h"
#include "tessra/backend/transfer/transfer_queue.h"
#include "tessra/backend/transfer/transfer_worker.h"

namespace tessra::transfer {

using BusListener = std::function<void(const std::string& topic, const std::vector<ds::Value>& payload)>;

// What the transfer start uses of the signal bus.
struct BusHooks {
  EmitFn emit;
  std::function<void(BusListener)> add_listener;
};

// The hooks handed to the sync start.
struct SyncHooks {
  std::function<void(bool changed)> on_changed;  // end of every pull run
  std::function<void(const quor::PeerRecord&, std::shared_ptr<quor::RpcClient>)> on_peer_online;
  std::function<void(const quor::PeerRecord&)> on_peer_offline;
};

struct SyncHandles {
  std::shared_ptr<void> state;             // kept for the life of the process
  std::shared_ptr<quor::RpcServer> server;  // the protocol's server, facing peers
};

// The application base's sync start, bound to its runtime, sync-roots
// provider and progress store; nothing when no core is attached. With the
// sync runner it is a few lines:
//   [&](const std::string& protocol, SyncHooks h) -> std::optional<SyncHandles> {
//     if (!app) return std::nullopt;
//     options.on_changed = h.on_changed; ... (the two peer hooks likewise)
//     auto r = quor::SyncRunner::start(app, protocol, store, options);
//     if (!r) return std::nullopt;
//     return SyncHandles{r.value().first, r.value().second};
//   }
using StartSyncFn = std::function<std::optional<SyncHandles>(const std::string& protocol, SyncHooks hooks)>;

struct TransferStartOptions {
  WorkerOptions worker;
  FileServeOptions serve;
  ThrottleHooks throttle;
};

struct TransferStarted {
  std::shared_ptr<TransferQueue> queue;
  std::optional<SyncHandles> sync;            // absent without a core
  std::shared_ptr<NotifyThrottle> throttle;  // absent without a core
  std::shared_ptr<TransferWorker> worker;    // its end stops the downloads
};

// on_changed as installed: "document.changed" with an empty payload when
// `changed`, then the callback installed before (if any) with the flag.
std::function<void(bool)> make_change_notifier(EmitFn emit, std::function<void(bool)> previous);

// Partial downloads that no live process holds are removed first. Without
// a core the start logs it and goes on: downloads stay queued with
// no peer. Fails only when the worker thread cannot be started.
platform::Result<TransferStarted, std::string> transfer_spawn(BusHooks bus, std::filesystem::path state_dir,
                                                             const StartSyncFn& start_sync,
                                                             std::function<void(bool)> previous_on_changed,
                                                             TransferStartOptions options = {});

}  // namespace tessra::transfer
