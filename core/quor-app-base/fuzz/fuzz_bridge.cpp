// Arbitrary request bodies through a window bridge into an RpcServer that
// carries the application base's document, debug and schema methods on a
// store without a core. Bodies are refused with a text or dispatched; the
// handlers' tasks must survive whatever arguments arrive.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

#include "platform/runtime.h"
#include "quor-app-base/bridge.h"
#include "quor-app-base/debug_endpoints.h"
#include "quor-app-base/ds_endpoints.h"
#include "quor-app-base/schema_endpoints.h"
#include "quor-app-base/services.h"
#include "quor-app-base/signal_bus.h"

namespace {

// Replies are encoded and dropped, so memory stays flat over a long run.
class NullChannel : public appbase::WindowChannel {
 public:
  platform::Result<void, std::string> send(const ds::Bytes&) override { return {}; }
};

// The store's directory, removed when the fuzzer ends the process (it ends by exit()).
std::string& store_dir() {
  static std::string dir;
  return dir;
}

struct World {
  std::shared_ptr<quor::RpcServer> server = std::make_shared<quor::RpcServer>();
  std::shared_ptr<appbase::RpcBridge> bridge;
  std::shared_ptr<NullChannel> channel = std::make_shared<NullChannel>();

  World() {
    std::string dir = (std::filesystem::temp_directory_path() / ("fuzz-bridge-" + std::to_string(::getpid()))).string();
    store_dir() = dir;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(store_dir(), ec);
    });
    auto store = appbase::open_services_store(dir, nullptr, nullptr);
    if (!store) std::abort();
    auto services = std::make_shared<appbase::Services>(appbase::Services{dir, store.value(), nullptr});
    auto bus = appbase::SignalBus::create();
    bus->set_target(server, "signals");
    appbase::register_ds_endpoints(server, services, bus);
    appbase::register_schema_endpoints(server, services);
    appbase::register_debug_endpoints(server, services);
    bridge = std::make_shared<appbase::RpcBridge>(server, server->add_session());
    bridge->set_channel(channel);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* world = new World();
  auto r = world->bridge->send(appbase::RequestBody(ds::Bytes(data, data + size)));
  (void)r;
  return 0;
}
