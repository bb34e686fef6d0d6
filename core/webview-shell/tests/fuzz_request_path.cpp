// Request paths come from pages: the asset lookup must take any of them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "webview-shell/assets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view path(reinterpret_cast<const char*>(data), size);
  (void)webview_shell::percent_decode(path);
  static const unsigned char junk[] = {0x0b, 0x02, 0x80, 0x68, 0x69, 0x03};
  static const webview_shell::EmbeddedAsset entries[] = {
      {"/index.html", "text/html", junk, sizeof junk},
      {"/a.js", "text/javascript", junk, 3},
  };
  webview_shell::AssetTable t{entries, 2};
  (void)webview_shell::serve_asset(t, path);
  return 0;
}
