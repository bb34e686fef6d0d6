// The tessra program: the shell with its four registrations (the tessra:// scheme, the
// dialog plugin, the set-up hook and the command dispatcher), built from the compiled-in
// context, and the set-up hook that starts the backend before the page loads.
#pragma once
#include "platform/result.h"
#include "webview-shell/assets.h"
#include "webview-shell/shell.h"

namespace tessra::shell {

// Exit status of every start-up failure.
inline constexpr int kStartFailure = 101;

// The builder with the four registrations, in order.
webview_shell::ShellBuilder make_builder();

// Finds the state directory, starts the media server, switches the decorations of window
// "main" off and starts the backend on the core's socket.
platform::Result<void, std::string> app_setup(webview_shell::App& app);

// The process entry: sets WEBKIT_DISABLE_DMABUF_RENDERER=1 unless it is set, builds the
// context on a thread with an 8 MiB stack, builds the shell and runs it. Returns the exit
// status (kStartFailure when the start fails).
int run(const webview_shell::AssetTable& assets);

}  // namespace tessra::shell
