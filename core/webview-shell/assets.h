// Embedded web assets: the page files compiled into the program as Brotli streams,
// and the lookup that turns a request path into one of them.
//
// The table is generated at build time (see tools/embed_assets.cpp and
// webview_shell_embed_assets() in cmake/EmbedAssets.cmake) and never changes at run time,
// so it may be read from any thread without a lock.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace webview_shell {

// One file: its page path (beginning with "/"), its content type and its bytes as one
// Brotli stream.
struct EmbeddedAsset {
  std::string_view path;
  std::string_view mime;
  const unsigned char* data;
  std::size_t size;
};

// A read-only view of the generated entries.
struct AssetTable {
  const EmbeddedAsset* entries = nullptr;
  std::size_t count = 0;
};

// A file chosen for a request, decompressed.
struct ServedAsset {
  std::string path;  // the key that matched
  std::string mime;
  std::string bytes;
};

// Exact-key lookup; nullptr when absent.
const EmbeddedAsset* find_asset(const AssetTable& table, std::string_view key);

// The decompressed bytes of one entry, or an error text when its stream is damaged.
platform::Result<std::string, std::string> decode_asset(const EmbeddedAsset& asset);

// Answers a request path: drop one trailing "/", percent-decode, then try "/name",
// "/name.html", "/name/index.html" and finally "/index.html". An entry whose stream does
// not decode counts as absent. Fails only when not even the entry page can be produced.
platform::Result<ServedAsset, std::string> serve_asset(const AssetTable& table,
                                                       std::string_view request_path);

// Percent-decodes; byte sequences that are not UTF-8 become U+FFFD.
std::string percent_decode(std::string_view text);

// The content type the asset tool stores for a file name (by extension, case-insensitive);
// "application/octet-stream" for unknown kinds.
std::string_view mime_for_path(std::string_view path);

}  // namespace webview_shell
