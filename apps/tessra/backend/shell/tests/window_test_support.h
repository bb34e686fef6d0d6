// What the tessra window tests share: a fresh home, the process's standard error read
// back, a page script's result, and a real quor-core beside the window.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <cairo.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quor-core/testing/quor_test_client.h"
#include "tessra/backend/shell/shell_config.h"
#include "webview-shell/tests/window_test_support.h"

namespace tessra_window_test {

namespace fs = std::filesystem;

// The PNG bytes of a drawn surface, which it takes over.
inline std::string png_of(cairo_surface_t* s) {
  std::string out;
  cairo_surface_write_to_png_stream(
      s,
      +[](void* closure, const unsigned char* data, unsigned int len) -> cairo_status_t {
        static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), len);
        return CAIRO_STATUS_SUCCESS;
      },
      &out);
  cairo_surface_destroy(s);
  return out;
}

inline std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A fresh HOME, XDG_DATA_HOME and XDG_RUNTIME_DIR for this test process, below a
// temporary directory named from prefix. The runtime directory keeps what the window's
// media stack makes for its session (else a pulse-XXXX directory in TMPDIR) in the home.
struct TempHome {
  fs::path dir;
  explicit TempHome(const std::string& prefix) {
    std::string tmpl = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
    dir = mkdtemp(tmpl.data());
    fs::create_directories(dir / "data");
    fs::create_directory(dir / "run");
    fs::permissions(dir / "run", fs::perms::owner_all, fs::perm_options::replace);
    setenv("HOME", dir.c_str(), 1);
    setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
  }
  ~TempHome() {
    // The web view's helper processes outlive the window and make their storage below
    // HOME as they end: they are ended first, so the removal holds.
    end_web_helpers();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // The WebKit helper processes this process started.
  static std::vector<pid_t> web_helpers() {
    std::vector<pid_t> out;
    const std::string me = std::to_string(getpid());
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      const std::string stat = read_all(e.path() / "stat");
      const size_t close = stat.rfind(')');
      if (close == std::string::npos || stat.find(" (WebKit") == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 1));
      std::string state, ppid;
      rest >> state >> ppid;
      if (ppid == me && state != "Z") out.push_back(static_cast<pid_t>(std::stol(e.path().filename().string())));
    }
    return out;
  }
  // Ends the web helpers and waits, bounded, for each to exit: a process descriptor
  // turns readable when its process ends.
  static void end_web_helpers() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (pid_t p : web_helpers()) {
      const int fd = static_cast<int>(syscall(SYS_pidfd_open, p, 0));
      if (fd < 0) continue;  // already gone
      kill(p, SIGTERM);
      pollfd ended{fd, POLLIN, 0};
      for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || poll(&ended, 1, static_cast<int>(left.count())) != -1 || errno != EINTR) break;
      }
      close(fd);
    }
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
  fs::path state_dir() const { return dir / "data" / tessra::shell::kAppIdentifier; }
};

// Standard error of this process goes to a file the test reads back.
struct StderrCapture {
  fs::path path;
  int saved = -1;
  explicit StderrCapture(fs::path p) : path(std::move(p)) {
    std::fflush(stderr);
    saved = dup(2);
    int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_APPEND, 0600);
    dup2(fd, 2);
    close(fd);
  }
  ~StderrCapture() {
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  std::string text() const {
    std::fflush(stderr);
    return read_all(path);
  }
};

// The page-side helpers of every window test's scripts, defined once per page load:
//   __q(sel)          the first element matching a CSS selector
//   __id(testid)      the element of a data-testid
//   __click(sel)      a click on __q(sel)
//   __type(sel, text) sets a React-controlled input's or text area's value as typing would
//   __texts()         the chat's message texts, in order
// The step driver runs it before each of its page reads, so a reloaded page has them too.
inline constexpr const char* kPageHelpers = R"JS(window.__helpers || (() => {
  window.__q = (sel) => document.querySelector(sel);
  window.__id = (id) => document.querySelector(`[data-testid="${id}"]`);
  window.__click = (sel) => document.querySelector(sel).click();
  window.__type = (sel, text) => {
    const el = document.querySelector(sel);
    const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
    Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, text);
    el.dispatchEvent(new Event('input', { bubbles: true }));
  };
  window.__texts = () => Array.from(document.querySelectorAll('.discussion-chat .chat-message .chat-message-body'))
    .map((e) => e.textContent.trim());
  window.__helpers = true;
})();
)JS";

// Runs js in the page; done gets its result as text ("" when the run failed).
inline void evaluate(WebKitWebView* view, const std::string& js, std::function<void(std::string)> done) {
  auto* cb = new std::function<void(std::string)>(std::move(done));
  webkit_web_view_evaluate_javascript(
      view, js.c_str(), -1, nullptr, nullptr, nullptr,
      +[](GObject* src, GAsyncResult* res, gpointer data) {
        std::unique_ptr<std::function<void(std::string)>> f(static_cast<std::function<void(std::string)>*>(data));
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, &err);
        std::string out;
        if (v) {
          char* s = jsc_value_to_string(v);
          out = s ? s : "";
          g_free(s);
          g_object_unref(v);
        }
        g_clear_error(&err);
        (*f)(out);
      },
      cb);
}

// A quor-core started in home/core with its app transport on home/core.sock and its peer
// port on a free one (a running core holds the default); the caller waits for its
// "App transport: unix:" line.
struct Core {
  std::unique_ptr<quor_test::CoreProcess> proc;
  std::string sock;
};

inline Core start_core(const TempHome& home) {
  const fs::path core_dir = home.dir / "core";
  fs::create_directories(core_dir);
  Core c;
  c.sock = (home.dir / "core.sock").string();
  c.proc = std::make_unique<quor_test::CoreProcess>(
      QUOR_CORE_BIN, core_dir.string(),
      std::vector<std::string>{"-t", "unix:" + c.sock, "-p", std::to_string(quor_test::free_tcp_port()), "-l", "-b"});
  return c;
}

}  // namespace tessra_window_test
