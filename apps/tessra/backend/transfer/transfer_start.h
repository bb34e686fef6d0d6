// The transfer start, in two steps around the sync start of the backend
// start (shell/backend_appbase.cpp): open_transfers before it, because sync's
// peers feed the queue (transfer_peer_online, transfer_peer_offline), and
// start_transfers after it, because peers fetch files on the sync protocol's
// RpcServer. The caller then registers the transfer methods on the
// application's server with the queue.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "platform/result.h"
#include "quor-sdk/rpc_client.h"
#include "quor-sdk/rpc_server.h"
#include "quor-sdk/value_readers.h"
#include "tessra/backend/transfer/emit.h"
#include "tessra/backend/transfer/file_serve.h"
#include "tessra/backend/transfer/transfer_queue.h"
#include "tessra/backend/transfer/transfer_worker.h"

namespace tessra::transfer {

struct TransferStartOptions {
  WorkerOptions worker;
  FileServeOptions serve;
};

// The queue over state_dir/files. Partial downloads that no live process
// holds are removed first.
std::shared_ptr<TransferQueue> open_transfers(const std::filesystem::path& state_dir, EmitFn emit);

// Sync's peer hooks for the queue: a peer of the protocol came online (its
// client fetches files) or went away. Both log the peer.
void transfer_peer_online(TransferQueue& queue, const quor::PeerRecord& peer, std::shared_ptr<quor::RpcClient> client);
void transfer_peer_offline(TransferQueue& queue, const quor::PeerRecord& peer);

// Serves "document.file" and "document.fileMeta" on `sync_server` (null
// without a core: files then find no peer) and starts the transfer worker.
// Fails only when the worker thread cannot be started.
platform::Result<std::shared_ptr<TransferWorker>, std::string> start_transfers(
    const std::shared_ptr<TransferQueue>& queue, const std::shared_ptr<quor::RpcServer>& sync_server, EmitFn emit,
    TransferStartOptions options = {});

}  // namespace tessra::transfer
