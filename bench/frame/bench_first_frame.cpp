// bench_first_frame [count]: the real window, built as the program builds it, beside a
// real quor-core whose identity is granted to the application, over a profile whose
// rendered.db holds `count` discussions the user is a member of (by default 100,000).
// Prints the back end's start, the time from the window being shown to its first
// application frame and to the first discussion of the Browse list, whether the list
// said "Nothing here yet" before its rows came, and the goal for the first frame.
// Runs itself again under xvfb-run when there is no display.
#include <gtk/gtk.h>
#include <sqlite3.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "document-store/render_sqlite.h"
#include "embedded_web_assets.h"
#include "quor-core/cbor/cbor_stream.h"
#include "quor-core/testing/quor_test_client.h"
#include "tessra/backend/data/rendered.h"
#include "tessra/backend/shell/app.h"
#include "tessra/backend/shell/shell_config.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kDeadlineMs = 180000;
const std::string kAppName = "Tessra";

double now_ms() { return double(g_get_real_time()) / 1000.0; }

quor_test::Bytes wsid_of(const std::string& name) {
  quor_test::Bytes w(32, 0);
  std::memcpy(w.data(), name.data(), std::min<size_t>(name.size(), 32));
  return w;
}

quor_test::Bytes b_(const quor_test::Bytes& b) { return quor_test::CborOut().bytes(b).data(); }

std::string hex(const quor_test::Bytes& b) {
  std::string s;
  char two[3];
  for (uint8_t c : b) {
    std::snprintf(two, sizeof two, "%02x", c);
    s += two;
  }
  return s;
}

// What the page records before its own scripts run: the page clock (epoch ms) at which
// the application frame, the list's loading state, its empty state and its first
// discussion were first seen.
const char* const kWatcher = R"JS(
window.__bench = {};
const look = () => {
  const b = window.__bench;
  const t = performance.timeOrigin + performance.now();
  if (!b.frame && document.getElementById('nav')) b.frame = t;
  if (!b.loading && document.querySelector('[data-testid=timeline-loading]')) b.loading = t;
  if (!b.empty && document.querySelector('[data-testid=timeline-empty]')) b.empty = t;
  if (!b.list && document.querySelector('[data-testid^=discussion-card-]')) b.list = t;
};
new MutationObserver(look).observe(document, { childList: true, subtree: true });
)JS";

// `count` discussions with the user and one other member, as the renderer writes them,
// in one transaction.
bool fill(const std::string& rendered_path, int count, const std::string& viewer) {
  auto rendered = ds::open_rendered_db(rendered_path);
  if (!rendered) return false;
  tessra::data::ensure_rendered_tables(rendered->handle);
  auto conn = rendered->handle->lock();
  if (!conn) return false;
  sqlite3* raw = conn.value()->get();
  sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(raw,
                     "INSERT OR REPLACE INTO discussion (hash, uid, luid, parent, createdAt, updatedAt, content) "
                     "VALUES (?1, NULL, NULL, NULL, ?2, ?2, ?3)",
                     -1, &st, nullptr);
  const std::string filler(200, 'x');
  bool ok = true;
  for (int i = 0; i < count && ok; i++) {
    const int64_t created = 1700000000000 + int64_t(i) * 1000;
    char other[65];
    std::snprintf(other, sizeof other, "ee%062x", unsigned(i));
    const std::string content = R"({"_type":"discussion","name":"room )" + std::to_string(i) + R"(","description":")" +
                                filler + R"(","members":[{"userId":{"__buf":")" + viewer +
                                R"("},"role":"admin"},{"userId":{"__buf":")" + other +
                                R"("},"role":"member"}],"createdAt":)" + std::to_string(created) + "}";
    uint8_t hash[32] = {0xd1, uint8_t(i >> 24), uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)};
    sqlite3_bind_blob(st, 1, hash, sizeof hash, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 2, created);
    sqlite3_bind_text(st, 3, content.c_str(), -1, SQLITE_TRANSIENT);
    ok = sqlite3_step(st) == SQLITE_DONE;
    if (!ok) std::fprintf(stderr, "insert: %s\n", sqlite3_errmsg(raw));
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  return sqlite3_exec(raw, ok ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr) == SQLITE_OK && ok;
}

// A core with an identity granted to the application, which may see every contact.
bool grant(const std::string& sock, quor_test::AppClient& admin, const quor_test::Bytes& uid) {
  {
    auto first = quor_test::AppClient::connect_unix(sock);
    if (!first || !first->register_app(wsid_of(kAppName), kAppName, {"tessra"}, false)) return false;
  }
  const bool granted = quor_test::wait_until(
      [&] {
        auto g = admin.call("app.grantIdentity", quor_test::array_of({b_(wsid_of(kAppName)), b_(uid)}));
        return g && g->boolean("data").value_or(false);
      },
      10000);
  if (!granted) return false;
  quor_test::CborOut all;
  all.begin_map().kv("mode", "all").end();
  auto seen = admin.call("app.setContacts", quor_test::array_of({b_(wsid_of(kAppName)), b_(uid), all.data()}));
  return seen && seen->boolean("data").value_or(false);
}

struct Run {
  webview_shell::App app;
  WebKitWebView* view = nullptr;
  double setup_start = 0, setup_end = 0, shown = 0;
  json seen = json::object();
  gint64 deadline = 0;
  bool busy = false;
  bool timed_out = false;
};

gboolean poll(gpointer p) {
  auto* r = static_cast<Run*>(p);
  if (r->busy || !r->view) return G_SOURCE_CONTINUE;
  if (g_get_monotonic_time() > r->deadline) {
    r->timed_out = true;
    r->app.exit(1);
    return G_SOURCE_REMOVE;
  }
  r->busy = true;
  webkit_web_view_evaluate_javascript(
      r->view, "JSON.stringify(window.__bench || {})", -1, nullptr, nullptr, nullptr,
      +[](GObject* src, GAsyncResult* res, gpointer data) {
        auto* r = static_cast<Run*>(data);
        r->busy = false;
        JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
        if (!v) return;
        char* s = jsc_value_to_string(v);
        json j = json::parse(s ? s : "", nullptr, false);
        g_free(s);
        g_object_unref(v);
        if (j.is_object()) r->seen = j;
        if (r->seen.contains("list")) r->app.exit(0);
      },
      r);
  return G_SOURCE_CONTINUE;
}

int measure(int count) {
  const fs::path home = quor_test::make_temp_dir("bench-first-frame-");
  fs::create_directories(home / "data" / "core");
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  const std::string sock = (home / "core.sock").string();
  setenv("QUOR_SOCKET", sock.c_str(), 1);
  const uint16_t port = quor_test::free_tcp_port();
  int status = 1;
  {
    quor_test::CoreProcess core(QUOR_CORE_BIN, (home / "data" / "core").string(),
                                {"-l", "-b", "-p", std::to_string(port), "-t", "unix:" + sock});
    auto admin = core.wait_output("App transport: unix:" + sock, 60000) ? quor_test::AppClient::connect_unix(sock)
                                                                         : nullptr;
    std::optional<quor_test::ReachableIdentity> id;
    if (admin && admin->register_app(wsid_of("tessra-admin"), "tessra-admin", {}, true))
      id = quor_test::make_reachable_identity(*admin, "bench", port);
    if (!id || !grant(sock, *admin, id->uid)) {
      std::fprintf(stderr, "bench_first_frame: no granted identity\n%s\n", core.output().c_str());
      quor_test::remove_temp_dir(home.string());
      return 1;
    }
    const fs::path state = home / "data" / tessra::shell::kAppIdentifier;
    fs::create_directories(state);
    const auto fill_start = std::chrono::steady_clock::now();
    if (!fill((state / "rendered.db").string(), count, hex(id->uid))) {
      quor_test::remove_temp_dir(home.string());
      return 1;
    }
    const double fill_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - fill_start).count();

    auto run = std::make_shared<Run>();
    webview_shell::ShellBuilder builder = tessra::shell::make_builder();
    builder.plugin({"bench-watch", kWatcher, [](std::string_view, webview_shell::Invocation&) { return false; }});
    builder.setup([run](webview_shell::App& app) -> platform::Result<void, std::string> {
      run->app = app;
      webview_shell::Window* w = app.window("main");
      if (w) {
        run->view = w->web_view();
        g_signal_connect(w->gtk_window(), "map", G_CALLBACK(+[](GtkWidget*, gpointer p) {
                           auto* r = static_cast<Run*>(p);
                           if (r->shown == 0) r->shown = now_ms();
                         }),
                         run.get());
      }
      run->setup_start = now_ms();
      auto r = tessra::shell::app_setup(app);
      run->setup_end = now_ms();
      run->deadline = g_get_monotonic_time() + kDeadlineMs * 1000LL;
      g_timeout_add(20, poll, run.get());
      return r;
    });
    auto shell = std::move(builder).build(tessra::shell::build_shell_context(embedded_web_assets()));
    if (!shell) {
      std::fprintf(stderr, "bench_first_frame: %s\n", shell.error().c_str());
      quor_test::remove_temp_dir(home.string());
      return 1;
    }
    status = shell->run();
    const json& s = run->seen;
    auto since_shown = [&](const char* key) -> std::string {
      if (!s.contains(key) || run->shown == 0) return "-";
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.0f", s[key].get<double>() - run->shown);
      return buf;
    };
    std::printf("%-8d %8.1f %10.0f %12s %12s %12s %10s %8s\n", count, fill_s, run->setup_end - run->setup_start,
                since_shown("frame").c_str(), since_shown("loading").c_str(), since_shown("list").c_str(),
                s.contains("empty") ? "yes" : "no", "< 1000");
    if (run->timed_out) std::printf("(no list within %d s)\n", kDeadlineMs / 1000);
    std::fflush(stdout);
  }
  quor_test::remove_temp_dir(home.string());
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("DISPLAY") && !std::getenv("BENCH_FIRST_FRAME_XVFB")) {
    std::string xvfb = XVFB_RUN;
    if (xvfb.empty()) {
      std::printf("bench_first_frame: skipped (no display and no xvfb-run)\n");
      return 0;
    }
    setenv("BENCH_FIRST_FRAME_XVFB", "1", 1);
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
    setenv("GSETTINGS_BACKEND", "memory", 0);
    std::vector<char*> args{xvfb.data(), const_cast<char*>("-a"), argv[0]};
    for (int i = 1; i < argc; i++) args.push_back(argv[i]);
    args.push_back(nullptr);
    execv(args[0], args.data());
    std::perror("bench_first_frame: xvfb-run");
    return 1;
  }
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  const int count = argc > 1 ? std::atoi(argv[1]) : 100000;
  std::printf("the real window beside a real core; times in ms from the window being shown\n");
  std::printf("%-8s %8s %10s %12s %12s %12s %10s %8s\n", "docs", "fill s", "backend ms", "first frame",
              "loading", "first list", "empty seen", "goal");
  std::fflush(stdout);
  return measure(count);
}
