/*
 * Joins the sync runner to the application's store, cursors and signal bus. start_sync chooses the
 * store that sync renders through, starts the runner and only then lets the bus trigger pulls on
 * its state. notify_followers_of_writes serves the other direction, turning local writes announced
 * on the bus into throttled broadcasts to followers.
 */
#include "quor-app-base/sync_startup.h"

#include <cstdio>

#include "document-store/reconcile.h"
#include "quor-sdk/sync/sync_runner.h"

namespace appbase {

namespace {

// Passes each call on unchanged and shares ownership, so the cursors live as long as the runner's
// side holds this adapter.
class ProgressCursors : public quor::SyncCursorStore {
 public:
  explicit ProgressCursors(std::shared_ptr<SyncProgress> p) : p_(std::move(p)) {}
  uint64_t get(const ds::Bytes& uid, const ds::Hash32& root, const std::string& peer) override {
    return p_->get(uid, root, peer);
  }
  void set(const ds::Bytes& uid, const ds::Hash32& root, const std::string& peer, uint64_t since) override {
    p_->set(uid, root, peer, since);
  }
  void flush() override { p_->flush(); }

 private:
  std::shared_ptr<SyncProgress> p_;
};

// The services' store with its renders going through `quiet` instead: the
// same persistence, types, hooks and root locks (all shared), so sync and
// local writes still take turns on a root.
std::shared_ptr<ds::DocumentStore> quiet_store(const ds::DocumentStore& store, std::shared_ptr<ds::Renderer> quiet) {
  // Only the copy gets the other renderer; the services' store keeps its own, so local writes are
  // still announced as before.
  auto out = std::make_shared<ds::DocumentStore>(store);
  out->renderer = ds::clearing_render_marks(out->persistence, std::move(quiet));
  return out;
}

// A run's flag, after the page was told once of what it landed.
std::function<void(bool)> tick_once_a_run(std::shared_ptr<SignalBus> bus, std::function<void(bool)> then) {
  // Either half may be absent. A run that landed nothing emits no signal, yet `then` still hears
  // false.
  return [bus = std::move(bus), then = std::move(then)](bool changed) {
    if (changed && bus) bus->emit("document.changed");
    if (then) then(changed);
  };
}

}  // namespace

std::shared_ptr<quor::SyncCursorStore> progress_cursors(std::shared_ptr<SyncProgress> progress) {
  // Null stays null, since an adapter around it would fail on its first call.
  if (!progress) return nullptr;
  return std::make_shared<ProgressCursors>(std::move(progress));
}

SignalListener sync_trigger_listener(std::shared_ptr<quor::SyncState> state) {
  return [state = std::move(state)](const std::string& topic, const std::vector<ds::Value>& payload) {
    // The emptiness test must come before payload[0] is read.
    if (topic != "sync.trigger_pull" || payload.empty() || !payload[0].is_bytes()) return;
    state->trigger_pull(payload[0].bytes);
  };
}

std::optional<SyncStarted> start_sync(const Services& services, const std::shared_ptr<SignalBus>& bus,
                                      const std::string& protocol, quor::SyncOptions options,
                                      std::shared_ptr<ds::Renderer> quiet_renderer) {
  if (!services.app || !services.store) return std::nullopt;
  std::shared_ptr<ds::DocumentStore> store = services.store;
  if (quiet_renderer) {
    store = quiet_store(*services.store, std::move(quiet_renderer));
    // Wrapped only along with the quiet renderer: the store's own renderer already announces its
    // batches, and a tick would come on top.
    options.on_changed = tick_once_a_run(bus, std::move(options.on_changed));
  }
  auto started = quor::SyncRunner::start(services.app, protocol, std::move(store), std::move(options));
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().c_str());
    return std::nullopt;
  }
  // Added only after a successful start, as the listener needs the runner's state. Without a bus
  // sync still runs, but no signal triggers a pull.
  if (bus) bus->add_listener(sync_trigger_listener(started->first));
  return SyncStarted{started->first, started->second};
}

std::shared_ptr<quor::NotifyThrottle> notify_followers_of_writes(SignalBus& bus,
                                                                 const std::shared_ptr<quor::RpcServer>& server,
                                                                 quor::ThrottleHooks hooks) {
  // The bus listener holds the throttle and the throttle holds this callback, so a strong pointer
  // here would keep the server alive as long as the listener. Once the server is gone, a late
  // notice does nothing.
  std::weak_ptr<quor::RpcServer> weak = server;
  auto throttle = quor::NotifyThrottle::create(
      [weak] {
        if (auto s = weak.lock()) quor::broadcast_document_changed(*s);
      },
      std::move(hooks));
  // The listener shares the throttle, so the caller may drop the returned pointer and notices go
  // on.
  bus.add_listener([throttle](const std::string& topic, const std::vector<ds::Value>&) {
    if (topic == "peer.notify") throttle->notify();
  });
  return throttle;
}

}  // namespace appbase
