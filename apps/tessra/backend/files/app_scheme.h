// The tessra:// handler: (uri, method, headers) -> (status, headers, body). Routes:
//   tessra://file/<hash>            the stored bytes, application/octet-stream
//   tessra://image/<hash>/<size>    a thumbnail
//   tessra://video/<hash>           byte ranges of at most 4 MiB
// The host may also be anything else with the route as the first path segment
// (tessra://localhost/video/<hash>). Synchronous and doing file I/O: run it off the UI thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessra/backend/files/response.h"

namespace tessra::files {

struct SchemeRequest {
  std::string uri;
  std::string method = "GET";  // not looked at
  std::vector<std::pair<std::string, std::string>> headers;
};

inline constexpr uint64_t kVideoChunkLimit = 4194304;

// The host (no user information or port) and path (no query; "/" when empty) of a URI.
struct UriParts {
  std::string host;
  std::string path;
};
std::optional<UriParts> split_uri(std::string_view uri);

// The path without leading "/", split at "/", empty pieces dropped.
std::vector<std::string> path_segments(std::string_view path);

struct ByteRange {
  uint64_t start = 0;
  uint64_t end = 0;  // inclusive
  bool operator==(const ByteRange&) const = default;
};
// "bytes=<start>-[<end>]" with the end lowered to size - 1; nothing for anything else.
std::optional<ByteRange> parse_range_header(std::string_view value, uint64_t size);

std::string video_default_type();
// A type from a record reaches a header only when it is printable ASCII and not empty.
std::string meta_content_type(const std::optional<std::string>& type);

Response handle_app_scheme(const std::filesystem::path& state_dir, const SchemeRequest& request);

// The shell's entry for scheme requests: hands the request to `run_blocking` and returns at
// once; the task calls `respond` exactly once. Without a runner (until the runtime's blocking
// pool is wired in) the task runs on a detached thread of its own.
using SchemeResponder = std::function<void(Response)>;
using BlockingRunner = std::function<void(std::function<void()>)>;
void app_scheme_protocol(std::filesystem::path state_dir, SchemeRequest request, SchemeResponder respond,
                         const BlockingRunner& run_blocking = {});

}  // namespace tessra::files
