#include "tessra/backend/transfer/transfer_start.h"

#include <cstdio>

#include "tessra/backend/transfer/partial_file.h"

namespace tessra::transfer {

std::shared_ptr<TransferQueue> open_transfers(const std::filesystem::path& state_dir, EmitFn emit) {
  auto queue = std::make_shared<TransferQueue>(state_dir / "files", std::move(emit));
  // Before any download starts: what an earlier process left half written.
  if (size_t n = remove_stale_partial_files(queue->files_dir()); n > 0)
    fprintf(stderr, "[transfer] removed %zu partial download(s) of an earlier run\n", n);
  return queue;
}

void transfer_peer_online(TransferQueue& queue, const quor::PeerRecord& peer, std::shared_ptr<quor::RpcClient> client) {
  fprintf(stderr, "[transfer] peer online: %s\n", quor::peer_key(peer).c_str());
  queue.peer_online(peer, std::move(client));
}

void transfer_peer_offline(TransferQueue& queue, const quor::PeerRecord& peer) {
  fprintf(stderr, "[transfer] peer offline: %s\n", quor::peer_key(peer).c_str());
  queue.peer_offline(peer);
}

platform::Result<std::shared_ptr<TransferWorker>, std::string> start_transfers(
    const std::shared_ptr<TransferQueue>& queue, const std::shared_ptr<quor::RpcServer>& sync_server, EmitFn emit,
    TransferStartOptions options) {
  if (sync_server) {
    std::weak_ptr<quor::RpcServer> weak_server = sync_server;
    // A stream stops once its peer cancelled it or its session is gone.
    auto request_open = [weak_server](uint64_t session, uint64_t id) {
      auto s = weak_server.lock();
      return s && s->is_open(session, id);
    };
    register_file_methods(*sync_server,
                          FileServer::create(queue->files_dir(), request_open, options.serve, std::move(emit)));
  } else {
    // The backend stays usable without a core; files simply find no peer.
    fprintf(stderr, "[transfer] no core attached; starting without peers\n");
  }
  return spawn_transfer_worker(queue, options.worker);
}

}  // namespace tessra::transfer
