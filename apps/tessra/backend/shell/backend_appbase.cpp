// The backend start on the application base: services and core attachment, the RPC server
// with the bridge of window "main", the sync cursor store, document sync with the
// invitations task (start_document_sync), and the transfers with their methods.
#include <malloc.h>
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "document-store/received.h"
#include "document-store/reconcile.h"
#include "document-store/render_sqlite.h"
#include "quor-app-base/bridge.h"
#include "quor-app-base/rpc_assembly.h"
#include "quor-app-base/services.h"
#include "quor-app-base/signal_bus.h"
#include "quor-app-base/sync_progress.h"
#include "tessra/backend/shell/backend.h"
#include "tessra/backend/shell/backend_common.h"
#include "tessra/backend/shell/backend_parts.h"
#include "tessra/backend/shell/shell_config.h"
#include "quor-sdk/rpc_client.h"
#include "quor-app-base/ds_endpoints.h"
#include "quor-app-base/sync_startup.h"
#include "tessra/backend/data/invites.h"
#include "tessra/backend/data/method_table.h"
#include "tessra/backend/data/own_names.h"
#include "tessra/backend/data/peers.h"
#include "tessra/backend/transfer/transfer_methods.h"
#include "tessra/backend/transfer/transfer_start.h"

namespace tessra::shell {
namespace {

// Heap arenas at most in the backend process.
constexpr int kMallocArenas = 4;
// The application's protocol between peers.
constexpr const char* kProtocol = "tessra";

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

using CoreCall = std::function<platform::Result<ds::Value, std::string>(const std::string&, const ds::Value&)>;

// One request to the attached core; empty when the services hold no client.
CoreCall core_call(const std::shared_ptr<appbase::Services>& services) {
  if (!services->app) return {};
  auto app = services->app;
  return [app](const std::string& op, const ds::Value& args) -> platform::Result<ds::Value, std::string> {
    std::shared_ptr<quor::RpcClient> rpc;
    {
      auto access = app->lock();
      if (!access) return fail(std::string("app client poisoned"));
      if (!**access) return fail(std::string("no core attached"));
      rpc = (**access)->rpc();
    }
    return quor::forward_request(*rpc, op, args);
  };
}

// The invitations' hooks into the store and the core.
struct InviteHooks {
  data::AddDocument add_document;
  data::IsLocalIdentity is_local_identity;
};

InviteHooks invite_hooks(const std::shared_ptr<appbase::Services>& services) {
  InviteHooks hooks;
  auto store = services->store;
  hooks.add_document = [store](const std::string& type, const ds::Value& content,
                               const ds::Bytes& author) -> platform::Result<ds::Hash32, std::string> {
    auto doc = ds::Document::from_value(content);
    if (!doc) return fail(std::string("document content is not a map"));
    auto hash = appbase::add_local_document(*store, author, type, std::move(*doc));
    if (!hash) return fail(hash.error().display());
    return hash.value();
  };
  // Local means the core holds the identity's private key; a core that cannot
  // be asked holds none.
  if (auto core = core_call(services)) {
    hooks.is_local_identity = [core](const ds::Bytes& uid) {
      auto listed = core("identity.list", ds::array_value());
      if (!listed || !listed->is_array()) return false;
      for (const auto& entry : listed->array) {
        if (!entry.is_map()) continue;
        const ds::Value* id = ds::map_get(entry.map, "uid");
        const ds::Value* key = ds::map_get(entry.map, "privkey");
        if (id && id->is_bytes() && id->bytes == uid) return key && key->is_bool() && key->boolean;
      }
      return false;
    };
  }
  return hooks;
}

data::PeerSession session_of(const quor::PeerRecord& p) { return {p.luid, p.ruid, p.rhid, p.rsid, p.protocol}; }

data::Emit bus_emit(const std::shared_ptr<appbase::SignalBus>& bus) {
  return [bus](const std::string& topic, const ds::Array& payload) {
    bus->emit(topic, std::vector<ds::Value>(payload.begin(), payload.end()));
  };
}

transfer::EmitFn transfer_emit(const std::shared_ptr<appbase::SignalBus>& bus) {
  return [bus](const std::string& topic, std::vector<ds::Value> payload) { bus->emit(topic, std::move(payload)); };
}

// The application's own methods, registered by build_rpc_server on the
// server that serves the web interface.
struct AppMethods {
  InviteHooks hooks;
  std::shared_ptr<data::PeerPresence> peers;
  std::function<void()> clear_sync_state;

  void operator()(const std::shared_ptr<quor::RpcServer>& server, const std::shared_ptr<appbase::Services>& services,
                  const std::shared_ptr<appbase::SignalBus>& bus, const appbase::AppContext& context) const {
    data::AppServices s;
    s.store = services->store;
    s.rendered = context.rendered;
    s.files_dir = context.files_dir;
    s.core = core_call(services);
    s.emit = bus_emit(bus);
    s.add_document = hooks.add_document;
    s.is_local_identity = hooks.is_local_identity;
    s.peers = peers;
    s.clear_sync_state = clear_sync_state;
    data::register_methods(*server, s);
  }
};

// Own names follow the core's renames; added before the core status loop
// starts with the server, so its first "core.connected" is heard too.
void follow_own_names(const BackendParts& parts, const ds::RenderedDb& rendered, const InviteHooks& hooks,
                      const fs::path& dir) {
  data::OwnNamesContext names{parts.services->store, rendered.handle, core_call(parts.services), hooks.add_document,
                              bus_emit(parts.bus), dir / "own-names.json"};
  auto task = std::make_shared<data::OwnNamesTask>(std::move(names));
  parts.bus->add_listener([task](const std::string& topic, const std::vector<ds::Value>& payload) {
    task->on_signal(topic, payload);
  });
}

// Sync's peers as they come and go: the downloads fetch from them and the
// window shows them ("peers.online", "peer.online", "peer.offline"). The
// queue is held weakly: sync's thread may outlive the backend's parts.
struct SyncPeers {
  std::weak_ptr<transfer::TransferQueue> transfers;
  std::shared_ptr<data::PeerPresence> presence;

  void online(const quor::PeerRecord& peer, std::shared_ptr<quor::RpcClient> client) const {
    if (auto q = transfers.lock()) transfer::transfer_peer_online(*q, peer, std::move(client));
    presence->online(session_of(peer));
  }
  void offline(const quor::PeerRecord& peer) const {
    if (auto q = transfers.lock()) transfer::transfer_peer_offline(*q, peer);
    presence->offline(session_of(peer));
  }
};

// Document sync of the protocol "tessra", wired in one place: the roots the
// documents in rendered.db name, the cursors in sync_progress.db, sync's
// renders written quietly with one "document.changed" for the page after
// each run that landed records, then the invitations task; the peers for
// the downloads and the window; and the notices that tell followers of
// local writes. Nothing without a core.
std::optional<appbase::SyncStarted> start_document_sync(const BackendParts& parts, const ds::RenderedDb& rendered,
                                                        const InviteHooks& hooks, const SyncPeers& peers) {
  data::InviteContext invites{parts.services->store, rendered.handle, bus_emit(parts.bus), hooks.add_document,
                              hooks.is_local_identity};
  auto invites_task = std::make_shared<data::InvitesTask>(std::move(invites));

  quor::SyncOptions options;
  options.followed_since = [db = rendered.handle](const ds::Bytes& uid, uint64_t since) {
    return data::followed_roots_since(db, uid, since);
  };
  options.followed_among = [db = rendered.handle](const ds::Bytes& uid, const std::vector<ds::Hash32>& roots) {
    return data::followed_among(db, uid, roots);
  };
  options.progress = appbase::progress_cursors(parts.progress);
  options.on_changed = [invites_task](bool changed) { invites_task->on_changed(changed); };
  options.on_peer_online = [peers](const quor::PeerRecord& peer, std::shared_ptr<quor::RpcClient> client) {
    peers.online(peer, std::move(client));
  };
  options.on_peer_offline = [peers](const quor::PeerRecord& peer) { peers.offline(peer); };

  auto sync = appbase::start_sync(*parts.services, parts.bus, kProtocol, std::move(options), rendered.renderer);
  if (sync) appbase::notify_followers_of_writes(*parts.bus, sync->server);
  return sync;
}

// An empty database file (a crash before its first write, a disk that was
// full) opens as a new, empty database: the log says so, since whatever it
// held is gone. One with a non-empty write-ahead log beside it is not empty
// to SQLite.
void note_empty_databases(const fs::path& dir) {
  for (const char* name : {"ds.db", "rendered.db", "sync_progress.db"}) {
    std::error_code ec, wal_ec;
    const fs::path path = dir / name;
    if (!fs::exists(path, ec) || fs::file_size(path, ec) != 0 || ec) continue;
    const fs::path wal = dir / (std::string(name) + "-wal");
    if (fs::exists(wal, wal_ec) && fs::file_size(wal, wal_ec) > 0 && !wal_ec) continue;
    std::fprintf(stderr, "[backend] %s is empty: it starts fresh\n", path.c_str());
  }
}

}  // namespace

std::string state_dir_for(const webview_shell::App&) { return appbase::app_state_dir(kAppIdentifier); }

std::string core_socket_path_for_app() { return appbase::core_socket_path(); }

platform::Result<BackendParts, std::string> build_backend(const std::string& state_dir,
                                                          const std::string& socket_path) {
  // The pool's many threads would each get an arena of their own, and
  // freed memory kept in one is not reused by another: a few arenas keep a
  // share's peak near what one page needs.
  mallopt(M_ARENA_MAX, kMallocArenas);
  // SQLite counts every allocation under one process-wide mutex, which the
  // threads writing ds.db and rendered.db then take in turn; nothing here
  // reads the counts. It can only be set before SQLite is first used, so a
  // process that used it already keeps the counts.
  static std::once_flag sqlite_configured;
  std::call_once(sqlite_configured, [] { (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
  const fs::path dir(state_dir);
  if (auto r = make_dirs(dir); !r) return fail(r.error());
  if (auto r = make_dirs(dir / "files" / "cache"); !r) return fail(r.error());
  note_empty_databases(dir);

  auto rendered = ds::open_rendered_db((dir / "rendered.db").string());
  if (!rendered) return fail(rendered.error());
  const appbase::AppContext context{(dir / "files").string(), rendered->handle};

  BackendParts parts;
  parts.bus = appbase::SignalBus::create();
  appbase::StartOptions options{appbase::SocketClient{socket_path}, {kProtocol}, false};
  auto services = appbase::init_services(state_dir, options, kProductName,
                                         appbase::make_render_notifier(rendered->renderer, parts.bus));
  if (!services) return fail(services.error());
  parts.services = std::make_shared<appbase::Services>(std::move(services.value()));

  // The data methods, the own names and the invitations share the hooks into the store and the core.
  const InviteHooks hooks = invite_hooks(parts.services);
  auto presence = std::make_shared<data::PeerPresence>(bus_emit(parts.bus));
  follow_own_names(parts, *rendered, hooks, dir);
  // The cursor store opens after the server; "system.nuke" finds it here.
  auto progress_slot = std::make_shared<std::shared_ptr<appbase::SyncProgress>>();
  auto clear_sync_state = [progress_slot] {
    if (*progress_slot) (*progress_slot)->clear();
  };
  auto assembly = appbase::build_rpc_server(state_dir, parts.services, parts.bus, context,
                                            AppMethods{hooks, presence, clear_sync_state});

  // With the types registered and before sync starts: what a crash left
  // committed in ds.db but not rendered is rendered now.
  if (auto r = ds::reconcile_rendered(*parts.services->store, *rendered->renderer); !r)
    std::fprintf(stderr, "[backend] rendered.db not brought up to date: %s\n", r.error().display().c_str());
  // Once per ds.db: rows stored by a version that judged edits otherwise
  // become what their replays give.
  if (auto r = ds::settle_stored_rows(*parts.services->store); !r)
    std::fprintf(stderr, "[backend] stored rows not placed as replayed: %s\n", r.error().display().c_str());

  auto progress = appbase::open_sync_progress(state_dir);
  if (!progress) return fail(progress.error());
  parts.progress = progress.value();
  *progress_slot = parts.progress;

  parts.transfers = transfer::open_transfers(dir, transfer_emit(parts.bus));
  auto sync = start_document_sync(parts, *rendered, hooks, SyncPeers{parts.transfers, presence});
  if (sync) parts.sync = sync->state;
  auto worker = transfer::start_transfers(parts.transfers, sync ? sync->server : nullptr, transfer_emit(parts.bus));
  if (!worker) return fail(worker.error());
  parts.transfer_worker = worker.value();
  transfer::register_transfer_methods(*assembly.bridge->server(), parts.transfers);

  parts.registry = std::make_shared<appbase::BridgeRegistry>();
  parts.registry->insert("main", assembly.bridge);
  return parts;
}

platform::Result<std::shared_ptr<Backend>, std::string> start_backend(webview_shell::App& app,
                                                                      const std::string& state_dir,
                                                                      const std::string& socket_path) {
  auto parts = build_backend(state_dir, socket_path);
  if (!parts) return fail(parts.error());
  app.manage(parts->registry);
  app.manage(parts->services);
  app.manage(parts->bus);
  app.manage(parts->progress);
  app.manage(parts->transfers);
  app.manage(parts->transfer_worker);
  if (parts->sync) app.manage(parts->sync);
  return std::shared_ptr<Backend>(std::make_shared<AppBaseBackend>(parts->registry));
}

}  // namespace tessra::shell
