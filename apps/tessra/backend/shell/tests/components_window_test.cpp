// The web interface's shared components in the real window under Xvfb, beside real cores:
// file ingest by the native picker and by a native drop, the document inspector, and an
// image whose file only a peer has, fetched with its progress shown. The window shows the
// components' test page (dist-testbed), built from the same sources as the program's page.
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <mbedtls/sha256.h>
#include <nlohmann/json.hpp>

#include "embedded_web_assets.h"
#include "tessra/backend/files/file_store.h"
#include "tessra/backend/shell/app.h"
#include "tessra/backend/shell/shell_config.h"
#include "two_nodes.h"
#include "window_test_support.h"
#include "window_steps.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace tessra_window_test;

namespace {

// Hashes the bytes on the test's own side with mbedtls, so the store's hash is compared with one
// computed apart from it. The last argument, 0, selects SHA-256 rather than SHA-224, which is why
// the digest is 32 bytes and the text 64 hex digits.
std::string sha256_hex(const std::string& bytes) {
  unsigned char d[32];
  mbedtls_sha256_ret(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d, 0);
  return tessra::files::hex_encode(d, sizeof d);
}

// Binary mode keeps the bytes exactly as given, since their hash and size are compared later. The
// stream closes on return, so the file is complete on disk before the picker or the drag uses it.
void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

// A window beside its own core, granted an identity by the admin tool as the run script does.
struct WindowHome {
  // Declared first and therefore destroyed last: the core, the admin process and the stderr
  // capture all use this directory and go before it does.
  TempHome home{"tessra-components"};
  Core core;
  std::unique_ptr<quor_test::CoreProcess> admin;
  std::unique_ptr<StderrCapture> err;
  WindowHome() {
    core = start_core(home);
    // The core has to announce its transport before the window and the admin tool are pointed at
    // its socket. A constructor can't hold an ASSERT, so a timeout is recorded as a failure and
    // the setup carries on.
    EXPECT_TRUE(core.proc->wait_output("App transport: unix:", kStepMs)) << core.proc->output();
    // The environment belongs to the whole test process, so the final 1 replaces a socket path
    // left by an earlier test. It has to be set before run_steps.
    setenv("QUOR_SOCKET", core.sock.c_str(), 1);
    err = std::make_unique<StderrCapture>(home.dir / "stderr.log");
    // Started but not waited for here. Tests begin with a step on kConnected, which holds them
    // back until the page is connected.
    admin = std::make_unique<quor_test::CoreProcess>(
        TESSRA_ADMIN_BIN, home.dir.string(), std::vector<std::string>{"--socket", core.sock, "--name", "Ada", "--wait", "30"});
  }
  // Content files lie here under their hash alone, without the original name or extension.
  fs::path files() const { return home.state_dir() / "files"; }
};

// The first operand makes this undefined, not an exception, while the page has not yet created its
// test object.
const char* const kConnected = "window.__testbed && window.__testbed.connected()";

// Takes one file through the picker and one through a drop, then checks each twice: the record the
// page was given, and the content and metadata on disk.
TEST(TessraComponents, PickedAndDroppedFilesLandInTheStoreWithTheirRecord) {
  WindowHome w;
  const fs::path src = w.home.dir / "pick";
  fs::create_directories(src);
  const std::string picked = "picked file bytes\n", dropped = "dropped file bytes\n";
  write_file(src / "picked.txt", picked);
  write_file(src / "dropped.txt", dropped);
  // These outlive the step that uses them: the step lambdas capture them by reference, and the
  // dialog and the drag go on after the action that started them returns.
  std::unique_ptr<PickAnswerer> picker;
  window_test::DragDriver drag;
  std::string records;
  StepRun run;
  run_steps(run, {
      {"an identity", kConnected, [](WebKitWebView* v, auto next) { page_do(v, "__testbed.show('ingest'); 0", next); }},
      {"the browse button", "__id('testbed-browse')",
       [&](WebKitWebView* v, auto next) {
         // The answerer has to exist before the click, because the click is what opens the native
         // dialog. The trailing 0 in the script gives it a plain number as its value.
         picker = std::make_unique<PickAnswerer>((src / "picked.txt").string());
         page_do(v, "__click('[data-testid=testbed-browse]'); 0", next);
       }},
      {"the picked file's record", "__testbed.ingested.length === 1",
       [&](WebKitWebView* v, auto next) {
         // The drop waits for the picked file's record, which fixes the order of the array: index
         // 0 is the picked file, index 1 the dropped one. The comparison below relies on that.
         drag.start(v, (src / "dropped.txt").string(), [] { return true; }, next,
                    [&](std::string why) { run.failure = "the drag did not run: " + why; });
       }},
      {"the dropped file's record", "__testbed.ingested.length === 2", shoot("tessra_ingest.png", &run)},
      {"the records", "true", read_into("JSON.stringify(__testbed.ingested)", &records)},
  });
  ASSERT_EQ(run.failure, "") << w.err->text();
  // With exceptions turned off, text that doesn't parse gives a discarded value. The is_array
  // check then fails and prints the raw text.
  const json got = json::parse(records, nullptr, false);
  ASSERT_TRUE(got.is_array() && got.size() == 2) << records;
  const std::vector<std::pair<std::string, std::string>> want = {{picked, "picked.txt"}, {dropped, "dropped.txt"}};
  for (size_t i = 0; i < want.size(); i++) {
    const auto& [bytes, name] = want[i];
    const std::string hash = sha256_hex(bytes);
    EXPECT_EQ(got[i]["hash"], hash) << records;
    EXPECT_EQ(got[i]["name"], name) << records;
    EXPECT_EQ(got[i]["size"], bytes.size()) << records;
    // rfind with position 0 tests for a prefix, so a type with parameters such as
    // "text/plain;charset=utf-8" passes too.
    EXPECT_EQ(got[i]["type"].get<std::string>().rfind("text/plain", 0), 0u) << records;
    EXPECT_EQ(read_all(w.files() / hash), bytes) << name;
    // Reads the stored metadata directly, so a right answer in the page alone is not enough.
    // ASSERT, because the result is dereferenced next.
    auto meta = tessra::files::read_file_meta(w.home.state_dir(), hash);
    ASSERT_TRUE(meta) << name;
    EXPECT_EQ(meta->name, name);
    EXPECT_EQ(meta->size, bytes.size());
  }
  // file_size throws when the screenshot was never written, so a missing picture fails the test as
  // an empty one does.
  EXPECT_GT(fs::file_size(artifact("tessra_ingest.png")), 0u);
}

// The page writes a comment and edits it twice, then inspects it.
const char* const kWriteAndEdit = R"JS((async () => {
  const t = window.__testbed;
  const me = t.id(t.identity());
  const [e0, h] = await t.request('document.add', [me, 'comment', { comment: 'first', share: { public: { license: 'SRL' } }, write: { comment: 'uid' } }]);
  if (e0) { window.__written = { error: e0 }; return; }
  for (const text of ['second', 'third']) {
    const [e] = await t.request('document.edit', [me, { hash: t.id(h) }, { $set: { comment: text } }]);
    if (e) { window.__written = { error: e }; return; }
  }
  window.__written = { hash: h };
  t.show('inspector', { hash: h });
})(), 0)JS";

// The script's async part runs on after page_do has its 0, so its outcome is left in
// window.__written, as a hash or an error, and the second step waits for that. The edits are
// awaited one after the other, which fixes their order in the history.
TEST(TessraComponents, InspectorShowsVersionsAndSignatures) {
  WindowHome w;
  StepRun run;
  std::string seen;
  // The attribute value contains a space, so the selector needs the inner quotes. The same
  // expression serves as the step's condition and as the root for finding the button to click.
  const std::string section = "__q('[data-testid=\"inspector-section-Version History\"]')";
  // The error alternative in the conditions ends a wait early when the write failed, as the
  // expected elements would then never appear.
  run_steps(run, {
      {"an identity", kConnected, [](WebKitWebView* v, auto next) { page_do(v, kWriteAndEdit, next); }},
      {"the written comment", "window.__written", nullptr},
      {"the inspector", "window.__written.error || " + section,
       [&](WebKitWebView* v, auto next) { page_do(v, section + ".querySelector('button').click(); 0", next); }},
      {"the versions", "window.__written.error || __id('version-edit-1')",
       shoot("tessra_inspector.png", &run)},
      {"what it shows", "true",
       read_into(R"JS((() => {
         const text = (sel) => (document.querySelector(sel) || {}).textContent || '';
         return JSON.stringify({
           written: window.__written,
           history: text('[data-testid="inspector-section-Version History"]'),
           edits: document.querySelectorAll('[data-testid^=version-edit-]').length,
           original: text('[data-testid=version-original]'),
           signatures: Array.from(document.querySelectorAll('[data-testid^=signature-]')).map((e) => e.textContent),
           overview: text('.inspector-overview'),
           page: text('#root'),
         });
       })())JS",
                 &seen)},
  });
  ASSERT_EQ(run.failure, "") << seen << w.err->text();
  const json f = json::parse(seen, nullptr, false);
  ASSERT_TRUE(f.is_object()) << seen;
  // When writing or editing failed, __written holds the error in place of the hash, and this
  // prints it.
  ASSERT_TRUE(f["written"].contains("hash")) << f["written"];
  // Two edits at least (the backend's edit history may list the genesis as one more).
  EXPECT_GE(f["edits"].get<int>(), 2) << f["history"];
  // The badge is built from the number of rows found, so it fits whether or not the genesis is
  // listed: two rows want "2 / 2", three want "3 / 3".
  const std::string badge = std::to_string(f["edits"].get<int>());
  EXPECT_NE(f["history"].get<std::string>().find(badge + " / " + badge), std::string::npos) << f["history"];
  // The inner quotes are part of the match: the value has to appear as a JSON string, not just as
  // a word somewhere in the text.
  EXPECT_NE(f["original"].get<std::string>().find("\"first\""), std::string::npos) << f["original"];
  // Newest first: the last edit's state heads the list.
  EXPECT_LT(f["history"].get<std::string>().find("\"third\""), f["history"].get<std::string>().find("\"second\""));
  // ASSERT, because element 0 is read next.
  ASSERT_GE(f["signatures"].size(), 1u) << f;
  EXPECT_NE(f["signatures"][0].get<std::string>().find("Signer (uid)"), std::string::npos) << f["signatures"];
  EXPECT_NE(f["overview"].get<std::string>().find("Type: comment"), std::string::npos) << f["overview"];
  EXPECT_GT(fs::file_size(artifact("tessra_inspector.png")), 0u);
}

// Noise, so the picture neither compresses nor crosses at once.
std::string noisy_png(int side) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, side, side);
  // A fixed seed gives the same pixels on every run.
  std::mt19937 rng(7);
  auto* px = reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(s));
  // Cairo gives the stride in bytes, while px counts 32-bit pixels: a row of 5600 bytes is 1400
  // pixels. Rows are stepped by stride, not by width, as they may be padded.
  const int stride = cairo_image_surface_get_stride(s) / 4;
  for (int y = 0; y < side; y++)
    for (int x = 0; x < side; x++) px[y * stride + x] = rng() & 0xffffff;
  // Cairo has to be told that the pixels were written directly, before the surface is used again.
  cairo_surface_mark_dirty(s);
  return png_of(s);
}

// What the image and the transfers panel beside it go through, recorded with every change.
const char* const kWatchImage = R"JS((() => {
  window.__states = [];
  let last = '';
  const look = () => {
    const status = __id('media-status');
    const img = __q('[data-testid=testbed-image] img');
    const row = __q('.transfers-panel .transfer-item');
    const now = {
      status: status ? status.textContent : null,
      src: img ? img.getAttribute('src') : null,
      loaded: Boolean(img && img.complete && img.naturalWidth > 0),
      row: row ? row.getAttribute('data-status') : null,
      panel: (__q('.transfers-panel h3') || {}).textContent || null,
    };
    const key = JSON.stringify(now);
    if (key !== last) { last = key; window.__states.push(now); }
  };
  new MutationObserver(look).observe(document.body, { childList: true, subtree: true, characterData: true, attributes: true });
  setInterval(look, 50);
})(), 0)JS";

// Two machines: A (a backend without a window) holds a picture; B is this window. B's
// image of that hash is missing, asks for the transfer, shows its progress and the running
// download in the transfers panel, and then shows the picture.
TEST(TessraComponents, ImageOfAnUnknownHashIsFetchedFromThePeerWithItsProgress) {
  using namespace tessra::testing;
  Node a, b;
  // A fatal failure inside a helper only leaves that helper. The wrapper ends the test too, so
  // later steps don't run on a half-started node.
  ASSERT_NO_FATAL_FAILURE(start_node(a, "alice"));
  ASSERT_NO_FATAL_FAILURE(start_granted_core(b, "bob"));
  ASSERT_NO_FATAL_FAILURE(make_contacts(a, b));
  // 1400 x 1400 pixels of 24 random bits are about 5.9 MB that PNG can hardly shrink, which keeps
  // the transfer going long enough to be observed.
  const std::string png = noisy_png(1400);
  // Put straight into A's store, so the window gets nothing but the hash and has to fetch the
  // content.
  auto meta = tessra::files::ingest_bytes(a.state(), png, "noise.png", "image/png");
  ASSERT_TRUE(meta.ok()) << meta.error();
  const std::string hash = meta.value().hash;

  TempHome home("tessra-components");
  // The window joins B's core, already granted an identity by start_granted_core, so no admin
  // process is needed here.
  setenv("QUOR_SOCKET", b.sock.c_str(), 1);
  StderrCapture err(home.dir / "stderr.log");
  std::string states;
  StepRun run;
  // Looks through the whole recorded history, not the page as it is now, so a state that has
  // already passed still counts. The recorder also looks every 50 ms because an image finishing
  // its load changes no DOM node.
  const std::string progress_seen =
      "window.__states.some((s) => s.status !== null) && window.__states.some((s) => s.row === 'active' || s.row === 'queued')";
  run_steps(run, {
      {"an identity", kConnected, [](WebKitWebView* v, auto next) { page_do(v, kWatchImage, next); }},
      // A dials B's core; B's backend learns of A online through its own events.
      {"A's sync sees B", "true",
       [&](WebKitWebView* v, auto next) {
         // This waits on A's native state, which the page can't see, hence the step's condition of
         // plain "true". The image is shown only once A has B as a peer. v and next are captured
         // by value because the callbacks may run after this action has returned. On a timeout the
         // failure is set before next is called.
         window_test::when([&] { return a.sync()->has_peer(peer_key_of(a, b)); },
                           [v, next, &hash] { page_do(v, "__testbed.show('image', { hash: '" + hash + "' }); 0", next); },
                           [&run, next] {
                             run.failure = "A never saw B online";
                             next();
                           },
                           kStepMs);
       }},
      {"the download under way", progress_seen, shoot("tessra_image_fetching.png", &run)},
      {"the transfers panel listing it", "window.__states.some((s) => s.row && s.panel === 'Downloads (1)')",
       shoot("tessra_transfers_panel.png", &run)},
      {"the picture", "window.__states.some((s) => s.loaded && /\\?t=\\d+$/.test(s.src))", shoot("tessra_image_fetched.png", &run)},
      {"the record", "true", read_into("JSON.stringify(window.__states)", &states)},
  });
  ASSERT_EQ(run.failure, "") << states << "\n" << err.text();
  const json seen = json::parse(states, nullptr, false);
  ASSERT_TRUE(seen.is_array()) << states;
  // Compares the fetched file byte for byte with A's picture, in the window's own state directory.
  EXPECT_EQ(read_all(tessra::files::content_path(home.state_dir(), hash)), png);
  // The image started missing, asked, showed the transfer's state, then loaded again.
  bool had_status = false;
  // The recorder stores null while there is no status element, so a string means that the status
  // was on screen at some point.
  for (const auto& s : seen) had_status = had_status || s["status"].is_string();
  EXPECT_TRUE(had_status) << states;
  for (const char* shot : {"tessra_image_fetching.png", "tessra_transfers_panel.png", "tessra_image_fetched.png"}) {
    EXPECT_GT(fs::file_size(artifact(shot)), 0u) << shot;
  }
}

}  // namespace
