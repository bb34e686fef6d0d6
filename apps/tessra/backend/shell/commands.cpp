/*
 * Carries out the commands a window sends and answers each through its invocation's responder.
 * invoke_handler picks the command by name: four run as pool tasks through run_task, while the two
 * ingest commands run on the calling thread. The rpc commands go on to the Backend kept in the
 * app's state. The file commands check their arguments, refuse non-pictures where pictures are
 * asked for, and pass the rest to the file store under the state directory. The functions outside
 * the unnamed namespace only parse and judge input; they never answer.
 */
#include "tessra/backend/shell/commands.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/runtime.h"
#include "tessra/backend/files/file_store.h"
#include "tessra/backend/files/image_codec.h"
#include "tessra/backend/shell/backend.h"
#include "webview-shell/dialog.h"

namespace tessra::shell {
namespace {

using nlohmann::json;
using webview_shell::Invocation;

void answer_null(const Invocation& inv, const platform::Result<void, std::string>& r) {
  if (r) {
    inv.responder.resolve(nullptr);
  } else {
    inv.responder.reject(r.error());
  }
}

// The store writes metadata as JSON text while the responder takes a JSON value, so the text is
// parsed back before it is sent.
void answer_meta(const Invocation& inv, const platform::Result<files::FileMeta, std::string>& r) {
  if (!r) {
    inv.responder.reject(r.error());
    return;
  }
  std::string text;
  files::file_meta_serialize(r.value(), text);
  inv.responder.resolve(json::parse(text));
}

// May be null when no backend is in the app's state, so callers test it before use.
std::shared_ptr<Backend> backend_of(const Invocation& inv) {
  return inv.app.state<Backend>();
}

void rpc_init(Invocation inv) {
  auto channel = inv.channel_arg("channel");
  if (!channel) return inv.responder.reject(channel.error());
  auto backend = backend_of(inv);
  if (!backend) return inv.responder.reject("backend not started");
  // The label comes from the invocation, not from the payload, so a page cannot name another
  // window's bridge in its arguments.
  answer_null(inv, backend->bind_channel(inv.window_label, std::move(channel.value())));
}

void rpc_send(Invocation inv) {
  auto backend = backend_of(inv);
  if (!backend) return inv.responder.reject("backend not started");
  answer_null(inv, backend->send(inv.window_label, inv.payload));
}

void webui_log(Invocation inv) {
  auto line = webui_log_line(inv.payload);
  if (!line) return inv.responder.reject(line.error());
  std::fwrite(line->data(), 1, line->size(), stderr);  // one write keeps the line whole
  std::fflush(stderr);
  inv.responder.resolve(nullptr);
}

// The refusal of the file at path as a picture; a file that cannot be read is refused
// with why.
std::optional<std::string> path_refusal(const std::string& path) {
  const std::string name = std::filesystem::path(path).filename().string();
  // An empty path stands for an entry without a local file. It is refused without a read, and as
  // the name is empty too, the text begins "The file".
  if (path.empty()) return picture_refusal(name, std::string_view());
  std::string bytes;
  if (int err = files::read_whole_file(path, bytes); err != 0)
    return "open " + path + ": " + std::error_code(err, std::generic_category()).message();
  return picture_refusal(name, bytes);
}

void files_pick(Invocation inv) {
  auto multiple = inv.bool_arg("multiple");
  if (!multiple) return inv.responder.reject(multiple.error());
  auto accept = pick_accept(inv.payload);
  if (!accept) return inv.responder.reject(accept.error());
  const std::string state_dir = state_dir_for(inv.app);
  webview_shell::FilePickOptions options;
  options.multiple = *multiple;
  options.mime_types = std::move(accept.value());
  bool pictures = false;
  if (!options.mime_types.empty()) {
    pictures = std::all_of(options.mime_types.begin(), options.mime_types.end(),
                                      [](const std::string& t) { return t.rfind("image/", 0) == 0; });
    options.filter_name = pictures ? "Images" : "Accepted files";
  }
  // The picker calls back on the main thread; the copying goes to the pool.
  webview_shell::pick_files(
      inv.app, inv.window_label, options,
      [inv, state_dir, pictures](std::optional<std::vector<webview_shell::PickedEntry>> picked) {
        // No selection is an ordinary outcome: the page gets an empty list, not an error.
        if (!picked) return inv.responder.resolve(json::array());
        std::vector<files::PickedEntry> entries;
        for (const auto& p : *picked) {
          entries.push_back({p.is_path ? files::PickedEntry::kPath : files::PickedEntry::kUrl, p.value});
        }
        platform::spawn([inv, state_dir, pictures, entries = std::move(entries)] {
          // All entries are checked before the first is ingested, so one refused file leaves
          // nothing of the selection stored. An entry that is a URL passes an empty path and is
          // therefore refused.
          if (pictures)
            for (const auto& e : entries)
              if (auto refused = path_refusal(e.kind == files::PickedEntry::kPath ? e.value : std::string()))
                return inv.responder.reject(*refused);
          auto metas = files::ingest_picked_files(state_dir, entries);
          if (!metas) return inv.responder.reject(metas.error());
          // file_meta_serialize appends to the text, so the list is built in one string with
          // commas between entries and parsed once; no entries give "[]".
          std::string text = "[";
          for (size_t i = 0; i < metas->size(); i++) {
            if (i) text += ",";
            files::file_meta_serialize((*metas)[i], text);
          }
          text += "]";
          inv.responder.resolve(json::parse(text));
        });
      });
}

void files_ingest(const Invocation& inv) {
  auto path = inv.string_arg("path");
  if (!path) return inv.responder.reject(path.error());
  const json& p = inv.payload.json;
  // Only a JSON true asks for the picture check; a missing key, a number or the string "true"
  // leaves it off. The type is tested before get, which would throw on anything else.
  const bool picture = !inv.payload.raw && p.is_object() && p.contains("picture") && p["picture"].is_boolean() &&
                       p["picture"].get<bool>();
  if (picture)
    if (auto refused = path_refusal(*path)) return inv.responder.reject(*refused);
  answer_meta(inv, files::ingest_file(state_dir_for(inv.app), *path));
}

void files_ingest_bytes(const Invocation& inv) {
  // The body is the file's content itself, so its name, its type and the picture flag travel as
  // headers.
  if (!inv.payload.raw) return inv.responder.reject("files_ingest_bytes expects raw bytes, got JSON");
  const std::string* name = inv.header("x-file-name");
  const std::string* type = inv.header("x-file-type");
  const std::string* picture = inv.header("x-file-picture");
  if (picture && *picture == "1")
    if (auto refused = picture_refusal(usable_header_text(name) ? *name : std::string(), inv.payload.bytes))
      return inv.responder.reject(*refused);
  // A header that is missing or unusable does not fail the ingest: the name becomes empty and the
  // type application/octet-stream.
  answer_meta(inv, files::ingest_bytes(state_dir_for(inv.app), inv.payload.bytes,
                                       usable_header_text(name) ? *name : std::string(),
                                       usable_header_text(type) ? *type : std::string("application/octet-stream")));
}

// Every command task answers exactly once, also when its body throws.
void run_task(Invocation inv, void (*body)(Invocation)) {
  platform::spawn([inv = std::move(inv), body]() mutable {
    // Copied before inv is moved into the body, since the catch below still needs a responder to
    // reject with.
    webview_shell::Responder keep = inv.responder;
    try {
      body(std::move(inv));
    } catch (const std::exception& e) {
      keep.reject(std::string("command failed: ") + e.what());
    }
  });
}

}  // namespace

bool is_mime_pattern(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == text.size() || text.size() > 127) return false;
  auto token = [](std::string_view t) {
    // The unsigned type keeps bytes above 0x7F from reaching isalnum as negative values, which is
    // undefined.
    for (unsigned char c : t)
      if (!(std::isalnum(c) || c == '.' || c == '+' || c == '-' || c == '_')) return false;
    return true;
  };
  const std::string_view sub = text.substr(slash + 1);
  return token(text.substr(0, slash)) && (sub == "*" || token(sub));
}

// An empty list means no filter, and is the result for a raw payload, a non-object, or an absent
// or null "accept". Any other non-list fails, and one bad entry fails the whole list.
platform::Result<std::vector<std::string>, std::string> pick_accept(const webview_shell::Payload& payload) {
  std::vector<std::string> out;
  if (payload.raw || !payload.json.is_object()) return out;
  auto it = payload.json.find("accept");
  if (it == payload.json.end() || it->is_null()) return out;
  if (!it->is_array()) return platform::fail(std::string("files_pick: accept must be a list of MIME types"));
  for (const json& t : *it) {
    // The offending value is quoted as ASCII with invalid UTF-8 replaced, because a strict dump
    // would throw on such bytes.
    if (!t.is_string() || !is_mime_pattern(t.get<std::string>()))
      return platform::fail("files_pick: not a MIME type: " + t.dump(-1, ' ', true, json::error_handler_t::replace));
    out.push_back(t.get<std::string>());
  }
  return out;
}

// nullopt means accepted. The verdict rests on decoding the bytes, not on the file's name or
// declared type; empty content is refused without trying.
std::optional<std::string> picture_refusal(std::string_view name, std::string_view bytes) {
  if (!bytes.empty() && files::decode_image_bytes(bytes)) return std::nullopt;
  return std::string(name.empty() ? "The file" : name) +
         " is not a picture: its content is not an image that can be shown. Choose a PNG, JPEG or WebP image.";
}

// True only for non-empty text of tabs and printable ASCII, so callers may dereference the pointer
// after it. A name with "é" in UTF-8 holds the bytes 0xC3 0xA9 and is turned down.
bool usable_header_text(const std::string* value) {
  if (value == nullptr || value->empty()) return false;
  for (unsigned char c : *value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

// Fields that are missing or of the wrong type keep their defaults, so a log call fails only on
// raw bytes. Level "warn", msg "slow" and args ["db", {"b":1,"a":2}] give [webui:warn] slow db
// {"a":2,"b":1} and a newline.
platform::Result<std::string, std::string> webui_log_line(const webview_shell::Payload& payload) {
  if (payload.raw) return platform::fail(std::string("webui_log expects JSON payload, got raw bytes"));
  const json& p = payload.json;
  std::string level = "log", msg;
  std::vector<std::string> args;
  if (p.is_object()) {
    if (auto it = p.find("level"); it != p.end() && it->is_string()) level = it->get<std::string>();
    if (auto it = p.find("msg"); it != p.end() && it->is_string()) msg = it->get<std::string>();
    if (auto it = p.find("args"); it != p.end() && it->is_array()) {
      // nlohmann's object keeps its keys sorted, so dump() writes them in key order.
      for (const json& a : *it) {
        // Strings go in bare, without JSON quotes; other values are dumped compactly.
        args.push_back(a.is_string() ? a.get<std::string>()
                                     : a.dump(-1, ' ', false, json::error_handler_t::replace));
      }
    }
  }
  std::string line = "[webui:" + level + "] " + msg;
  if (!args.empty()) {
    line += ' ';
    for (size_t i = 0; i < args.size(); i++) line += (i ? " " : "") + args[i];
  }
  line += "\n";
  return line;
}

// True means the command was taken, not that it succeeded; false leaves an unknown command
// unanswered and inv unmoved. c refers into inv, so it must not be read once a branch has moved
// inv away.
bool invoke_handler(Invocation& inv) {
  const std::string& c = inv.command;
  if (c == "rpc_init") {
    run_task(std::move(inv), rpc_init);
  } else if (c == "rpc_send") {
    run_task(std::move(inv), rpc_send);
  } else if (c == "webui_log") {
    run_task(std::move(inv), webui_log);
  } else if (c == "files_pick") {
    run_task(std::move(inv), files_pick);
  } else if (c == "files_ingest") {
    files_ingest(inv);
  } else if (c == "files_ingest_bytes") {
    files_ingest_bytes(inv);
  } else {
    return false;
  }
  return true;
}

}  // namespace tessra::shell
