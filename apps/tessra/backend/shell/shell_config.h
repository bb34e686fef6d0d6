// The compiled-in shell configuration of the tessra program: identity, the one window
// "main", the window icon, package details and the access table of plugin commands.
#pragma once
#include <string>

#include "webview-shell/config.h"

namespace tessra::shell {

inline constexpr const char* kProductName = "Tessra";
inline constexpr const char* kVersion = "0.1.21";
// Names the state directory under the user's data directory.
inline constexpr const char* kAppIdentifier = "org.tessra.app";

// The whole context, with the given web assets moved in. Fails only when the access
// table cannot be resolved, which is a build fault.
webview_shell::ShellContext build_shell_context(webview_shell::AssetTable assets);

// The 32x32 window icon: an owl head on a dark brown rounded square.
webview_shell::RgbaImage window_icon();

}  // namespace tessra::shell
