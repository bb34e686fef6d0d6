// The backend start of a build without the application base: the state directory and the
// file store exist, so files can be ingested and served; no window has an RPC bridge.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "tessra/backend/shell/backend.h"
#include "tessra/backend/shell/backend_common.h"
#include "tessra/backend/shell/shell_config.h"

namespace tessra::shell {
namespace {

namespace fs = std::filesystem;
using platform::fail;

// Implements the interface with no bridges: both calls fail with the same text for whatever label
// they get, and the channel or payload is dropped unread.
class NoBridgeBackend : public Backend {
 public:
  platform::Result<void, std::string> bind_channel(const std::string& label, webview_shell::Channel) override {
    return fail("no rpc bridge for window '" + label + "'");
  }
  platform::Result<void, std::string> send(const std::string& label, const webview_shell::Payload&) override {
    return fail("no rpc bridge for window '" + label + "'");
  }
};

// An unset variable and an empty one both come back as "", so callers need only empty(); a
// std::string must not be built from the null that getenv returns.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

std::string state_dir_for(const webview_shell::App&) {
  std::string data = env("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is ignored, as the XDG rules ask. With HOME=/home/u the result is
  // then /home/u/.local/share followed by kAppIdentifier.
  if (data.empty() || data[0] != '/') {
    const std::string home = env("HOME");
    if (home.empty()) return (fs::path(env("TMPDIR").empty() ? "/tmp" : env("TMPDIR")) / "quor-app-base").string();
    data = (fs::path(home) / ".local" / "share").string();
  }
  return (fs::path(data) / kAppIdentifier).string();
}

std::string core_socket_path_for_app() {
  if (const char* s = std::getenv("QUOR_SOCKET")) return s;
  const std::string home = env("HOME");
  return home.empty() ? "/tmp/quor-core.sock" : (fs::path(home) / ".quor" / "core.sock").string();
}

// Neither the app nor the socket path is used, so no core is contacted. Starting again on the same
// directory works, since make_dirs accepts what exists.
platform::Result<std::shared_ptr<Backend>, std::string> start_backend(webview_shell::App&,
                                                                      const std::string& state_dir,
                                                                      const std::string&) {
  const fs::path dir(state_dir);
  if (auto r = make_dirs(dir); !r) return fail(r.error());
  // Creates "files" on the way, as the missing parent of "cache".
  if (auto r = make_dirs(dir / "files" / "cache"); !r) return fail(r.error());
  return std::shared_ptr<Backend>(std::make_shared<NoBridgeBackend>());
}

}  // namespace tessra::shell
