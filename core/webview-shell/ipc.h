// The pieces of the command transport that do not need a window: who may send a command,
// how its name travels in the request path, and the text form of channel messages.
//
// A page calls a command by POSTing to <app origin>/__ipc/<percent-encoded name>.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.h"

namespace webview_shell {

inline constexpr std::string_view kIpcPathPrefix = "/__ipc/";

// "scheme://host[:port]" of an absolute URI, scheme and host in lower case; empty when the
// URI has no authority or carries user information (never treated as any origin).
std::string origin_of(std::string_view uri);

// The request header the shell's page bridge puts on every command call. It is not one a
// page of another origin can add without a CORS preflight, which the shell never grants,
// nor one that a form or a no-cors request can carry.
inline constexpr std::string_view kIpcCallHeader = "X-Webview-Shell-Call";

// Whether a command request may run. Decided from what the browser engine reports: the
// request URI must lie in the app origin, the main frame of the requesting web view must
// show a page of the app origin, and the request must be same-origin: the engine adds an
// Origin header to every cross-origin request (and to some same-origin ones), which page
// script cannot set or remove, so it must be absent or name the app origin. The call
// header must be present as well (see above).
bool ipc_request_allowed(std::string_view app_origin, std::string_view main_frame_uri,
                         std::string_view request_uri, const std::string* origin_header,
                         bool has_call_header);

// The command name carried by a request path under kIpcPathPrefix.
platform::Result<std::string, std::string> ipc_command_from_path(std::string_view path);

std::string base64_encode(std::string_view bytes);

}  // namespace webview_shell
