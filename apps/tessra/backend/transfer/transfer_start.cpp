#include "tessra/backend/transfer/transfer_start.h"

#include <cstdio>

#include "tessra/backend/transfer/partial_file.h"

namespace tessra::transfer {

std::function<void(bool)> make_change_notifier(EmitFn emit, std::function<void(bool)> previous) {
  return [emit = std::move(emit), previous = std::move(previous)](bool changed) {
    if (changed && emit) emit("document.changed", {});
    if (previous) previous(changed);
  };
}

platform::Result<TransferStarted, std::string> transfer_spawn(BusHooks bus, std::filesystem::path state_dir,
                                                             const StartSyncFn& start_sync,
                                                             std::function<void(bool)> previous_on_changed,
                                                             TransferStartOptions options) {
  TransferStarted started;
  started.queue = std::make_shared<TransferQueue>(state_dir / "files", bus.emit);
  // Before any download starts: what an earlier process left half written.
  if (size_t n = remove_stale_partial_files(started.queue->files_dir()); n > 0)
    fprintf(stderr, "[transfer] removed %zu partial download(s) of an earlier run\n", n);

  SyncHooks hooks;
  hooks.on_changed = make_change_notifier(bus.emit, std::move(previous_on_changed));
  std::weak_ptr<TransferQueue> weak = started.queue;
  hooks.on_peer_online = [weak](const quor::PeerRecord& peer, std::shared_ptr<quor::RpcClient> client) {
    fprintf(stderr, "[transfer] peer online: %s\n", quor::peer_key(peer).c_str());
    if (auto q = weak.lock()) q->peer_online(peer, std::move(client));
  };
  hooks.on_peer_offline = [weak](const quor::PeerRecord& peer) {
    fprintf(stderr, "[transfer] peer offline: %s\n", quor::peer_key(peer).c_str());
    if (auto q = weak.lock()) q->peer_offline(peer);
  };

  started.sync = start_sync ? start_sync("tessra", std::move(hooks)) : std::nullopt;
  if (started.sync && started.sync->server) {
    auto server = started.sync->server;
    std::weak_ptr<quor::RpcServer> weak_server = server;
    // A stream stops once its peer cancelled it or its session is gone.
    auto request_open = [weak_server](uint64_t session, uint64_t id) {
      auto s = weak_server.lock();
      return s && s->is_open(session, id);
    };
    register_file_methods(*server,
                          FileServer::create(started.queue->files_dir(), request_open, options.serve, bus.emit));
    started.throttle = NotifyThrottle::create(
        [weak_server] {
          if (auto s = weak_server.lock()) broadcast_document_changed(*s);
        },
        options.throttle);
    if (bus.add_listener) {
      bus.add_listener([throttle = started.throttle](const std::string& topic, const std::vector<ds::Value>& payload) {
        throttle->on_signal(topic, payload);
      });
    }
  } else {
    // The backend stays usable without a core; files simply find no peer.
    started.sync.reset();
    fprintf(stderr, "[transfer] transfer.spawn: no kernel attached; starting without peers\n");
  }

  auto worker = spawn_transfer_worker(started.queue, options.worker);
  if (!worker) return platform::fail(worker.error());
  started.worker = std::move(worker.value());
  return started;
}

}  // namespace tessra::transfer
