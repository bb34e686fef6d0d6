// URI schemes: the app origin (assets and commands) and the caller's own schemes. Requests
// arrive on the main thread; bodies are read, assets decompressed and handlers run on
// worker threads, and every answer is handed back to the main loop to finish the request.
#include <libsoup/soup.h>

#include <cstring>

#include "webview-shell/internal.h"
#include "webview-shell/ipc.h"

namespace webview_shell {

using nlohmann::json;

// Answers requests to the app scheme and to the caller's own schemes. Under the app origin, a path
// with the command prefix becomes an Invocation that ends in ShellState::dispatch, and any other
// path is looked up as an asset; a custom scheme goes to the handler registered for it. Refusals
// that need no body are finished at once on the main thread. The rest takes its own reference to
// the request, carries it through a worker thread and gives it up in finish, so each such request
// must be answered exactly once.
struct SchemeResponder::Core {
  std::function<void(SchemeResponse)> finish;
  // Copies of a responder may answer from several threads; the one whose exchange sees false calls
  // finish, and later answers are dropped.
  std::atomic<bool> done{false};
  ~Core() {
    // Runs when the last copy of the responder goes away. Without this answer the request would
    // stay open and its reference would not be released.
    if (!done.exchange(true)) finish(SchemeResponse{500, "text/plain", {}, "no answer"});
  }
};

namespace {

struct SchemeSlot {
  // Weak, because the slot is not freed: a strong pointer here would keep the shell state alive
  // for the rest of the process. Callbacks lock it for each request and answer 404 when the state
  // is gone.
  std::weak_ptr<ShellState> shell;
  std::string scheme;
};

// The copy can travel to a worker thread without touching the engine's header object. Repeated
// names stay separate entries, and a null input gives an empty list.
Headers copy_headers(SoupMessageHeaders* h) {
  Headers out;
  if (h == nullptr) return out;
  soup_message_headers_foreach(
      h,
      [](const char* name, const char* value, gpointer data) {
        static_cast<Headers*>(data)->emplace_back(name, value);
      },
      &out);
  return out;
}

void delete_string(gpointer p) { delete static_cast<std::string*>(p); }

// Main thread. Takes over one reference of req.
void finish(WebKitURISchemeRequest* req, int status, const std::string& content_type,
            const Headers& headers, std::string body) {
  auto* heap = new std::string(std::move(body));
  // The bytes point into the heap string without copying it, and delete_string frees it when the
  // last reference to them goes, so the body outlives this call while the engine reads the stream.
  GBytes* bytes = g_bytes_new_with_free_func(heap->data(), heap->size(), delete_string, heap);
  gsize size = g_bytes_get_size(bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(resp, static_cast<guint>(status), nullptr);
  if (!content_type.empty()) webkit_uri_scheme_response_set_content_type(resp, content_type.c_str());
  if (!headers.empty()) {
    SoupMessageHeaders* sh = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [k, v] : headers) soup_message_headers_append(sh, k.c_str(), v.c_str());
    // The response takes ownership of sh, so it is not freed here.
    webkit_uri_scheme_response_set_http_headers(resp, sh);
  }
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
  g_object_unref(req);
}

// Any thread. Takes over one reference of req.
void finish_later(WebKitURISchemeRequest* req, int status, std::string content_type,
                  Headers headers, std::string body) {
  post_to_main([=, body = std::move(body)]() mutable {
    finish(req, status, content_type, headers, std::move(body));
  });
}

void finish_json(WebKitURISchemeRequest* req, int status, const json& v) {
  // finish gives up one reference, while the callback's req is only borrowed from the engine; this
  // call evens that out.
  g_object_ref(req);
  finish(req, status, "application/json", {}, v.dump(-1, ' ', false, json::error_handler_t::replace));
}

// Worker thread: the whole body, then the stream is released on the main thread.
platform::Result<std::string, std::string> read_body(GInputStream* in) {
  std::string out;
  if (in == nullptr) return out;
  char buf[64 * 1024];
  GError* err = nullptr;
  for (;;) {
    gssize n = g_input_stream_read(in, buf, sizeof buf, nullptr, &err);
    if (n < 0) {
      std::string text = err ? err->message : "read failed";
      g_clear_error(&err);
      post_to_main([in] { g_object_unref(in); });
      return platform::fail("request body: " + text);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  post_to_main([in] { g_object_unref(in); });
  return out;
}

// The path of an absolute URI, still percent-encoded.
std::string raw_path(std::string_view uri) {
  std::size_t s = uri.find("://");
  if (s == std::string_view::npos) return "/";
  std::size_t p = uri.find_first_of("/?#", s + 3);
  if (p == std::string_view::npos || uri[p] != '/') return "/";
  std::size_t e = uri.find_first_of("?#", p);
  return std::string(uri.substr(p, e == std::string_view::npos ? std::string_view::npos : e - p));
}

bool is_json_body(const Headers& headers) {
  const std::string* ct = find_header(headers, "Content-Type");
  if (ct == nullptr) return false;
  // Parameters are cut off first: "application/json; charset=utf-8" still counts as JSON. Without
  // a semicolon, find gives npos and the whole value is kept.
  std::string t = ct->substr(0, ct->find(';'));
  while (!t.empty() && t.back() == ' ') t.pop_back();
  return g_ascii_strcasecmp(t.c_str(), "application/json") == 0;
}

void handle_ipc(ShellState& s, WebKitURISchemeRequest* req, const std::string& uri) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(req);
  Window::Impl* w = view != nullptr ? s.find_window(view) : nullptr;
  Headers headers = copy_headers(webkit_uri_scheme_request_get_http_headers(req));
  const char* page_uri = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
  const std::string* origin = find_header(headers, "Origin");
  // The checks run before the method, name or body is looked at, so a refused request starts no
  // worker and creates no responder.
  if (w == nullptr ||
      !ipc_request_allowed(kAppOrigin, page_uri ? page_uri : "", uri, origin,
                           find_header(headers, kIpcCallHeader) != nullptr)) {
    shell_log("refused command request " + uri + " from origin " +
              (origin ? *origin : std::string("(none)")) + " in page " +
              (page_uri ? page_uri : "(none)"));
    finish_json(req, 403, json("command refused: the request is not from the app origin"));
    return;
  }
  const char* method = webkit_uri_scheme_request_get_http_method(req);
  if (method == nullptr || std::strcmp(method, "POST") != 0) {
    finish_json(req, 405, json("commands are sent with POST"));
    return;
  }
  auto name = ipc_command_from_path(raw_path(uri));
  if (!name) {
    finish_json(req, 400, json(name.error()));
    return;
  }

  Invocation inv;
  inv.command = std::move(name).value();
  // The label comes from the web view that sent the request, not from anything in the request, and
  // the access table is later checked against it.
  inv.window_label = w->config.label;
  inv.app = s.app();
  inv.page = w->link;
  {
    std::lock_guard<std::mutex> g(w->link->lock);
    // Remembers which generation of the page made the call; core_plugin compares it later and
    // ignores a subscription change from an earlier one.
    inv.page_generation = w->link->generation;
  }
  // This reference belongs to the responder's callback and is given up by finish when the answer
  // is delivered.
  g_object_ref(req);
  inv.responder = Responder(make_responder_core([req](int status, std::string body) {
    finish_later(req, status, "application/json", {}, std::move(body));
  }));
  // Must be worked out before the headers are moved into inv on the next line.
  bool json_body = is_json_body(headers);
  inv.headers = std::move(headers);
  GInputStream* body = webkit_uri_scheme_request_get_http_body(req);
  // Held by the worker lambda, so the shell state lives until dispatch returns.
  auto shell = s.self.lock();
  run_on_worker([shell, body, json_body, inv = std::move(inv)]() mutable {
    auto bytes = read_body(body);
    if (!bytes) {
      inv.responder.reject(bytes.error());
      return;
    }
    if (json_body) {
      try {
        // A call without a body is treated as one with no arguments, since parsing empty text
        // would throw.
        inv.payload.json = bytes->empty() ? json::object() : json::parse(*bytes);
      } catch (const std::exception& e) {
        inv.responder.reject(std::string("invalid JSON arguments: ") + e.what());
        return;
      }
    } else {
      inv.payload.raw = true;
      inv.payload.bytes = std::move(bytes).value();
    }
    shell->dispatch(std::move(inv));
  });
}

void on_app_request(WebKitURISchemeRequest* req, gpointer data) {
  auto* slot = static_cast<SchemeSlot*>(data);
  auto shell = slot->shell.lock();
  const char* uri_c = webkit_uri_scheme_request_get_uri(req);
  std::string uri = uri_c ? uri_c : "";
  if (!shell || origin_of(uri) != kAppOrigin) {
    finish_json(req, 404, json("not found"));
    return;
  }
  std::string path = raw_path(uri);
  if (path.rfind(kIpcPathPrefix, 0) == 0) {
    handle_ipc(*shell, req, uri);
    return;
  }
  g_object_ref(req);
  run_on_worker([shell, req, path] {
    auto asset = serve_asset(shell->context.assets, path);
    if (!asset) {
      shell_log("asset " + path + ": " + asset.error());
      finish_later(req, 404, "text/plain", {}, asset.error());
      return;
    }
    finish_later(req, 200, asset->mime, {}, std::move(asset->bytes));
  });
}

void on_custom_request(WebKitURISchemeRequest* req, gpointer data) {
  auto* slot = static_cast<SchemeSlot*>(data);
  auto shell = slot->shell.lock();
  if (!shell) {
    finish_json(req, 404, json("not found"));
    return;
  }
  // The slot's scheme tells which handler is meant, as all custom schemes share this callback. An
  // empty handler is treated like an unknown scheme.
  auto it = shell->schemes.find(slot->scheme);
  if (it == shell->schemes.end() || !it->second) {
    finish_json(req, 404, json("not found"));
    return;
  }
  SchemeRequest r;
  const char* method = webkit_uri_scheme_request_get_http_method(req);
  r.method = method ? method : "GET";
  const char* uri = webkit_uri_scheme_request_get_uri(req);
  r.uri = uri ? uri : "";
  r.headers = copy_headers(webkit_uri_scheme_request_get_http_headers(req));
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(req);
  if (Window::Impl* w = view ? shell->find_window(view) : nullptr) r.window_label = w->config.label;
  GInputStream* body = webkit_uri_scheme_request_get_http_body(req);
  g_object_ref(req);
  auto core = std::make_shared<SchemeResponder::Core>();
  core->finish = [req](SchemeResponse resp) {
    // Pages of the app origin may read these answers with fetch() too.
    if (find_header(resp.headers, "Access-Control-Allow-Origin") == nullptr) {
      // The page's origin differs from that of a custom scheme, so fetch() could not read the
      // answer without this header. A value set by the handler is kept.
      resp.headers.emplace_back("Access-Control-Allow-Origin", std::string(kAppOrigin));
    }
    finish_later(req, resp.status, std::move(resp.content_type), std::move(resp.headers),
                 std::move(resp.body));
  };
  SchemeHandler handler = it->second;
  // Once this function returns, the worker's copies of the responder are the ones left. A handler
  // that neither answers nor keeps a copy therefore ends in the 500 of Core's destructor.
  run_on_worker([shell, handler, body, r = std::move(r), responder = SchemeResponder(core)]() mutable {
    auto bytes = read_body(body);
    if (!bytes) {
      responder.respond(SchemeResponse{400, "text/plain", {}, bytes.error()});
      return;
    }
    r.body = std::move(bytes).value();
    try {
      // The handler gets a copy of the responder, so the catch below can still answer; if the
      // handler answered before throwing, the second answer is ignored.
      handler(shell->app(), std::move(r), responder);
    } catch (const std::exception& e) {
      responder.respond(SchemeResponse{500, "text/plain", {}, e.what()});
    }
  });
}

}  // namespace

void SchemeResponder::respond(SchemeResponse response) const {
  // A default-constructed responder has no core, and answering through it does nothing.
  if (core_ && !core_->done.exchange(true)) core_->finish(std::move(response));
}

void register_schemes(ShellState& s, WebKitWebContext* ctx) {
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(ctx);
  auto add = [&](const std::string& scheme, WebKitURISchemeRequestCallback cb) {
    // Slots live as long as the web context, which lives as long as the process.
    auto* slot = new SchemeSlot{s.self, scheme};
    webkit_web_context_register_uri_scheme(ctx, scheme.c_str(), cb, slot, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(sec, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, scheme.c_str());
  };
  add(std::string(kAppScheme), on_app_request);
  // The list is read once, when the context is made, so schemes have to be registered before the
  // first window needs that context.
  for (const auto& [name, handler] : s.schemes) add(name, on_custom_request);
}

}  // namespace webview_shell
