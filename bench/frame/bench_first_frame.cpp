// bench_first_frame [count] [runs]: the real window, built as the program builds it, beside a
// real core whose identity is granted to the application, over a profile whose
// store holds `count` discussions the user is a member of (by default 100,000),
// stored and rendered through the back end by a process of its own beforehand.
// The measured program is a fresh process, started `runs` times (1 unless given) over
// the same profile; each prints the time from its start to the
// window's first application frame and to the first discussion of the Browse list,
// its resident memory at the first frame (untrimmed) and its peak, whether the list
// said "Nothing here yet" before its rows came, and the goals.
// Runs itself again under xvfb-run when there is no display.
#include <gtk/gtk.h>
#include <sys/wait.h>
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

#include "document-store/create.h"
#include "document-store/hash.h"
#include "embedded_web_assets.h"
#include "quor-core/cbor/cbor_stream.h"
#include "quor-core/testing/quor_test_client.h"
#include "tessra/backend/data/rendered.h"
#include "tessra/backend/shell/app.h"
#include "tessra/backend/shell/backend_parts.h"
#include "tessra/backend/shell/shell_config.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kDeadlineMs = 180000;
const std::string kAppName = "Tessra";

double now_ms() { return double(g_get_real_time()) / 1000.0; }

// A "Vm...:" line of /proc/self/status, in MB.
double status_mb(const char* key) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  double kb = -1;
  const size_t n = std::strlen(key);
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, key, n) == 0) kb = std::atof(line + n);
  std::fclose(f);
  return kb / 1024.0;
}

// Runs this program again with `mode` in BENCH_FIRST_FRAME_MODE and waits for it.
int run_mode(const char* mode, int count) {
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("BENCH_FIRST_FRAME_MODE", mode, 1);
    std::string exe = fs::read_symlink("/proc/self/exe").string();
    std::string n = std::to_string(count);
    char* args[] = {exe.data(), n.data(), nullptr};
    execv(args[0], args);
    std::perror("bench_first_frame: exec");
    _exit(127);
  }
  int status = 1;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return 1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

quor_test::Bytes wsid_of(const std::string& name) {
  quor_test::Bytes w(32, 0);
  std::memcpy(w.data(), name.data(), std::min<size_t>(name.size(), 32));
  return w;
}

quor_test::Bytes b_(const quor_test::Bytes& b) { return quor_test::CborOut().bytes(b).data(); }

std::string to_hex_text(const quor_test::Bytes& b) {
  std::string out;
  char buf[3];
  for (uint8_t c : b) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

ds::Bytes from_hex_text(const char* text) {
  ds::Bytes out;
  for (size_t i = 0; text && text[i] && text[i + 1]; i += 2) out.push_back(uint8_t(std::stoi(std::string(text + i, 2), nullptr, 16)));
  return out;
}

// What the page records before its own scripts run: the page clock (epoch ms) at which
// the application frame and the list's first discussion were first drawn (the frame
// callback after they entered the page), at which the list's loading state and its
// empty state entered the page, React's first commit and the splash drawn before the
// frame, and the document's timeline once the frame is there.
const char* const kWatcher = R"JS(
window.__bench = {};
const now = () => performance.timeOrigin + performance.now();
const drawn = (key) => {
  window.__bench[key + 'Seen'] = true;
  requestAnimationFrame(() => { window.__bench[key] = now(); });
};
// Where the page's time went, from the page clock: its navigation start and the
// document's own moments (resource entries are not kept for the app's scheme).
const timeline = () => {
  const out = { navigation: performance.timeOrigin, document: {} };
  const pt = performance.timing;
  for (const k of ['fetchStart', 'responseStart', 'responseEnd', 'domInteractive', 'domContentLoadedEventStart',
                   'domContentLoadedEventEnd'])
    if (pt && pt[k] > 0) out.document[k] = pt[k];
  return out;
};
const look = () => {
  const b = window.__bench;
  const root = document.getElementById('root');
  if (!b.rendered && root && root.firstChild) b.rendered = now();
  if (!b.splashSeen && document.querySelector('[data-testid=splash]')) drawn('splash');
  if (!b.frameSeen && document.getElementById('nav')) {
    drawn('frame');
    b.timeline = timeline();
  }
  if (!b.loading && document.querySelector('[data-testid=timeline-loading]')) b.loading = now();
  if (!b.empty && document.querySelector('[data-testid=timeline-empty]')) b.empty = now();
  if (!b.listSeen && document.querySelector('[data-testid^=discussion-card-]')) drawn('list');
};
new MutationObserver(look).observe(document, { childList: true, subtree: true });
)JS";

// `count` discussions with the user and one other member, stored as the document
// endpoint stores them (ds.db row and log entry, then rendered into rendered.db) by the
// back end the program builds, in batches of one transaction each. Unsigned: the store
// leaves signatures to the roads that need them, and none is taken here. This back end
// is given no core: the core takes one attachment of the application, the window's.
bool fill(const std::string& state_dir, int count, const ds::Bytes& viewer) {
  auto parts = tessra::shell::build_backend(state_dir, state_dir + "/no-core.sock");
  if (!parts) {
    std::fprintf(stderr, "bench_first_frame: back end: %s\n", parts.error().c_str());
    return false;
  }
  ds::DocumentStore& store = *parts->services->store;
  const int64_t base_time = 1700000000000;
  const std::string filler(200, 'x');
  for (int from = 0; from < count; from += 1000) {
    std::vector<ds::PreparedGenesis> batch;
    for (int i = from; i < std::min(count, from + 1000); i++) {
      ds::Bytes other(32, 0xee);
      other[28] = uint8_t(i >> 24), other[29] = uint8_t(i >> 16), other[30] = uint8_t(i >> 8), other[31] = uint8_t(i);
      const int64_t time = base_time + int64_t(i) * 1000;
      ds::Document doc;
      doc.set("_type", ds::text_value("discussion"));
      doc.set("name", ds::text_value("room " + std::to_string(i)));
      doc.set("description", ds::text_value(filler));
      doc.set("members", ds::array_value({ds::map_value({{ds::text_value("userId"), ds::bytes_value(viewer)},
                                                         {ds::text_value("role"), ds::text_value("admin")}}),
                                          ds::map_value({{ds::text_value("userId"), ds::bytes_value(other)},
                                                         {ds::text_value("role"), ds::text_value("member")}})}));
      doc.set("share", ds::map_value({{ds::text_value("self"), ds::bool_value(true)}}));
      doc.set("createdAt", ds::int_value(time));
      doc.set_uid(viewer);
      auto bytes = ds::hashable_view(doc);
      if (!bytes) return false;
      const ds::Hash32 hash = ds::sha256_digest(bytes.value());
      ds::Genesis g{std::move(doc), hash, std::move(bytes.value()), std::nullopt, time, time, viewer};
      auto prepared = ds::prepare_genesis(store, std::move(g));
      if (!prepared) {
        std::fprintf(stderr, "bench_first_frame: prepare: %s\n", prepared.error().display().c_str());
        return false;
      }
      batch.push_back(std::move(prepared.value()));
    }
    auto r = ds::create_documents(store, std::move(batch));
    if (!r) {
      std::fprintf(stderr, "bench_first_frame: create_documents: %s\n", r.error().display().c_str());
      return false;
    }
    for (ds::Created c : r.value()) {
      if (c == ds::Created::Failed) {
        std::fprintf(stderr, "bench_first_frame: a discussion did not render\n");
        return false;
      }
    }
  }
  return true;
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
  double rss_frame = -1, rss_list = -1;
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
        // Read as it stands, untrimmed, once the page has drawn.
        if (r->rss_frame < 0 && r->seen.contains("frame")) r->rss_frame = status_mb("VmRSS:");
        if (r->seen.contains("list")) {
          r->rss_list = status_mb("VmRSS:");
          r->app.exit(0);
        }
      },
      r);
  return G_SOURCE_CONTINUE;
}

// Moments of the measured program before its window's set-up hook, on the page's clock.
struct Marks {
  double main = 0;     // its main() ran: exec and loading are behind it
  double context = 0;  // the shell's context was built
  double built = 0;    // GTK is up; the window and its web view come next
};

// One line per step from the program's start to the first frame, each with its
// start and end in ms from the start.
void print_timeline(double started, const Marks& m, const Run& r) {
  auto at = [&](double t) { return t > 0 ? t - started : -1.0; };
  auto step = [&](const char* what, double from, double to) {
    std::printf("  %-34s %8.0f %8.0f\n", what, at(from), at(to));
  };
  auto page = [&](const char* key) { return r.seen.contains(key) ? r.seen[key].get<double>() : 0.0; };
  std::printf("  %-34s %8s %8s\n", "step", "from ms", "to ms");
  step("process start to main()", started, m.main);
  step("shell context", m.main, m.context);
  step("GTK start", m.context, m.built);
  step("window and web view, page load", m.built, r.setup_start);
  step("set-up hook (back end)", r.setup_start, r.setup_end);
  step("window shown", r.setup_end, r.shown);
  if (r.seen.contains("timeline")) {
    const json& t = r.seen["timeline"];
    step("page navigation starts", started, t.value("navigation", 0.0));
    // The document's own moments: its request answered, parsed (module scripts
    // deferred), then its scripts run (DOMContentLoaded waits for the bundle).
    const json d = t.value("document", json::object());
    auto doc = [&](const char* k) { return d.contains(k) ? d[k].get<double>() : 0.0; };
    step("  index.html asked .. answered", doc("fetchStart"), doc("responseEnd"));
    step("  HTML parsed", doc("responseEnd"), doc("domInteractive"));
    step("  bundle loaded and run", doc("domInteractive"), doc("domContentLoadedEventEnd"));
  }
  step("React's first commit", started, page("rendered"));
  step("splash drawn", started, page("splash"));
  step("first frame (the frame's nav)", started, page("frame"));
  step("first list row", started, page("list"));
}

// The measured program: a fresh process that starts the back end and the window over
// the filled profile; its start is the moment its parent forked it.
int window_run(int count) {
  const double started = std::atof(std::getenv("BENCH_FIRST_FRAME_T0"));
  Marks marks;
  marks.main = now_ms();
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
  webview_shell::ShellContext context = tessra::shell::build_shell_context(embedded_web_assets());
  marks.context = now_ms();
  auto shell = std::move(builder).build(std::move(context));
  if (!shell) {
    std::fprintf(stderr, "bench_first_frame: %s\n", shell.error().c_str());
    return 1;
  }
  marks.built = now_ms();
  const int status = shell->run();
  const json& s = run->seen;
  auto since_start = [&](const char* key) -> std::string {
    if (!s.contains(key)) return "-";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f", s[key].get<double>() - started);
    return buf;
  };
  std::printf("%-8d %10.0f %12s %12s %10s %10.0f %10.0f %8s %s\n", count, run->setup_end - run->setup_start,
              since_start("frame").c_str(), since_start("list").c_str(), s.contains("empty") ? "yes" : "no",
              run->rss_frame, status_mb("VmHWM:"), "< 1500", "< 400");
  std::printf("(from the start: set-up hook %.0f ms, window shown %.0f ms)\n", run->setup_start - started,
              run->shown > 0 ? run->shown - started : -1.0);
  print_timeline(started, marks, *run);
  if (run->timed_out) std::printf("(no list within %d s)\n", kDeadlineMs / 1000);
  std::fflush(stdout);
  return status;
}

// The core with a granted identity, the profile filled by one process, then the
// measured program in another, so neither the filling nor this process's own
// set-up counts in its start or its memory.
int measure(int count, int runs, const fs::path& home) {
  fs::create_directories(home / "data" / "core");
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  const std::string sock = (home / "core.sock").string();
  setenv("QUOR_SOCKET", sock.c_str(), 1);
  const uint16_t port = quor_test::free_tcp_port();
  quor_test::CoreProcess core(QUOR_CORE_BIN, (home / "data" / "core").string(),
                              {"-l", "-b", "-p", std::to_string(port), "-t", "unix:" + sock});
  auto admin =
      core.wait_output("App transport: unix:" + sock, 60000) ? quor_test::AppClient::connect_unix(sock) : nullptr;
  std::optional<quor_test::ReachableIdentity> id;
  if (admin && admin->register_app(wsid_of("tessra-admin"), "tessra-admin", {}, true))
    id = quor_test::make_reachable_identity(*admin, "bench", port);
  if (!id || !grant(sock, *admin, id->uid)) {
    std::fprintf(stderr, "bench_first_frame: no granted identity\n%s\n", core.output().c_str());
    return 1;
  }
  setenv("BENCH_FIRST_FRAME_UID", to_hex_text(id->uid).c_str(), 1);
  const auto fill_start = std::chrono::steady_clock::now();
  if (run_mode("fill", count) != 0) return 1;
  const double fill_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - fill_start).count();
  std::printf("(profile of %d discussions stored and rendered in %.1f s)\n", count, fill_s);
  std::fflush(stdout);
  int worst = 0;
  for (int i = 0; i < runs; i++) {
    setenv("BENCH_FIRST_FRAME_T0", std::to_string(now_ms()).c_str(), 1);
    if (const int code = run_mode("window", count); code != 0) worst = code;
  }
  return worst;
}

// The web view's helper processes outlive the window's process by a moment and may still
// write below its home: the directory goes once it has stayed gone a while.
void remove_home(const fs::path& home) {
  int quiet = 0;
  for (int i = 0; i < 100 && quiet < 5; i++) {
    std::error_code ec;
    quiet = fs::exists(home, ec) ? 0 : quiet + 1;
    fs::remove_all(home, ec);
    usleep(100 * 1000);
  }
}

}  // namespace

// The measured run is a child (under xvfb-run when there is no display), so that the
// home it used can be removed once it and its web processes are done.
int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
  if (const char* home = std::getenv("BENCH_FIRST_FRAME_HOME")) {
    const std::string mode = std::getenv("BENCH_FIRST_FRAME_MODE") ? std::getenv("BENCH_FIRST_FRAME_MODE") : "";
    if (mode == "fill") {
      const fs::path state = fs::path(home) / "data" / tessra::shell::kAppIdentifier;
      fs::create_directories(state);
      return fill(state.string(), count, from_hex_text(std::getenv("BENCH_FIRST_FRAME_UID"))) ? 0 : 1;
    }
    if (mode == "window") return window_run(count);
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
    setenv("GSETTINGS_BACKEND", "memory", 0);
    return measure(count, runs, home);
  }
  const std::string xvfb = XVFB_RUN;
  const bool display = std::getenv("DISPLAY") != nullptr;
  if (!display && xvfb.empty()) {
    std::printf("bench_first_frame: skipped (no display and no xvfb-run)\n");
    return 0;
  }
  std::printf("the real window beside a real core; times in ms from the program's start, memory in MB;\n"
              "the first row (one discussion) is the reference for the rows after it\n");
  std::printf("%-8s %10s %12s %12s %10s %10s %10s %8s %s\n", "docs", "backend ms", "first frame", "first list",
              "empty seen", "RSS frame", "RSS peak", "goal ms", "goal MB");
  std::fflush(stdout);
  int worst = 0;
  for (int n : {1, count}) {
    const fs::path home = quor_test::make_temp_dir("bench-first-frame-");
    const pid_t pid = fork();
    if (pid == 0) {
      setenv("BENCH_FIRST_FRAME_HOME", home.c_str(), 1);
      std::vector<std::string> words;
      if (!display) words = {xvfb, "-a"};
      words.push_back(fs::read_symlink("/proc/self/exe").string());
      words.push_back(std::to_string(n));
      words.push_back(std::to_string(runs));
      std::vector<char*> args;
      for (auto& w : words) args.push_back(w.data());
      args.push_back(nullptr);
      execv(args[0], args.data());
      std::perror("bench_first_frame: exec");
      _exit(127);
    }
    int status = 1;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) status = 1;
    remove_home(home);
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    if (code != 0) worst = code;
  }
  return worst;
}
