// The backend as the window's commands see it. start_backend builds everything in the
// process (state directory, rendered.db, the services and the core attachment, the RPC
// server with the bridge of window "main", the sync cursors, transfers) before the page
// loads; the commands reach it only through this interface.
#pragma once
#include <memory>
#include <string>

#include "platform/result.h"
#include "webview-shell/shell.h"

namespace tessra::shell {

class Backend {
 public:
  virtual ~Backend() = default;
  // rpc_init: replies and signals for `window_label` go to `channel` from now on.
  // "no rpc bridge for window '{label}'" for a window without a bridge.
  virtual platform::Result<void, std::string> bind_channel(const std::string& window_label,
                                                           webview_shell::Channel channel) = 0;
  // rpc_send: one CBOR RPC message, as raw bytes or a JSON array of byte values. Returns
  // once the message is handed to the RPC server; replies travel on the bound channel.
  virtual platform::Result<void, std::string> send(const std::string& window_label,
                                                   const webview_shell::Payload& payload) = 0;
};

// Runs the whole start in order and blocks until it is done. Puts the shared objects that
// must live as long as the shell into the app's managed state. The error text is the
// failing step's.
platform::Result<std::shared_ptr<Backend>, std::string> start_backend(webview_shell::App& app,
                                                                      const std::string& state_dir,
                                                                      const std::string& socket_path);

// The state directory of this application (see the application base's rules).
std::string state_dir_for(const webview_shell::App& app);
// The core's Unix socket path.
std::string core_socket_path_for_app();

}  // namespace tessra::shell
