// The backend start on the application base: services and core attachment, the RPC server
// with the bridge of window "main", and the sync cursor store.
#include <filesystem>
#include <memory>
#include <string>

#include "document-store/render_sqlite.h"
#include "quor-app-base/bridge.h"
#include "quor-app-base/rpc_assembly.h"
#include "quor-app-base/services.h"
#include "quor-app-base/signal_bus.h"
#include "quor-app-base/sync_progress.h"
#include "tessra/backend/shell/backend.h"
#include "tessra/backend/shell/backend_common.h"
#include "tessra/backend/shell/shell_config.h"
#ifdef TESSRA_HAS_APP_DATA
#include "quor-sdk/rpc_client.h"
#include "tessra/backend/data/method_table.h"
#endif

namespace tessra::shell {
namespace {

namespace fs = std::filesystem;
using platform::fail;

// The shell's channel as the bridge's reply path.
class ShellChannel : public appbase::WindowChannel {
 public:
  explicit ShellChannel(webview_shell::Channel channel) : channel_(std::move(channel)) {}
  platform::Result<void, std::string> send(const ds::Bytes& message) override {
    return channel_.send(std::string_view(reinterpret_cast<const char*>(message.data()), message.size()));
  }

 private:
  webview_shell::Channel channel_;
};

class AppBaseBackend : public Backend {
 public:
  explicit AppBaseBackend(std::shared_ptr<appbase::BridgeRegistry> registry) : registry_(std::move(registry)) {}

  platform::Result<void, std::string> bind_channel(const std::string& label,
                                                   webview_shell::Channel channel) override {
    auto bridge = registry_->get(label);
    if (!bridge) return fail("no rpc bridge for window '" + label + "'");
    bridge->set_channel(std::make_shared<ShellChannel>(std::move(channel)));
    return {};
  }

  platform::Result<void, std::string> send(const std::string& label,
                                           const webview_shell::Payload& payload) override {
    auto bridge = registry_->get(label);
    if (!bridge) return fail("no rpc bridge for window '" + label + "'");
    if (payload.raw) {
      return bridge->send(appbase::RequestBody(ds::Bytes(payload.bytes.begin(), payload.bytes.end())));
    }
    return bridge->send(appbase::RequestBody(payload.json));
  }

 private:
  std::shared_ptr<appbase::BridgeRegistry> registry_;
};

#ifdef TESSRA_HAS_APP_DATA
// The application's own methods, on the server that serves the web interface.
void register_app_methods(const std::shared_ptr<quor::RpcServer>& server,
                          const std::shared_ptr<appbase::Services>& services,
                          const std::shared_ptr<appbase::SignalBus>& bus, const appbase::AppContext& context) {
  data::AppServices s;
  s.store = services->store;
  s.rendered = context.rendered;
  s.files_dir = context.files_dir;
  if (services->app) {
    auto app = services->app;
    s.core = [app](const std::string& op, const ds::Value& args) -> platform::Result<ds::Value, std::string> {
      std::shared_ptr<quor::RpcClient> rpc;
      {
        auto access = app->lock();
        if (!access) return fail(std::string("app client poisoned"));
        if (!**access) return fail(std::string("no kernel attached"));
        rpc = (**access)->rpc();
      }
      return quor::forward_request(*rpc, op, args);
    };
  }
  s.emit = [bus](const std::string& topic, const ds::Array& payload) {
    bus->emit(topic, std::vector<ds::Value>(payload.begin(), payload.end()));
  };
  data::register_methods(*server, s);
}
#endif

}  // namespace

std::string state_dir_for(const webview_shell::App&) { return appbase::app_state_dir(kAppIdentifier); }

std::string core_socket_path_for_app() { return appbase::core_socket_path(); }

platform::Result<std::shared_ptr<Backend>, std::string> start_backend(webview_shell::App& app,
                                                                      const std::string& state_dir,
                                                                      const std::string& socket_path) {
  const fs::path dir(state_dir);
  if (auto r = make_dirs(dir); !r) return fail(r.error());
  if (auto r = make_dirs(dir / "files" / "cache"); !r) return fail(r.error());

  auto rendered = ds::open_rendered_db((dir / "rendered.db").string());
  if (!rendered) return fail(rendered.error());
  const appbase::AppContext context{(dir / "files").string(), rendered->handle};

  auto bus = appbase::SignalBus::create();
  auto notifier = appbase::make_render_notifier(rendered->renderer, bus);
  appbase::StartOptions options{appbase::SocketClient{socket_path}, {"tessra"}, false};
  auto services = appbase::init_services(state_dir, options, kProductName, notifier);
  if (!services) return fail(services.error());
  auto shared_services = std::make_shared<appbase::Services>(std::move(services.value()));

#ifdef TESSRA_HAS_APP_DATA
  const appbase::RegisterAppMethods register_app = register_app_methods;
#else
  const appbase::RegisterAppMethods register_app;  // a tree without the data methods
#endif
  auto assembly = appbase::build_rpc_server(state_dir, shared_services, bus, context, register_app);

  auto progress = appbase::open_sync_progress(state_dir);
  if (!progress) return fail(progress.error());
  // The sync runner and the transfer worker start here, with the progress store, once
  // they are part of the build; until then the store is only kept open.

  auto registry = std::make_shared<appbase::BridgeRegistry>();
  registry->insert("main", assembly.bridge);
  app.manage(registry);
  app.manage(shared_services);
  app.manage(bus);
  app.manage(progress.value());
  return std::shared_ptr<Backend>(std::make_shared<AppBaseBackend>(registry));
}

}  // namespace tessra::shell
