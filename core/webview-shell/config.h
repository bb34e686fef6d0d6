// The constant record a shell is built from: identity, windows, icon, assets and the access
// table. The program compiles it in; nothing here is read from a file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "webview-shell/access.h"
#include "webview-shell/assets.h"

namespace webview_shell {

// One window. Members that mean nothing on this desktop (title bar styles of other
// systems) are accepted and ignored so that one configuration serves every build.
struct WindowConfig {
  std::string label = "main";
  bool create = true;                 // created when the event loop starts
  std::string url = "index.html";     // a path of the app origin, or an absolute app-origin URI
  std::optional<std::string> user_agent;
  bool drag_drop_enabled = true;      // native drops reported to the page as path events
  bool center = false;
  std::optional<double> x, y;
  double width = 800, height = 600;
  std::optional<double> min_width, min_height, max_width, max_height;
  bool resizable = true;
  bool maximizable = true;            // GTK 3 offers no switch for it; kept for the record
  bool minimizable = true;            // likewise
  bool closable = true;
  std::string title;
  bool fullscreen = false;
  bool focus = true;
  bool focusable = true;
  bool transparent = false;
  bool maximized = false;
  bool visible = true;
  bool decorations = true;
  bool always_on_bottom = false;
  bool always_on_top = false;
  bool visible_on_all_workspaces = false;
  bool skip_taskbar = false;
  bool hidden_title = false;          // no effect here
  std::string title_bar_style = "visible";  // no effect here
  bool incognito = false;             // page storage kept in memory only
  bool zoom_hotkeys_enabled = false;
  std::optional<bool> devtools;       // absent: on in debug builds only
  std::optional<std::string> background_color;  // "#rrggbb" or "#rrggbbaa"
  bool javascript_disabled = false;
};

// A 32x32 (or any size) RGBA image, 8 bits a channel, rows from the top.
struct RgbaImage {
  int width = 0, height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4 bytes
};

struct PackageDetails {
  std::string name, version, authors, description, package_name;
};

struct ShellContext {
  std::string product_name;
  std::string version;
  std::string identifier;  // reverse-domain; names the page-storage directory
  std::vector<WindowConfig> windows;
  AssetTable assets;
  std::optional<RgbaImage> default_window_icon;
  PackageDetails package;
  AccessTable access;
};

}  // namespace webview_shell
