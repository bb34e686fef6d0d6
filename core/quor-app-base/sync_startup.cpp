#include "quor-app-base/sync_startup.h"

#include <cstdio>

#include "quor-sdk/sync/sync_runner.h"

namespace appbase {

namespace {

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

}  // namespace

std::shared_ptr<quor::SyncCursorStore> progress_cursors(std::shared_ptr<SyncProgress> progress) {
  if (!progress) return nullptr;
  return std::make_shared<ProgressCursors>(std::move(progress));
}

SignalListener sync_trigger_listener(std::shared_ptr<quor::SyncState> state) {
  return [state = std::move(state)](const std::string& topic, const std::vector<ds::Value>& payload) {
    if (topic != "sync.trigger_pull" || payload.empty() || !payload[0].is_bytes()) return;
    state->trigger_pull(payload[0].bytes);
  };
}

std::optional<SyncStarted> start_sync(const Services& services, const std::shared_ptr<SignalBus>& bus,
                                      const std::string& protocol, quor::SyncOptions options) {
  if (!services.app) return std::nullopt;
  auto started = quor::SyncRunner::start(services.app, protocol, services.store, std::move(options));
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().c_str());
    return std::nullopt;
  }
  if (bus) bus->add_listener(sync_trigger_listener(started->first));
  return SyncStarted{started->first, started->second};
}

}  // namespace appbase
