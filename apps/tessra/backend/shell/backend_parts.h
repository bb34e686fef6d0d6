// The backend start without a window: everything start_backend builds, held by the
// caller for the life of the process. start_backend puts these into the shell's managed
// state; tests drive two of them side by side, each attached to a core of its own.
#pragma once
#include <memory>
#include <string>

#include "platform/result.h"
#include "quor-app-base/bridge.h"
#include "quor-app-base/services.h"
#include "quor-app-base/signal_bus.h"
#include "quor-app-base/sync_progress.h"
#include "quor-sdk/sync/sync.h"
#include "tessra/backend/transfer/transfer_queue.h"
#include "tessra/backend/transfer/transfer_worker.h"

namespace tessra::shell {

struct BackendParts {
  std::shared_ptr<appbase::BridgeRegistry> registry;  // the bridge of window "main"
  std::shared_ptr<appbase::Services> services;
  std::shared_ptr<appbase::SignalBus> bus;
  std::shared_ptr<appbase::SyncProgress> progress;
  std::shared_ptr<transfer::TransferQueue> transfers;
  std::shared_ptr<quor::SyncState> sync;  // null when no core answered at the start
  // Last, so it goes first: the downloads end before anything they write to.
  std::shared_ptr<transfer::TransferWorker> transfer_worker;
};

// The steps of start_backend in order; the error text is the failing step's.
platform::Result<BackendParts, std::string> build_backend(const std::string& state_dir,
                                                          const std::string& socket_path);

}  // namespace tessra::shell
