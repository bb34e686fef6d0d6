/*
 * Decides whether a page's request may be treated as a command call, extracts the command name
 * from its path, and encodes bytes for messages sent to the page. The origin check reduces URIs to
 * a normal form and compares these as plain strings. All functions here are pure, so they can run
 * on any thread.
 */
#include "webview-shell/ipc.h"

#include <cctype>

#include "webview-shell/assets.h"

namespace webview_shell {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast matters: passing a negative char to tolower is undefined.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string origin_of(std::string_view uri) {
  std::size_t colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string_view scheme = uri.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return {};
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return {};
  }
  std::string_view rest = uri.substr(colon + 1);
  // URIs without an authority, such as "about:blank" or "data:" ones, have no origin here.
  if (rest.substr(0, 2) != "//") return {};
  rest.remove_prefix(2);
  // When nothing follows the authority, find_first_of gives npos and substr takes the rest.
  std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return {};
  for (char c : authority) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == '\\') return {};
  }
  return lower(scheme) + "://" + lower(authority);
}

bool ipc_request_allowed(std::string_view app_origin, std::string_view main_frame_uri,
                         std::string_view request_uri, const std::string* origin_header,
                         bool has_call_header) {
  // An empty app origin must be refused first, because origin_of also returns an empty string for
  // a bad URI and the two would compare equal. A non-empty one must already be in the form
  // origin_of produces.
  if (app_origin.empty() || !has_call_header) return false;
  if (origin_of(request_uri) != app_origin) return false;
  if (origin_of(main_frame_uri) != app_origin) return false;
  // An absent Origin header is accepted, since the two URI checks have passed; one that is present
  // must match, so "null" is refused.
  return origin_header == nullptr || lower(*origin_header) == app_origin;
}

platform::Result<std::string, std::string> ipc_command_from_path(std::string_view path) {
  if (path.substr(0, kIpcPathPrefix.size()) != kIpcPathPrefix) {
    return platform::fail(std::string("not a command path"));
  }
  // Decoding comes before the character checks, so an escaped slash is caught as well.
  // "plugin%3Adialog%7Copen" gives "plugin:dialog|open".
  std::string name = percent_decode(path.substr(kIpcPathPrefix.size()));
  if (name.empty()) return platform::fail(std::string("empty command name"));
  for (char c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    // Rejects control characters, space, DEL and slash; bytes from 0x80 up pass, so names may hold
    // non-ASCII text.
    if (u < 0x21 || u == 0x7F || c == '/') return platform::fail(std::string("invalid command name"));
  }
  return name;
}

std::string base64_encode(std::string_view bytes) {
  static constexpr char digits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // Packs three bytes into 24 bits and reads them as four 6-bit digits: "Man" gives 19, 22, 5,
    // 46, which is "TWFu".
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += digits[(v >> 18) & 63];
    out += digits[(v >> 12) & 63];
    out += digits[(v >> 6) & 63];
    out += digits[v & 63];
  }
  if (i + 1 == bytes.size()) {
    // One byte left over fills two digits, the second padded with zero bits: "M" gives "TQ==".
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += digits[(v >> 18) & 63];
    out += digits[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    // Two bytes left over fill three digits: "Ma" gives "TWE=".
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += digits[(v >> 18) & 63];
    out += digits[(v >> 12) & 63];
    out += digits[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

}  // namespace webview_shell
