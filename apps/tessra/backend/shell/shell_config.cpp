/*
 * Builds the context the tessra program hands to its shell, entirely from constants apart from the
 * web assets passed in. build_shell_context fills in the identity, one window, the icon and the
 * package details, then resolves main_capability against the table from manifests to get the
 * access table. The two halves meet by name: the permissions in the capability must be spelled the
 * way manifests derives them, and its window labels must cover the window created here. The icon
 * is computed pixel by pixel, so no image file is read.
 */
#include "tessra/backend/shell/shell_config.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

#include "webview-shell/access.h"

namespace tessra::shell {
namespace {

using webview_shell::PluginManifest;
using webview_shell::manifest_for_commands;

// The shell plugins' command lists; each default set allows what the page may use.
std::map<std::string, PluginManifest> manifests() {
  std::map<std::string, PluginManifest> m;
  const std::vector<std::string> app = {"bundle_type", "identifier", "name", "register_listener",
                                        "remove_listener", "supports_multiple_windows", "version",
                                        "shell_version"};
  const std::vector<std::string> event = {"emit", "emit_to", "listen", "unlisten"};
  const std::vector<std::string> image = {"from_bytes", "from_path", "new", "rgba", "size"};
  const std::vector<std::string> menu = {
      "append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
      "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
      "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
      "set_checked", "set_enabled", "set_icon", "set_text", "text"};
  const std::vector<std::string> path = {"basename", "dirname", "extname", "is_absolute",
                                         "join", "normalize", "resolve", "resolve_directory"};
  const std::vector<std::string> resources = {"close"};
  const std::vector<std::string> tray = {
      "get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
      "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
      "set_title", "set_tooltip", "set_visible"};
  const std::vector<std::string> webview = {"get_all_webviews", "internal_toggle_devtools",
                                            "webview_position", "webview_size"};
  // The default set of the window plugin; minimize, toggle_maximize, close, start_dragging
  // and is_maximized are granted on their own (the page's title bar).
  const std::vector<std::string> window_default = {
      "activity_name", "available_monitors", "current_monitor", "cursor_position",
      "get_all_windows", "inner_position", "inner_size", "internal_toggle_maximize",
      "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
      "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
      "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size",
      "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"};
  // The command list and the default set differ for this plugin alone: the four names added here
  // are known commands but stay out of window_default, so the core defaults do not include them.
  // is_maximized is not added because window_default already has it.
  std::vector<std::string> window = window_default;
  for (const char* c : {"minimize", "toggle_maximize", "close", "start_dragging"}) window.push_back(c);

  auto allow_all = [](const std::vector<std::string>& cmds) {
    std::vector<std::string> set;
    // Each name is copied, so the command list keeps its underscores while the permission gets
    // dashes: toggle_maximize becomes allow-toggle-maximize.
    for (std::string c : cmds) {
      for (char& ch : c) if (ch == '_') ch = '-';
      set.push_back("allow-" + c);
    }
    return set;
  };
  // The map keys are also the prefixes of permission names: core:app here is what core:app:default
  // refers to below. Renaming a key means changing those references and the ones in
  // main_capability.
  m["core:app"] = manifest_for_commands(app, allow_all(app));
  m["core:event"] = manifest_for_commands(event, allow_all(event));
  m["core:image"] = manifest_for_commands(image, allow_all(image));
  m["core:menu"] = manifest_for_commands(menu, allow_all(menu));
  m["core:path"] = manifest_for_commands(path, allow_all(path));
  m["core:resources"] = manifest_for_commands(resources, allow_all(resources));
  m["core:tray"] = manifest_for_commands(tray, allow_all(tray));
  m["core:webview"] = manifest_for_commands(webview, allow_all(webview));
  // Passing window here instead of window_default would put minimize, close and the other two into
  // the default set.
  m["core:window"] = manifest_for_commands(window, allow_all(window_default));
  // Neither the core set below nor main_capability names the default sets of dialog and log.
  m["dialog"] = manifest_for_commands({"open", "save", "message"},
                                      {"allow-message", "allow-save", "allow-open"});
  m["log"] = manifest_for_commands({"log"}, {"allow-log"});
  // This entry has no commands of its own; it gathers the default sets of the nine core plugins
  // under the single name core:default. A new core plugin needs a line here as well as its own
  // manifest.
  PluginManifest core;
  core.default_set = {"core:path:default", "core:event:default", "core:window:default",
                      "core:webview:default", "core:app:default", "core:image:default",
                      "core:resources:default", "core:menu:default", "core:tray:default"};
  m["core"] = core;
  return m;
}

webview_shell::Capability main_capability() {
  webview_shell::Capability c;
  // The label given to the window in build_shell_context has to match one of these entries.
  c.windows = {"dashboard", "main", "main-*"};
  // The window permissions follow core:default because four of them are for commands outside the
  // window plugin's default set.
  c.permissions = {"core:default", "core:window:allow-minimize", "core:window:allow-toggle-maximize",
                   "core:window:allow-close", "core:window:allow-start-dragging",
                   "core:window:allow-is-maximized"};
  c.local = true;
  return c;
}

}  // namespace

webview_shell::RgbaImage window_icon() {
  webview_shell::RgbaImage img;
  img.width = img.height = 32;
  // Zero alpha everywhere makes each pixel that the loop skips transparent.
  img.pixels.assign(32 * 32 * 4, 0);
  auto put = [&](int x, int y, uint8_t r, uint8_t g, uint8_t b) {
    // Rows run from the top, four bytes a pixel in the order red, green, blue, alpha. There is no
    // bounds check, so x and y must stay within 0..31.
    uint8_t* p = &img.pixels[(y * 32 + x) * 4];
    p[0] = r; p[1] = g; p[2] = b; p[3] = 255;
  };
  // Shapes are painted back to front, each overwriting the one before, so their order matters.
  // Distances are taken from pixel centres, hence the 0.5. The beak narrows downwards: six pixels
  // wide at y = 18, two at y = 22.
  for (int y = 0; y < 32; y++) {
    for (int x = 0; x < 32; x++) {
      // Rounded square, radius 6, one pixel of transparent margin.
      double cx = std::clamp(x + 0.5, 7.0, 25.0), cy = std::clamp(y + 0.5, 7.0, 25.0);
      if (x < 1 || y < 1 || x > 30 || y > 30) continue;
      // The clamped point is the nearest one in the square from 7 to 25, so only corners are cut.
      // Pixel (1,1) is 5.5 away on both axes, about 7.8, and is skipped; pixel (1,16) is 5.5 away
      // and is kept.
      if (std::hypot(x + 0.5 - cx, y + 0.5 - cy) > 6.0) continue;
      put(x, y, 0x4a, 0x2c, 0x1a);  // dark brown
      // Head.
      if (std::hypot((x + 0.5 - 16) / 10.0, (y + 0.5 - 17) / 9.0) <= 1.0) put(x, y, 0x9c, 0x6b, 0x3f);
      // Eye discs, eyes.
      for (int ex : {11, 21}) {
        // The three circles share a centre and go from largest to smallest, so the smaller ones
        // stay visible. Pixel (11,15) is about 0.71 from the left eye's centre and ends dark;
        // (12,15) is about 1.58 away and ends yellow.
        double d = std::hypot(x + 0.5 - ex, y + 0.5 - 15);
        if (d <= 4.2) put(x, y, 0xf2, 0xee, 0xf6);
        if (d <= 2.2) put(x, y, 0xf5, 0xc5, 0x18);
        if (d <= 0.9) put(x, y, 0x10, 0x10, 0x10);
      }
      // Beak.
      if (y >= 18 && y <= 22 && std::abs(x + 0.5 - 16) <= (22 - y) * 0.5 + 0.5) put(x, y, 0xf0, 0xb4, 0x10);
    }
  }
  return img;
}

webview_shell::ShellContext build_shell_context(webview_shell::AssetTable assets) {
  webview_shell::ShellContext ctx;
  ctx.product_name = kProductName;
  ctx.version = kVersion;
  ctx.identifier = kAppIdentifier;

  webview_shell::WindowConfig w;
  w.label = "main";
  w.create = true;
  w.url = "index.html";
  w.title = "Tessra";
  w.width = 1200.0;
  w.height = 800.0;
  w.hidden_title = true;
  w.title_bar_style = "overlay";
  w.decorations = true;  // the set-up hook turns them off; the page draws its own bar
  ctx.windows.push_back(w);

  // The table is moved rather than copied, so assets must not be read after this line.
  ctx.assets = std::move(assets);
  ctx.default_window_icon = window_icon();
  ctx.package = {kProductName, kVersion, "Tessra developers",
                 "Tessra's backend: documents, files and the window shell", "tessra"};

  auto access = webview_shell::resolve_capability(manifests(), main_capability());
  if (!access) {
    std::fprintf(stderr, "tessra: access table: %s\n", access.error().c_str());
    // The manifests and the capability are compiled in, so a retry would give the same error; the
    // program stops here rather than return a context without its access table.
    std::abort();
  }
  ctx.access = std::move(access.value());
  return ctx;
}

}  // namespace tessra::shell
