// The tessra window under Xvfb, built exactly as the program builds it (the same builder,
// set-up hook, dispatcher, context and embedded pages), driven by a page script; and the
// real tessra program as a process.
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "document-store/cbor.h"
#include "embedded_web_assets.h"
#include "quor-core/testing/quor_test_client.h"
#include "tessra/backend/shell/app.h"
#include "tessra/backend/shell/shell_config.h"
#include "window_test_support.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace tessra_window_test;

namespace {

// Result of one window run. The defaults are values the tests reject: decorated starts true and
// the sizes zero, so a run that never reached its window cannot pass as a frameless 1200 by 800
// one.
struct WindowRun {
  json findings;
  int width = 0, height = 0;
  bool decorated = true;
  // Empty means no step failed. The tests assert on it first, since findings may be unset when it
  // holds text.
  std::string failure;
  // Stays -1 when the shell could not be built, because only the return of shell->run() sets it.
  int status = -1;
};

using window_test::when;

// Saves the window's picture where SNAPSHOT_PNG names (nowhere without it), then ends the run.
void snapshot_then_exit(webview_shell::App app, WebKitWebView* view, WindowRun* run) {
  const char* path = std::getenv("SNAPSHOT_PNG");
  window_test::snapshot_png(view, path ? path : "", [app, run](std::string failure) {
    // A failed snapshot is recorded here while the program still exits with 0, so it shows in
    // failure and not in status.
    if (!failure.empty()) run->failure = failure;
    app.exit(0);
  });
}

// Builds the shell as the program does, waits for the page, runs the page script and
// collects what it found; takes a snapshot when asked.
WindowRun run_window(bool snapshot) {
  WindowRun run;
  auto shell = tessra::shell::make_builder().build(tessra::shell::build_shell_context(embedded_web_assets()));
  if (!shell) {
    run.failure = "build: " + shell.error();
    return run;
  }
  webview_shell::App app = shell->app();
  const std::string script = read_all(PAGE_SCRIPT);
  // Shared by the callbacks below: a page read answers later, after the call that started it has
  // returned, and needs a place to leave its text.
  auto found = std::make_shared<std::string>();
  // run is captured by reference, which holds because these callbacks work while shell->run()
  // below keeps this frame alive.
  app.run_on_main([app, &run, script, found, snapshot] {
    webview_shell::Window* w = app.window("main");
    if (!w) {
      run.failure = "no window main";
      return app.exit(1);
    }
    WebKitWebView* view = w->web_view();
    gtk_window_get_size(w->gtk_window(), &run.width, &run.height);
    run.decorated = w->decorated();
    // The script goes in only after loading has ended; put in earlier, it could land in a document
    // that the load then replaces, and its window.__t would be lost.
    when([view] { return !webkit_web_view_is_loading(view); },
         [app, view, &run, script, found, snapshot] {
           // The value of the script itself is dropped. Its findings are read from window.__t by
           // the polling that follows.
           evaluate(view, script, [](std::string) {});
           auto polling = std::make_shared<bool>(false);
           when([view, found, polling] {
                  // The condition is tested again and again while a read is still unanswered, so
                  // the flag keeps a single read in flight. The text it brings is seen by a later
                  // test of the condition.
                  if (!*polling) {
                    *polling = true;
                    // Gives an empty string until the script has set window.__t. JSON text is not
                    // empty, so found->empty() is enough to tell the two apart.
                    evaluate(view, "window.__t ? JSON.stringify(window.__t) : ''",
                             [found, polling](std::string s) {
                               *found = s;
                               *polling = false;
                             });
                  }
                  return !found->empty();
                },
                [app, view, &run, found, snapshot] {
                  // With exceptions turned off, malformed text yields a discarded value instead of
                  // throwing through the main loop's callback.
                  run.findings = json::parse(*found, nullptr, false);
                  if (snapshot) return snapshot_then_exit(app, view, &run);
                  app.exit(0);
                },
                [app, &run] {
                  run.failure = "page script gave no findings";
                  app.exit(1);
                },
                90000);
         },
         [app, &run] {
           run.failure = "page never finished loading";
           app.exit(1);
         },
         60000);
  });
  // Blocks until one of the callbacks calls app.exit: 0 after findings were read, 1 after a
  // missing window or a timeout.
  run.status = shell->run();
  return run;
}

// The first reply map on the channel, decoded.
ds::Value reply_of(const json& bytes) {
  // The page hands the bytes over as a JSON array of numbers, so they are gathered one by one
  // before the CBOR is decoded.
  std::vector<uint8_t> raw;
  for (const auto& b : bytes) raw.push_back(b.get<uint8_t>());
  auto v = ds::decode_cbor_item(raw);
  // Bytes that do not decode become null, which int_member turns into -1, so a broken reply fails
  // a comparison of ids rather than stopping the test.
  return v ? v.value() : ds::null_value();
}

// Returns -1 when m is not a map, the member is absent or it is no integer. The ids the tests look
// for are positive, so -1 matches none of them.
int64_t int_member(const ds::Value& m, const char* name) {
  const ds::Value* v = m.is_map() ? ds::map_get(m.map, name) : nullptr;
  return v && v->is_integer() ? static_cast<int64_t>(v->integer) : -1;
}

TEST(TessraWindow, OpensWithoutCoreAndAnswersItsCommands) {
  TempHome home("tessra-window");
  // Set before run_window builds the shell. Nothing in this test creates the socket, so the
  // backend has to start without a core.
  setenv("QUOR_SOCKET", (home.dir / "no-core.sock").c_str(), 1);
  StderrCapture err(home.dir / "stderr.log");
  WindowRun run = run_window(true);
  const std::string log = err.text();
  ASSERT_EQ(run.failure, "") << log;
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.width, 1200);
  EXPECT_EQ(run.height, 800);
  EXPECT_FALSE(run.decorated);

  EXPECT_NE(log.find("starting in reconnecting mode"), std::string::npos) << log;
  // The state directory is filled even though no core answered; the test with a core expects the
  // same entries.
  for (const char* entry : {"files", "files/cache", "rendered.db", "ds.db", "sync_progress.db"}) {
    EXPECT_TRUE(fs::exists(home.state_dir() / entry)) << entry;
  }

  const json& f = run.findings;
  // webui_log lines, whole and in the documented form.
  EXPECT_NE(log.find("[webui:warn] x\n"), std::string::npos) << log;
  // Text stands bare, values are parted by one space, and the object is written as compact JSON.
  EXPECT_NE(log.find("[webui:log] x a 1 {\"b\":[1],\"k\":true}\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[webui:info] no-args\n"), std::string::npos) << log;
  EXPECT_EQ(f["logWarn"], json({{"ok", nullptr}}));
  EXPECT_EQ(f["logRaw"]["err"], "webui_log expects JSON payload, got raw bytes");
  EXPECT_TRUE(f["wrongCase"].contains("err")) << f["wrongCase"];
  EXPECT_EQ(log.find("] case"), std::string::npos);

  // files_ingest_bytes: the digest of "hello", names and types by the header rules.
  const std::string hello = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
  EXPECT_EQ(f["ingestJson"]["err"], "files_ingest_bytes expects raw bytes, got JSON");
  // Without a usable name or type the answer falls back to an empty name and the general binary
  // type; the size 5 is the length of "hello".
  EXPECT_EQ(f["ingestOdd"]["ok"],
            json({{"hash", hello}, {"name", ""}, {"type", "application/octet-stream"}, {"size", 5}}));
  EXPECT_EQ(f["ingestNamed"]["ok"],
            json({{"hash", hello}, {"name", "hello.txt"}, {"type", "text/plain"}, {"size", 5}}));
  // The content is stored under its own digest, so both ingests of "hello" lead to this one file.
  // The name is kept apart, in a record under .meta with the same digest.
  EXPECT_EQ(read_all(home.state_dir() / "files" / hello), "hello");
  EXPECT_NE(read_all(home.state_dir() / "files" / ".meta" / (hello + ".json")).find("hello.txt"), std::string::npos);
  // rfind with position 0 tests for a prefix. The system's own error text after it is left open.
  EXPECT_EQ(f["ingestMissing"]["err"].get<std::string>().rfind("open /nonexistent/nowhere.bin: ", 0), 0u)
      << f["ingestMissing"];

  // rpc_send refusals, and a reply on the bound channel even without a core.
  EXPECT_EQ(f["sendJson"]["err"].get<std::string>().rfind("rpc_send: body wasn't raw bytes or a JSON byte array: ", 0), 0u)
      << f["sendJson"];
  EXPECT_EQ(f["sendEmpty"]["err"].get<std::string>().rfind("decode cbor: ", 0), 0u) << f["sendEmpty"];
  EXPECT_TRUE(f["initNoChannel"].contains("err")) << f["initNoChannel"];
  // The command only reports that the request was taken. That no core is there comes afterwards,
  // as a message on the channel.
  EXPECT_EQ(f["send"], json({{"ok", nullptr}}));
  ASSERT_TRUE(f.contains("reply")) << f;
  ds::Value reply = reply_of(f["reply"]);
  // A reply carries the request's id as the value of its kind: err 7777 here, ack 7777 in the test
  // with a core.
  EXPECT_EQ(int_member(reply, "err"), 7777);

  // A page outside the app origin reaches no command.
  EXPECT_EQ(log.find("FOREIGN-MARK"), std::string::npos) << log;
  ASSERT_TRUE(f["foreign"].is_string()) << f["foreign"];
  // A timeout would mean that the foreign page gave no result, which proves nothing, so it counts
  // as a failure just as an answer beginning with "answered 200" does.
  EXPECT_NE(f["foreign"], "timeout");
  EXPECT_NE(f["foreign"].get<std::string>().rfind("answered 200", 0), 0u) << f["foreign"];
}

TEST(TessraWindow, IdentityListThroughTheBridgeWithACore) {
  TempHome home("tessra-window");
  Core core = start_core(home);
  // The window must not start before the core listens, or it would begin in reconnecting mode,
  // which is refused below.
  ASSERT_TRUE(core.proc->wait_output("App transport: unix:", 30000)) << core.proc->output();
  const std::string& sock = core.sock;
  setenv("QUOR_SOCKET", sock.c_str(), 1);
  StderrCapture err(home.dir / "stderr.log");
  WindowRun run = run_window(false);
  const std::string log = err.text();
  ASSERT_EQ(run.failure, "") << log;
  EXPECT_EQ(log.find("starting in reconnecting mode"), std::string::npos) << log;
  ASSERT_TRUE(run.findings.contains("reply")) << run.findings;
  ds::Value reply = reply_of(run.findings["reply"]);
  EXPECT_EQ(int_member(reply, "ack"), 7777) << log;
  const ds::Value* data = reply.is_map() ? ds::map_get(reply.map, "data") : nullptr;
  ASSERT_NE(data, nullptr);
  EXPECT_TRUE(data->is_array());

  // The whole start ran: the transfer methods answer on the window's server and the
  // signals stream opens beside them.
  EXPECT_EQ(run.findings["sendTransfers"], json({{"ok", nullptr}}));
  EXPECT_EQ(run.findings["sendSignals"], json({{"ok", nullptr}}));
  std::optional<ds::Value> transfers;
  bool signals_open = false;
  // Messages of both requests arrive mixed in one list, so each is sorted by kind and id: ack 7778
  // is the answer on transfers, sig 7779 an item of the signals stream.
  for (const auto& bytes : run.findings["later"]) {
    ds::Value m = reply_of(bytes);
    // int_member gives 7778 only for a map, so m.map is read only when m is one.
    const ds::Value* answer = int_member(m, "ack") == 7778 ? ds::map_get(m.map, "data") : nullptr;
    if (answer) transfers = *answer;
    const ds::Value* item = int_member(m, "sig") == 7779 ? ds::map_get(m.map, "data") : nullptr;
    // A signal is an array led by its topic; the topic "ok" is taken as the sign that the stream
    // is open.
    if (item && item->is_array() && !item->array.empty() && item->array[0].is_text() && item->array[0].text == "ok")
      signals_open = true;
  }
  // The optional keeps a missing answer apart from an empty map, which is the expected one.
  ASSERT_TRUE(transfers) << run.findings["later"] << log;
  EXPECT_TRUE(transfers->is_map() && transfers->map.empty());  // hash -> record, none queued
  EXPECT_TRUE(signals_open) << run.findings["later"];
  EXPECT_EQ(log.find("starting without peers"), std::string::npos) << log;
  for (const char* entry : {"files", "files/cache", "rendered.db", "ds.db", "sync_progress.db"}) {
    EXPECT_TRUE(fs::exists(home.state_dir() / entry)) << entry;
  }
}

// The real program as a process.
std::string program_run(const fs::path& dir, const std::vector<std::string>& args, int* status) {
  // CoreProcess serves here as a plain process runner, given the tessra program instead of a core.
  quor_test::CoreProcess p(TESSRA_BIN, dir.string(), args);
  *status = p.wait_exit(60000);
  return p.output();
}

TEST(TessraProgram, StateDirectoryThatIsAFileEndsTheStartWith101) {
  TempHome home("tessra-window");
  setenv("QUOR_SOCKET", (home.dir / "no-core.sock").c_str(), 1);
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the program starts.
  std::ofstream(home.state_dir()) << "not a directory";
  int status = 0;
  const std::string out = program_run(home.dir, {}, &status);
  EXPECT_EQ(status, 101) << out;
  EXPECT_NE(out.find("Failed to setup app: "), std::string::npos) << out;
  // The failed start must leave the file in the directory's place as it was.
  EXPECT_EQ(read_all(home.state_dir()), "not a directory");
}

TEST(TessraProgram, StartsInReconnectingModeWithoutACore) {
  TempHome home("tessra-window");
  setenv("QUOR_SOCKET", (home.dir / "no-core.sock").c_str(), 1);
  quor_test::CoreProcess p(TESSRA_BIN, home.dir.string(), {});
  ASSERT_TRUE(p.wait_output("starting in reconnecting mode", 60000)) << p.output();
  ASSERT_TRUE(p.wait_output("[webui:", 60000)) << p.output();  // the page is up and logging
  // Checked after both log lines were seen, so a program that logs and then ends is caught.
  EXPECT_TRUE(p.running());
  for (const char* entry : {"files", "files/cache", "rendered.db", "ds.db", "sync_progress.db"}) {
    EXPECT_TRUE(fs::exists(home.state_dir() / entry)) << entry;
  }
  p.kill_now(15);
}

}  // namespace

namespace {

// First use as the run script does it: the admin tool creates an identity and grants it
// to Tessra, whose identity list then holds it; a second run creates no second one.
TEST(TessraAdmin, FirstUseGrantsOneIdentityToTessra) {
  TempHome home("tessra-window");
  Core core = start_core(home);
  ASSERT_TRUE(core.proc->wait_output("App transport: unix:", 30000)) << core.proc->output();
  const std::string& sock = core.sock;

  auto tessra = quor_test::AppClient::connect_unix(sock);
  ASSERT_TRUE(tessra);
  quor_test::Bytes wsid(32, 0);
  // The id is the name's bytes filled up with zeros: 6 bytes of "Tessra", then 26 zeros.
  std::memcpy(wsid.data(), "Tessra", 6);
  // Registering comes before the admin tool runs, because the core grants only to an application
  // it has seen register.
  ASSERT_TRUE(tessra->register_app(wsid, "Tessra", {"tessra"}, false));
  auto listed = [&] {
    auto r = tessra->call("identity.list", quor_test::CborOut().begin_array().end().data());
    // 99 stands for a missing reply or list, so a failed call cannot pass for the expected 0 or 1.
    return r ? r->count("data").value_or(99) : 99;
  };
  EXPECT_EQ(listed(), 0u);

  {
    quor_test::CoreProcess admin(TESSRA_ADMIN_BIN, home.dir.string(), {"--socket", sock, "--name", "Ada", "--wait", "60"});
    EXPECT_EQ(admin.wait_exit(60000), 0) << admin.output();
    EXPECT_NE(admin.output().find("created identity \"Ada\""), std::string::npos) << admin.output();
  }
  // Asked over the connection opened before the grant, so the grant takes effect without
  // registering again.
  EXPECT_EQ(listed(), 1u);
  // Tessra may see every contact of the granted identity as a peer.
  {
    auto as_admin = quor_test::AppClient::connect_unix(sock);
    ASSERT_TRUE(as_admin);
    quor_test::Bytes admin_wsid(32, 0);
    std::memcpy(admin_wsid.data(), "tessra-admin", 12);
    // The last argument makes this client an administrator; Tessra registered with false.
    ASSERT_TRUE(as_admin->register_app(admin_wsid, "tessra-admin", {}, true));
    auto ids = tessra->call("identity.list", quor_test::CborOut().begin_array().end().data());
    // The list was just counted as one entry, so data.0 is the granted identity.
    ASSERT_TRUE(ids && ids->bytes("data.0.uid"));
    auto seen = as_admin->call("app.getContacts",
                               quor_test::CborOut().begin_array().bytes(wsid).bytes(*ids->bytes("data.0.uid")).end().data());
    ASSERT_TRUE(seen && seen->has("ack"));
    EXPECT_EQ(seen->text("data.mode"), "all");
  }
  {
    quor_test::CoreProcess again(TESSRA_ADMIN_BIN, home.dir.string(), {"--socket", sock, "--wait", "60"});
    // The second run gets no name and must still succeed, with the identity that is already there.
    EXPECT_EQ(again.wait_exit(60000), 0) << again.output();
    EXPECT_EQ(again.output().find("created identity"), std::string::npos) << again.output();
  }
  EXPECT_EQ(listed(), 1u);

  // A grant to an application the core has never seen fails.
  quor_test::CoreProcess other(TESSRA_ADMIN_BIN, home.dir.string(), {"--socket", sock, "--app", "Other", "--wait", "0"});
  // The status differs from the 0 of the two runs above, so a script can tell a failed grant by it
  // alone.
  EXPECT_EQ(other.wait_exit(60000), 1) << other.output();
}

}  // namespace
