#include "tessra/backend/files/app_scheme.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "platform/quote.h"
#include "tessra/backend/files/content_check.h"
#include "tessra/backend/files/file_store.h"
#include "tessra/backend/files/thumbnail.h"

namespace tessra::files {

namespace fs = std::filesystem;

namespace {

// Folds only A to Z, independent of the locale, which suits header names. Other bytes must match
// exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Accepts digits with at most one leading plus, so "+5" gives 5. Empty text, a lone "+", a minus
// or a space gives nullopt, as does a number too large for 64 bits.
std::optional<uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = uint64_t(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap unnoticed. With v =
    // 1844674407370955161 the digit 5 still fits and gives UINT64_MAX, while 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

bool header_value_ok(std::string_view v) {
  for (unsigned char c : v)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

Response file_route(const fs::path& state_dir, const std::string& hash) {
  // The hash comes from the URI and becomes part of a file path, so its form is checked before any
  // path is built.
  if (!is_url_hash(hash)) return text_response(400, "invalid hash");
  std::string body;
  // Served whole, so the very bytes served are checked; a damaged file is set
  // aside and answered as missing, to be fetched or ingested again.
  switch (check_content_fully(content_path(state_dir, hash), hash, &body)) {
    case ContentState::kWhole:
    case ContentState::kUnchecked: return bytes_response(std::move(body), "application/octet-stream");
    case ContentState::kUnreadable: return text_response(500, "file unreadable");
    case ContentState::kDamaged: return text_response(404, "file damaged: set aside until it is stored again");
    case ContentState::kMissing: break;
  }
  return text_response(404, "file not found");
}

Response video_route(const fs::path& state_dir, const std::string& hash, const SchemeRequest& req) {
  if (!is_url_hash(hash)) return text_response(400, "invalid hash");
  fs::path path = content_path(state_dir, hash);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return text_response(404, "file not found");
  const uint64_t size = uint64_t(st.st_size);
  // Without readable metadata the type is nullopt, which meta_content_type turns into the video
  // default.
  std::string type = meta_content_type(
      [&]() -> std::optional<std::string> {
        auto meta = read_file_meta(state_dir, hash);
        if (!meta) return std::nullopt;
        return meta->type;
      }());

  // An empty file has no byte to range over: answer it whole and empty.
  if (size == 0) {
    Response r;
    r.headers = {{"accept-ranges", "bytes"}, {"content-type", type}, {"content-length", "0"}};
    return r;
  }

  std::optional<ByteRange> range;
  for (const auto& [name, value] : req.headers) {
    if (!iequals(name, "range")) continue;
    // Only the first Range header counts. One that is malformed or cannot be met leaves `range`
    // empty, and the video is then served from its start rather than answered with 416.
    if (header_value_ok(value)) range = parse_range_header(value, size);
    break;
  }
  uint64_t start = range ? range->start : 0;
  // `size - 1` cannot wrap, because an empty file has already returned. Both ends are inclusive: 0
  // to 99 is 100 bytes.
  uint64_t end = range ? range->end : size - 1;
  // Caps the buffer allocated below. The range is shortened, not refused, and content-range tells
  // the player where the piece ends so that it can ask for the next.
  if (end - start + 1 > kVideoChunkLimit) end = start + kVideoChunkLimit - 1;
  const uint64_t len = end - start + 1;

  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text_response(500, std::strerror(errno));
  if (::lseek(fd, off_t(start), SEEK_SET) < 0) {
    ::close(fd);
    return text_response(500, "seek failed");
  }
  std::string body(size_t(len), '\0');
  size_t got = 0;
  while (got < len) {
    ssize_t n = ::read(fd, body.data() + got, size_t(len - got));
    // A read interrupted by a signal has failed only for the moment and is tried again.
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file became shorter after stat. A short body would contradict the
    // content-length worked out above, so this is an error too.
    if (n <= 0) {
      ::close(fd);
      return text_response(500, "read failed");
    }
    got += size_t(n);
  }
  ::close(fd);

  // Any accepted range gives 206, even "bytes=0-999" on a file of 1000 bytes. Without a range the
  // answer is 200, unless the cap cut the file short.
  bool partial = range.has_value() || start != 0 || end < size - 1;
  Response r;
  r.status = partial ? 206 : 200;
  r.headers = {{"accept-ranges", "bytes"},
               {"content-type", type},
               {"content-length", std::to_string(len)}};
  if (partial)
    r.headers.emplace_back("content-range", "bytes " + std::to_string(start) + "-" +
                                                std::to_string(end) + "/" + std::to_string(size));
  r.body = std::move(body);
  return r;
}

}  // namespace

std::optional<UriParts> split_uri(std::string_view uri) {
  size_t colon = uri.find(':');
  if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
  for (size_t i = 0; i < colon; i++) {
    char c = uri[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::nullopt;
  }
  for (unsigned char c : uri)
    if (c <= 0x20 || c >= 0x7F) return std::nullopt;
  std::string_view rest = uri.substr(colon + 1);
  size_t cut = rest.find_first_of("?#");
  if (cut != std::string_view::npos) rest = rest.substr(0, cut);
  UriParts parts;
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) authority.remove_prefix(at + 1);
    size_t port = authority.rfind(':');
    // A colon with a "]" after it lies inside a bracketed IPv6 address and does not start a port:
    // "[::1]" stays whole, "[::1]:80" loses ":80".
    if (port != std::string_view::npos && authority.find(']', port) == std::string_view::npos) {
      std::string_view digits = authority.substr(port + 1);
      for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
      authority = authority.substr(0, port);
    }
    parts.host = std::string(authority);
    parts.path = rest.empty() ? "/" : std::string(rest);
  } else {
    parts.path = std::string(rest);
  }
  return parts;
}

std::vector<std::string> path_segments(std::string_view path) {
  std::vector<std::string> out;
  size_t i = 0;
  // `<=` is enough to end the loop: the last piece sets `slash` to the size, and `i` then moves
  // one past it. Empty pieces are dropped, so "//a/b/" gives "a" and "b".
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > i) out.emplace_back(path.substr(i, slash - i));
    i = slash + 1;
  }
  return out;
}

// Reads one range of the form "bytes=start-end" or "bytes=start-". For size 50, "bytes=10-99"
// gives {10, 49}, and "bytes=60-" gives nullopt since its start lies past the end. The suffix form
// "bytes=-500" and lists of ranges also give nullopt.
std::optional<ByteRange> parse_range_header(std::string_view value, uint64_t size) {
  if (value.size() < 6 || value.substr(0, 6) != "bytes=") return std::nullopt;
  std::string_view ranges = value.substr(6);
  size_t dash = ranges.find('-');
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  auto start = parse_u64(ranges.substr(0, dash));
  if (!start) return std::nullopt;
  const uint64_t last = size == 0 ? 0 : size - 1;
  std::string_view end_text = ranges.substr(dash + 1);
  uint64_t end = last;
  if (!end_text.empty()) {
    auto e = parse_u64(end_text);
    if (!e) return std::nullopt;
    end = std::min(*e, last);
  }
  if (end < *start) return std::nullopt;
  return ByteRange{*start, end};
}

std::string video_default_type() { return "video/mp4"; }

std::string meta_content_type(const std::optional<std::string>& type) {
  if (!type || type->empty()) return video_default_type();
  // The type goes into a response header, so one with unprintable characters is replaced by the
  // generic binary type.
  if (!is_printable_ascii(*type)) return "application/octet-stream";
  return *type;
}

Response handle_app_scheme(const fs::path& state_dir, const SchemeRequest& request) {
  // A URI that cannot be split becomes an empty host with path "/", which matches no route and
  // ends in the 400 below.
  auto parts = split_uri(request.uri).value_or(UriParts{"", "/"});
  std::vector<std::string> segs = path_segments(parts.path);
  std::string line = "[tessra://] host=" + platform::quote_text(parts.host) + " path=" + platform::quote_text(parts.path) + " segs=[";
  for (size_t i = 0; i < segs.size(); i++) line += (i ? ", " : "") + platform::quote_text(segs[i]);
  line += "]\n";
  // Written before routing, so refused requests appear in the log too. The line is built in full
  // and put out in one call.
  std::fputs(line.c_str(), stderr);

  std::string route;
  std::vector<std::string> args;
  if (parts.host == "file" || parts.host == "image" || parts.host == "video") {
    route = parts.host;
    args = segs;
  } else if (!segs.empty()) {
    route = segs[0];
    args.assign(segs.begin() + 1, segs.end());
  }
  // The number of arguments must match exactly; a missing or extra segment falls through to the
  // 400.
  if (route == "file" && args.size() == 1) return file_route(state_dir, args[0]);
  if (route == "image" && args.size() == 2) return make_thumbnail(state_dir, args[0], args[1]);
  if (route == "video" && args.size() == 1) return video_route(state_dir, args[0], request);
  return text_response(400, "unknown tessra:// route: host=" + parts.host + " path=" + parts.path);
}

void app_scheme_protocol(fs::path state_dir, SchemeRequest request, SchemeResponder respond,
                         const BlockingRunner& run_blocking) {
  // Everything is moved into the task because it can run after this function has returned.
  auto task = [state_dir = std::move(state_dir), request = std::move(request),
               respond = std::move(respond)]() {
    Response r;
    // An exception leaving a detached thread would end the process, so it becomes a 500 and the
    // request still gets its answer.
    try {
      r = handle_app_scheme(state_dir, request);
    } catch (const std::exception& e) {
      r = text_response(500, e.what());
    }
    respond(std::move(r));
  };
  if (run_blocking) {
    run_blocking(std::move(task));
  } else {
    // Without a runner, each request gets its own thread. Nothing joins it, so the task may use
    // only what it owns.
    std::thread(std::move(task)).detach();
  }
}

}  // namespace tessra::files
