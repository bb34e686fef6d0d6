// The real window under Xvfb: a page served from the embedded assets calls commands with
// JSON and raw bodies, gets answers and rejections, receives channel messages in order,
// loads from a caller scheme and a loopback HTTP server, and reports back; then the test
// checks what the shell refused (an outside navigation, a foreign frame's command, a new
// window) and saves a screenshot of the window.
#include <arpa/inet.h>
#include <cairo.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "webview-shell/dialog.h"
#include "webview-shell/shell.h"
#include "webview-shell/tests/window_test_support.h"
#include "window_fixture_assets.h"

using nlohmann::json;
using namespace webview_shell;

namespace {

// A loopback HTTP server standing in for the media server: answers /pixel.png, records
// every path it is asked for.
class LoopbackServer {
 public:
  LoopbackServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 16);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 3, 2);
    gdk_pixbuf_fill(pb, 0x2a9d8fff);
    gchar* buf = nullptr;
    gsize size = 0;
    gdk_pixbuf_save_to_buffer(pb, &buf, &size, "png", nullptr, nullptr);
    png_.assign(buf, size);
    g_free(buf);
    g_object_unref(pb);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackServer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  std::vector<std::string> paths() {
    std::lock_guard<std::mutex> g(lock_);
    return paths_;
  }

 private:
  void serve() {
    for (;;) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string head;
      char buf[2048];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      std::size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
      std::string path = sp1 == std::string::npos ? "" : head.substr(sp1 + 1, sp2 - sp1 - 1);
      {
        std::lock_guard<std::mutex> g(lock_);
        paths_.push_back(path);
      }
      std::string resp;
      if (path == "/pixel.png") {
        resp = "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: " +
               std::to_string(png_.size()) + "\r\nConnection: close\r\n\r\n" + png_;
      } else {
        resp = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      }
      (void)!write(c, resp.data(), resp.size());
      close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::string png_;
  std::thread thread_;
  std::mutex lock_;
  std::vector<std::string> paths_;
};

struct Counter {
  std::atomic<int> calls{0};
};

// The bytes of channel message i; the page computes the same.
std::string message(int i) {
  if (i == 5) return {};
  std::size_t len = i == 10 ? 300000 : 2 + (i * 13) % 50;
  std::string out(len, '\0');
  out[0] = static_cast<char>(i & 255);
  out[1] = static_cast<char>((i >> 8) & 255);
  for (std::size_t k = 2; k < len; k++) out[k] = static_cast<char>((i * 7 + k) & 255);
  return out;
}

struct Observed {
  std::mutex lock;
  std::vector<std::string> log;
  json report;
  bool reported = false;
  json dnd;
  bool dnd_reported = false;
  std::atomic<bool> foreign_called{false};
  std::atomic<bool> command_before_setup_end{false};
  std::atomic<bool> setup_done{false};
  bool setup_saw_main = false;
  bool second_manage = true;
  bool navigation_refused = false;
  std::string uri_after_navigation;
  bool decorated_after_setup = true;
  std::string failure;

  int count(const std::string& part) {
    std::lock_guard<std::mutex> g(lock);
    int n = 0;
    for (const auto& l : log) {
      if (l.find(part) != std::string::npos) n++;
    }
    return n;
  }
  bool logged(const std::string& part) { return count(part) > 0; }
};

using window_test::DragDriver;
using window_test::when;

// Saves the window's picture, then ends the run.
void save_snapshot(App app, WebKitWebView* view, Observed* seen) {
  const char* path = std::getenv("SNAPSHOT_PNG");
  window_test::snapshot_png(view, path ? path : "window_test.png", [app, seen](std::string failure) {
    if (!failure.empty()) seen->failure = failure;
    app.exit(0);
  });
}

// Answers the native dialogs the page opens, as a user would: OK to every message and
// question; the first file picker is cancelled, the second picks b.txt.
struct DialogAnswerer {
  std::string dir;
  std::vector<std::string> messages;
  std::set<GtkWidget*> handled;
  int pickers = 0;
  GtkWidget* picking = nullptr;
  int select_polls = 0;

  void select_b(GtkWidget* w) {
    gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(w), (dir + "/b.txt").c_str());
  }

  DialogAnswerer() {
    gchar* d = g_dir_make_tmp("shell-pick-XXXXXX", nullptr);
    dir = d;
    g_free(d);
    for (const char* n : {"a.txt", "b.txt"}) {
      std::string p = dir + "/" + n;
      g_file_set_contents(p.c_str(), n, -1, nullptr);
    }
    source = g_timeout_add(10, +[](gpointer p) -> gboolean {
      static_cast<DialogAnswerer*>(p)->poll();
      return G_SOURCE_CONTINUE;
    }, this);
  }
  ~DialogAnswerer() {
    g_source_remove(source);
    for (const char* n : {"a.txt", "b.txt"}) g_remove((dir + "/" + n).c_str());
    g_rmdir(dir.c_str());
  }
  guint source = 0;

  void poll() {
    if (picking != nullptr) {
      GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(picking));
      guint n = g_slist_length(files);
      g_slist_free_full(files, g_free);
      if (n == 1) {
        gtk_dialog_response(GTK_DIALOG(picking), GTK_RESPONSE_ACCEPT);
        picking = nullptr;
      } else if (++select_polls % 10 == 0) {
        // The chooser loads its folder in the background; selecting before that is lost.
        select_b(picking);
      }
      return;
    }
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l; l = l->next) {
      GtkWidget* w = GTK_WIDGET(l->data);
      if (!gtk_widget_get_visible(w) || handled.count(w)) continue;
      if (GTK_IS_MESSAGE_DIALOG(w)) {
        handled.insert(w);
        gchar* text = nullptr;
        g_object_get(w, "text", &text, nullptr);
        messages.emplace_back(text ? text : "");
        g_free(text);
        gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_OK);
        break;
      }
      if (GTK_IS_FILE_CHOOSER_DIALOG(w)) {
        handled.insert(w);
        if (pickers++ == 0) {
          gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_CANCEL);
        } else {
          gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(w), dir.c_str());
          select_b(w);
          picking = w;
        }
        break;
      }
    }
    g_list_free(tops);
  }
};


// The page's context: window "main" from the fixture assets, allowed the commands the
// page's checks use (and not set_title or the save dialog, which it tries too).
ShellContext page_context() {
  ShellContext ctx;
  ctx.product_name = "Shell Test";
  ctx.version = "0.0.1";
  ctx.identifier = "org.tessra.shelltest";
  WindowConfig win;
  win.label = "main";
  win.url = "index.html";
  win.title = "Shell test";
  win.width = 640;
  win.height = 480;
  win.incognito = true;
  ctx.windows.push_back(win);
  ctx.assets = window_fixture_assets();
  CommandGrant main_only{{"main"}, {}, true};
  for (const char* c : {"plugin:window|is_maximized", "plugin:event|listen", "plugin:event|unlisten",
                        "plugin:dialog|message", "plugin:dialog|confirm", "plugin:dialog|open"}) {
    ctx.access.allowed[c] = {main_only};
  }
  RgbaImage icon;
  icon.width = icon.height = 32;
  icon.pixels.assign(32 * 32 * 4, 0xC0);
  ctx.default_window_icon = icon;
  return ctx;
}

// The set-up hook: notes what it saw, switches the decorations off, lets the page's
// console through and the page open windows (so only the shell refuses them).
platform::Result<void, std::string> page_setup(App& app, Observed& seen) {
  webview_shell::Window* w = app.window("main");
  seen.setup_saw_main = w != nullptr;
  if (w) {
    w->set_decorations(false);
    WebKitSettings* st = webkit_web_view_get_settings(w->web_view());
    // Page console lines help when this test fails.
    webkit_settings_set_enable_write_console_messages_to_stdout(st, TRUE);
    // Without the popup blocker, only the shell stands between window.open and a window.
    webkit_settings_set_javascript_can_open_windows_automatically(st, TRUE);
  }
  app.manage(std::make_shared<Counter>());
  seen.second_manage = app.manage(std::make_shared<Counter>());
  seen.setup_done = true;
  return {};
}

// The page's commands; false for one the handler does not know.
bool page_command(Observed& seen, const std::string& media_base, Invocation& inv) {
  if (!seen.setup_done) seen.command_before_setup_end = true;
  const std::string& c = inv.command;
  if (c == "config") {
    inv.responder.resolve({{"mediaBase", media_base}});
  } else if (c == "hello") {
    auto name = inv.string_arg("name");
    if (!name) {
      inv.responder.reject(name.error());
      return true;
    }
    auto counter = inv.app.state<Counter>();
    inv.responder.resolve({{"greeting", "hello " + *name},
                           {"window", inv.window_label},
                           {"calls", counter ? ++counter->calls : -1}});
  } else if (c == "bytes") {
    if (!inv.payload.raw) {
      inv.responder.reject("bytes expects raw bytes, got JSON");
      return true;
    }
    unsigned sum = 0;
    for (unsigned char ch : inv.payload.bytes) sum += ch;
    const std::string* name = inv.header("X-File-Name");
    inv.responder.resolve({{"size", inv.payload.bytes.size()},
                           {"sum", sum},
                           {"name", name ? json(*name) : json(nullptr)}});
  } else if (c == "fail") {
    inv.responder.reject("deliberate failure: \xC3\xA4\xC3\xB6");
  } else if (c == "drop_answer") {
    // Answers nothing; the shell must still settle the page's promise.
  } else if (c == "emit_ping") {
    inv.app.emit("main", "ping", {{"n", 1}});
    inv.responder.resolve(nullptr);
  } else if (c == "stream") {
    auto ch = inv.channel_arg("channel");
    if (!ch) {
      inv.responder.reject(ch.error());
      return true;
    }
    int count = inv.payload.json.value("count", 0);
    Responder r = inv.responder;
    std::thread([ch = *ch, count, r] {
      for (int i = 0; i < count; i++) {
        if (auto sent = ch.send(message(i)); !sent) {
          r.reject(sent.error());
          return;
        }
      }
      r.resolve(nullptr);
    }).detach();
  } else if (c == "foreign") {
    seen.foreign_called = true;
    inv.responder.resolve("foreign ran");
  } else if (c == "dnd_report") {
    std::lock_guard<std::mutex> g(seen.lock);
    seen.dnd = inv.payload.json;
    seen.dnd_reported = true;
    inv.responder.resolve(nullptr);
  } else if (c == "report") {
    {
      std::lock_guard<std::mutex> g(seen.lock);
      seen.report = inv.payload.json;
      seen.reported = true;
    }
    inv.responder.resolve(nullptr);
  } else {
    return false;
  }
  return true;
}

// What one run of the page leaves for the cases to check.
struct PageRun {
  Observed seen;
  int code = -1;
  std::string media_base;
  std::vector<std::string> media_paths;  // every path the loopback server was asked for
  std::string pick_dir;
  std::vector<std::string> messages;  // the message dialogs' texts, in order
};

// Once the page has reported and its foreign frame's calls have all been refused: a file
// is dragged onto the page; once the page has told of the drop, an outside navigation,
// which must be refused; then the screenshot ends the run.
void drive_page(App app, Observed& seen, const DialogAnswerer& picks, DragDriver& drag, const std::string& media_base) {
  auto fail_with = [&seen, app](std::string why) {
    seen.failure = std::move(why);
    app.exit(1);
  };
  webview_shell::Window* w = app.window("main");
  seen.decorated_after_setup = w ? w->decorated() : true;
  when([&] {
    {
      std::lock_guard<std::mutex> g(seen.lock);
      if (!seen.reported) return false;
    }
    return seen.count("refused command request app://localhost/__ipc/foreign") >= 3 && picks.messages.size() >= 2;
  },
  [&, app, fail_with] {
    // A file dragged from another window of this process and dropped onto the page.
    webview_shell::Window* main = app.window("main");
    if (!main) return fail_with("window main is gone");
    drag.start(main->web_view(), picks.dir + "/a.txt",
      [&] {
        std::lock_guard<std::mutex> g(seen.lock);
        return seen.dnd_reported;
      },
      [&, app, fail_with] {
        webview_shell::Window* w = app.window("main");
        if (!w) return fail_with("window main is gone");
        std::string js = "location.href = '" + media_base + "outside'";
        webkit_web_view_evaluate_javascript(w->web_view(), js.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
        when([&] { return seen.logged("refused navigation to " + media_base + "outside"); },
             [&, app, fail_with] {
               webview_shell::Window* w = app.window("main");
               if (!w) return fail_with("window main is gone");
               seen.navigation_refused = true;
               seen.uri_after_navigation = w->uri();
               save_snapshot(app, w->web_view(), &seen);
             },
             [fail_with] { fail_with("the outside navigation was not refused"); }, 30000);
      },
      [fail_with](std::string why) { fail_with(std::move(why)); });
  },
  [fail_with] { fail_with("the page did not report, or the foreign frame's calls did not all reach the shell"); },
  120000);
}

// The page in the real window, from its start to the screenshot, into run.
void run_page(PageRun& run) {
  Observed& seen = run.seen;
  set_log_sink([&](std::string_view line) {
    std::lock_guard<std::mutex> g(seen.lock);
    seen.log.emplace_back(line);
  });
  LoopbackServer media;
  run.media_base = "http://127.0.0.1:" + std::to_string(media.port()) + "/";
  const std::string media_base = run.media_base;

  ShellBuilder b;
  b.register_uri_scheme_async("testmedia", [](App, SchemeRequest req, SchemeResponder r) {
    // Answered later from a thread of its own.
    std::thread([req = std::move(req), r] {
      r.respond({200, "text/plain", {}, "media:" + req.method + ":" + req.uri + ":" + req.body});
    }).detach();
  });
  b.plugin(dialog_plugin());
  b.setup([&seen](App& app) { return page_setup(app, seen); });
  b.invoke_handler([&seen, media_base](Invocation& inv) { return page_command(seen, media_base, inv); });

  auto shell = std::move(b).build(page_context());
  if (!shell) {
    seen.failure = "build: " + shell.error();
    set_log_sink(nullptr);
    return;
  }
  App app = shell->app();
  DialogAnswerer picks;
  DragDriver drag;
  app.run_on_main([&, app] { drive_page(app, seen, picks, drag, media_base); });

  run.code = shell->run();
  set_log_sink(nullptr);
  for (const auto& l : seen.log) std::printf("shell: %s\n", l.c_str());
  std::printf("dialogs: %zu messages, %d pickers, picking %s\n", picks.messages.size(), picks.pickers,
              picks.picking ? "yes" : "no");
  run.media_paths = media.paths();
  run.pick_dir = picks.dir;
  run.messages = picks.messages;
}

}  // namespace

// One run of the page serves every case below: the page calls commands with JSON and raw
// bodies, opens dialogs, listens for events and channel messages, loads from a caller
// scheme and a loopback HTTP server, reports back, and takes a drop; each case checks
// one part of what it and the shell saw.
class ShellPage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    run_ = new PageRun;
    run_page(*run_);
  }
  static void TearDownTestSuite() {
    delete run_;
    run_ = nullptr;
  }

  void SetUp() override {
    ASSERT_EQ(run_->seen.failure, "");
    ASSERT_EQ(run_->code, 0);
    ASSERT_TRUE(run_->seen.reported);
    ASSERT_FALSE(report().contains("fatal")) << report().dump(2);
  }

  static const json& report() { return run_->seen.report; }
  static const json& result(const char* k) { return run_->seen.report["results"][k]; }
  // The value of a page check that must have succeeded.
  static const json& ok(const char* k) {
    EXPECT_TRUE(result(k)["ok"].get<bool>()) << k << ": " << result(k).dump();
    return result(k)["value"];
  }
  // The error of a page check that must have been rejected.
  static const json& rejected(const char* k) {
    EXPECT_FALSE(result(k)["ok"].get<bool>()) << k << ": " << result(k).dump();
    return result(k)["error"];
  }

  static PageRun* run_;
};

PageRun* ShellPage::run_ = nullptr;

// The window existed when the hook ran, no command came before it ended, and managed
// state keeps the first value of a type.
TEST_F(ShellPage, StartsInOrder) {
  const Observed& seen = run_->seen;
  EXPECT_TRUE(seen.setup_saw_main);
  EXPECT_FALSE(seen.second_manage);
  EXPECT_FALSE(seen.command_before_setup_end);
  EXPECT_FALSE(seen.decorated_after_setup);
  EXPECT_EQ(ok("secure"), true);
  EXPECT_EQ(ok("storage"), "kept");
  EXPECT_EQ(ok("dynamicImport"), "loaded");
}

TEST_F(ShellPage, CommandsAnswerJsonAndRawBodiesAndRejectWithTheirText) {
  EXPECT_EQ(ok("hello"), json({{"greeting", "hello page"}, {"window", "main"}, {"calls", 1}}));
  EXPECT_EQ(ok("hello2")["calls"], 2);  // managed state is shared between calls
  EXPECT_EQ(ok("bytes"), json({{"size", 256}, {"sum", 255 * 128}, {"name", "a b.txt"}}));
  unsigned sum = 0;
  for (std::size_t i = 0; i < 8 * 1024 * 1024; i++) sum += (i * 31) & 255;
  EXPECT_EQ(ok("bigBytes"), json({{"size", 8 * 1024 * 1024}, {"sum", sum}, {"name", "big.bin"}}));
  EXPECT_EQ(ok("bytesSlice"), json({{"size", 6}, {"sum", 250 + 251 + 252 + 253 + 254 + 255}, {"name", nullptr}}));
  EXPECT_EQ(rejected("bytesJson"), "bytes expects raw bytes, got JSON");
  EXPECT_EQ(rejected("fail"), "deliberate failure: \xC3\xA4\xC3\xB6");
  EXPECT_EQ(rejected("notHandled"), "command not_handled not found");
  EXPECT_EQ(rejected("dropped"), "command ended without an answer");
  EXPECT_EQ(rejected("missingArg"), "command hello missing required argument 'name'");
  EXPECT_EQ(ok("isMaximized"), false);
  EXPECT_EQ(rejected("setTitle"), "command plugin:window|set_title not allowed");
  EXPECT_EQ(rejected("dialogSave"), "command plugin:dialog|save not allowed");
}

// The native dialogs, answered as a user would: OK to each message and question, the
// first picker cancelled, the second picking b.txt.
TEST_F(ShellPage, DialogsAnswerThePage) {
  EXPECT_EQ(ok("confirm"), true);
  EXPECT_EQ(ok("pickCancel"), nullptr);
  EXPECT_EQ(ok("pick"), json::array({run_->pick_dir + "/b.txt"}));
  EXPECT_EQ(run_->messages, (std::vector<std::string>{"Proceed?", "Hello from the page"}));
}

TEST_F(ShellPage, EventsChannelsAndSchemesReachThePage) {
  EXPECT_EQ(ok("dragListen"), true);
  EXPECT_EQ(ok("event"), json({{"n", 1}}));
  EXPECT_EQ(ok("channel"), 60);
  EXPECT_EQ(rejected("badChannel"), "command stream invalid argument 'channel': expected a channel");
  EXPECT_EQ(ok("scheme"), json({{"status", 200}, {"text", "media:POST:testmedia://host/item?x=1:abc"}}));
  EXPECT_EQ(ok("media"), 3);
}

// The foreign frame's command never ran, and it was the shell that refused it.
TEST_F(ShellPage, ForeignFrameCommandsAreRefused) {
  Observed& seen = run_->seen;
  EXPECT_FALSE(seen.foreign_called);
  const json& foreign = ok("foreign");
  EXPECT_FALSE(foreign.contains("text") && foreign["text"] == "\"foreign ran\"") << foreign.dump();
  EXPECT_GE(seen.count("refused command request app://localhost/__ipc/foreign"), 3);
  EXPECT_NE(foreign["cors"].value("status", 0), 200) << foreign.dump();
}

TEST_F(ShellPage, NewWindowsAndOutsideNavigationAreRefused) {
  Observed& seen = run_->seen;
  EXPECT_EQ(ok("newWindow"), true);
  EXPECT_TRUE(seen.logged("refused new window"));
  EXPECT_TRUE(seen.navigation_refused);
  EXPECT_EQ(seen.uri_after_navigation, "app://localhost/index.html");
  for (const std::string& p : run_->media_paths) EXPECT_NE(p, "/outside");
}

// The drop reached the page twice: as the shell's path events and as a DOM drop.
TEST_F(ShellPage, DropReachesThePageAsPathsAndAsADomDrop) {
  const json& dnd = run_->seen.dnd;
  const std::string dropped = run_->pick_dir + "/a.txt";
  const json& native = dnd["native"];
  ASSERT_TRUE(native.is_array() && !native.empty()) << dnd.dump();
  EXPECT_EQ(native.front()["type"], "enter");
  EXPECT_EQ(native.front()["paths"], json::array({dropped}));
  EXPECT_EQ(native.back()["type"], "drop");
  EXPECT_EQ(native.back()["paths"], json::array({dropped}));
  // The web view's own drop still reaches the page. (Which File objects the engine makes
  // of a drag from this same process is its own affair; the types show the drop's data.)
  ASSERT_TRUE(dnd["dom"].is_array()) << dnd.dump();
  EXPECT_NE(std::find(dnd["types"].begin(), dnd["types"].end(), "text/uri-list"), dnd["types"].end()) << dnd.dump();
  EXPECT_GT(native.front()["position"].value("x", 0), 0) << dnd.dump();
  // Where the pointer let go, in page coordinates (motion events may be merged on the way).
  EXPECT_GT(native.back()["position"].value("x", 0), 200) << dnd.dump();
}

// A set-up hook that fails ends the start with status 101 and the shell's report, before
// any page is shown; the window already existed when the hook ran.
TEST(ShellWindow, FailingSetupHookEndsTheStart) {
  ShellContext ctx;
  ctx.product_name = "Shell Test";
  WindowConfig win;
  win.incognito = true;
  ctx.windows.push_back(win);
  ctx.assets = window_fixture_assets();
  bool saw_main = false;
  std::atomic<bool> page_called{false};
  ShellBuilder b;
  b.setup([&](App& app) -> platform::Result<void, std::string> {
    saw_main = app.window("main") != nullptr;
    return platform::fail(std::string("cannot create state dir: Permission denied"));
  });
  b.invoke_handler([&](Invocation&) {
    page_called = true;
    return false;
  });
  auto shell = std::move(b).build(std::move(ctx));
  ASSERT_TRUE(shell) << shell.error();
  testing::internal::CaptureStderr();
  int code = shell->run();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 101);
  EXPECT_TRUE(saw_main);
  EXPECT_FALSE(page_called);
  EXPECT_EQ(err, "Failed to setup app: error encountered during setup hook: cannot create state dir: "
                 "Permission denied\n");
  EXPECT_EQ(shell->app().window("main"), nullptr);  // closed again

  // Two windows with one label cannot be built at all.
  ShellContext twice;
  twice.windows = {WindowConfig{}, WindowConfig{}};
  auto refused = ShellBuilder().build(std::move(twice));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "two windows are labelled 'main'");
}
