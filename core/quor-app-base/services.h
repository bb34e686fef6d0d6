// Service start-up: where the core's socket and the application's state
// live, attachment to the Quor core (a core in another process, one embedded
// on a thread of this process, or an already connected in-process
// descriptor), and the DocumentStore whose signatures and verifications go
// through the core.
//
// The backend start runs these once each, in order: app_state_dir and
// core_socket_path; open_rendered_db (document-store/render_sqlite.h) and the
// SignalBus with its render notifier; init_services or start_services;
// build_rpc_server; open_sync_progress (sync_progress.h). Nothing is torn
// down afterwards.
//
// Start-up lines go to stderr, each beginning "quor-app-base: ", plus
// "quor-core not reachable at {} ({}); starting in reconnecting mode".
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "document-store/render.h"
#include "document-store/store.h"
#include "platform/result.h"
#include "quor-sdk/signing.h"

namespace appbase {

// The core runs in another process and listens on this Unix socket.
struct SocketClient {
  std::string path;
};
// The core runs on a thread of this process; its arguments after the
// program name (absent: "-t" "inproc" "-b" "-l").
struct Embedded {
  std::optional<std::vector<std::string>> core_args;
};
// An already connected descriptor to an in-process core.
struct Inproc {
  int fd = -1;
};
using CoreMode = std::variant<SocketClient, Embedded, Inproc>;

struct StartOptions {
  CoreMode core;
  std::vector<std::string> protocols;
  bool admin = false;
};

struct Services {
  std::string state_dir;
  std::shared_ptr<ds::DocumentStore> store;
  quor::SharedAppClient app;  // always set by init_services and start_services
};

// Displayed as "services: {text}".
struct ServicesError {
  std::string text;
  std::string display() const { return "services: " + text; }
};

// QUOR_SOCKET when set (also when empty), else $HOME/.quor/core.sock, else
// "/tmp/quor-core.sock".
std::string core_socket_path();

// The user data directory (XDG_DATA_HOME when absolute, else
// ~/.local/share) joined with the application identifier; the system
// temporary directory joined with "quor-app-base" when there is no home.
std::string app_state_dir(const std::string& app_identifier);

// Modes SocketClient and Embedded. Fails only when the state directory or
// ds.db cannot be made (or, embedded, when the core does not come up): an
// unreachable core starts the client in reconnecting mode.
platform::Result<Services, std::string> init_services(const std::string& state_dir, const StartOptions& options,
                                                      const std::string& app_name,
                                                      std::shared_ptr<ds::Renderer> renderer);

// Mode Inproc: registers on a duplicate of fd; never reconnects. Writes
// nothing to stderr.
platform::Result<Services, ServicesError> start_services(int fd, const std::string& app_name,
                                                         const std::vector<std::string>& protocols, bool admin,
                                                         const std::string& state_dir,
                                                         std::shared_ptr<ds::Renderer> renderer);

// ds.db in the state directory as the store, with the renderer, and with a
// CoreSigner and a CoreVerifier on the client when one is given.
platform::Result<std::shared_ptr<ds::DocumentStore>, ServicesError> open_services_store(
    const std::string& state_dir, std::shared_ptr<ds::Renderer> renderer, quor::SharedAppClient app);

// ---- embedded core ----

// The name, then the given arguments or "-t" "inproc" "-b" "-l".
std::vector<std::string> build_core_argv(const std::string& program,
                                           const std::optional<std::vector<std::string>>& args);
// Runs the core's process main with these arguments; its return value.
// An argument holding a zero byte aborts ("argv element contains NUL").
int run_core_main(const std::vector<std::string>& argv);
// Starts a detached thread "quor-core" (8 MiB stack) running
// run_core_main, whose return is logged and ends wait_inproc_fd; the error
// text of the thread creation on failure.
platform::Result<void, std::string> spawn_core_thread(std::vector<std::string> argv);
// The core's application descriptor of in-process pair `index`, polled every
// 50 ms until the time-out: "core inproc fd {} never became available", or
// until the core's thread has returned (it could not start): "the embedded
// core stopped before its inproc fd {} was available (status {})".
platform::Result<int, std::string> wait_inproc_fd(int index, std::chrono::milliseconds timeout);

}  // namespace appbase
