// The six commands through which the web interface reaches the backend:
//   rpc_init {channel}        bind the channel for RPC replies and signals
//   rpc_send <raw CBOR>       one RPC message to the window's bridge
//   webui_log {level,msg,args} one line on standard error
//   files_pick {multiple, accept?} the native picker (only files of the MIME types in
//                             accept, when given), then ingest of every chosen file
//   files_ingest {path, picture?} copy a local file into the file store
//   files_ingest_bytes <raw>  store the body; headers x-file-name, x-file-type,
//                             x-file-picture ("1")
// A picture slot (files_pick whose accept names only image/ types, picture true,
// x-file-picture 1) stores only content that decodes as PNG, JPEG or WebP; anything
// else is refused with picture_refusal's text and never enters the file store.
// The shell delivers every invocation on a worker thread, so the two ingests, which run
// to completion in invoke_handler, never hold up the window.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.h"
#include "webview-shell/shell.h"

namespace tessra::shell {

// True when the name is one of the six (the call is then answered, now or later).
bool invoke_handler(webview_shell::Invocation& invocation);

// The log line of webui_log, newline included; raw bytes fail with
// "webui_log expects JSON payload, got raw bytes".
platform::Result<std::string, std::string> webui_log_line(const webview_shell::Payload& payload);

// The MIME types of files_pick's optional "accept": a list of "type/subtype" or "type/*"
// (letters, digits, . + - _); none when absent. Anything else is refused.
platform::Result<std::vector<std::string>, std::string> pick_accept(const webview_shell::Payload& payload);
bool is_mime_pattern(std::string_view text);

// A header value that may become a file name or type: non-empty, and every byte a tab or
// in 0x20..0x7E. Anything else gives nothing.
bool usable_header_text(const std::string* value);

// Why `bytes` may not stand as a picture, naming the file; nothing when they decode.
std::optional<std::string> picture_refusal(std::string_view name, std::string_view bytes);

}  // namespace tessra::shell
