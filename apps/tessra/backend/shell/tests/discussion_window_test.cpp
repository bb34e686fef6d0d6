// Two Tessra instances in real windows under Xvfb, each with its own core: A creates a
// discussion and invites B from the members panel, B accepts on its People screen, and
// both chat with an attached picture each way; B's edit and A's delete reach the other
// side, and both end showing the same messages in the same order. The test process is
// A; B is this program run again in a network of its own (its media server needs its own
// 127.0.0.1:9123), reaching its core by the core's Unix socket. The cores link on this
// network's loopback.
#include <cairo.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "two_nodes.h"
#include "window_steps.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace tessra_window_test;

namespace {

constexpr const char* kPeerEnv = "TESSRA_DISCUSSION_PEER_DIR";
const std::vector<std::string> kFinal = {"hello from bob, edited", "welcome, bob"};

// A plain picture of one colour.
std::string solid_png(int side, double r, double g, double b) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, side, side);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgb(cr, r, g, b);
  cairo_paint(cr);
  cairo_destroy(cr);
  return png_of(s);
}

void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

// Page helpers both windows use beside the shared ones: one message by its text, whether
// its picture has loaded, and every text the chat has shown.
const char* const kHelpers = R"JS((() => {
  window.__d = {
    message(text) {
      return Array.from(document.querySelectorAll('.discussion-chat .chat-message'))
        .find((m) => m.querySelector('.chat-message-body').textContent.trim() === text) || null;
    },
    pictureLoaded(text) {
      const m = window.__d.message(text);
      const img = m && m.querySelector('.message-files img');
      return Boolean(img && img.complete && img.naturalWidth > 0);
    },
    seen: new Set(),
  };
  setInterval(() => __texts().forEach((t) => window.__d.seen.add(t)), 50);
})(), 0)JS";

const std::string kTimeline = "__id('discussion-page-sidebar')";
const std::string kChatInput = "__id('discussion-message-input')";

std::string quoted(const std::string& s) { return json(s).dump(); }
std::string final_list_shown() { return "JSON.stringify(__texts()) === " + quoted(json(kFinal).dump()); }

// Types text into the chat once `until` holds; send_step sends it once the button takes it.
Step type_text(const std::string& name, const std::string& until, const std::string& text) {
  return {name, until, [text](WebKitWebView* v, auto next) {
            page_do(v, type_into("discussion-message-input", text), next);
          }};
}

Step send_step(const std::string& text) {
  return {"send " + text,
          "__q('[data-testid=discussion-message-input]').value === " + quoted(text) +
              " && !__q('[data-testid=discussion-send-button]').disabled",
          [](WebKitWebView* v, auto next) { page_do(v, "__click('[data-testid=discussion-send-button]'); 0", next); }};
}

// Picks `file` with the chat's attach button; the next step waits for the strip.
Step attach(const std::string& name, const std::string& until, const fs::path& file, std::unique_ptr<PickAnswerer>* picker) {
  return {name, until, [file, picker](WebKitWebView* v, auto next) {
            *picker = std::make_unique<PickAnswerer>(file.string());
            page_do(v, "__click('[data-testid=discussion-attach-button]'); 0", next);
          }};
}

bool lists(const json& texts, const std::string& text) {
  return texts.is_array() && std::find(texts.begin(), texts.end(), json(text)) != texts.end();
}

std::string read_all_text(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(TessraDiscussion, TwoInstancesInviteAndChatBothWays) {
  using namespace tessra::testing;
  Node a, b;
  ASSERT_NO_FATAL_FAILURE(start_granted_core(a, "alice"));
  ASSERT_NO_FATAL_FAILURE(start_granted_core(b, "bob"));
  ASSERT_NO_FATAL_FAILURE(make_contacts(a, b));

  TempHome home("tessra-discussion");
  const fs::path shared = home.dir / "peer";
  fs::create_directories(shared);
  write_file(home.dir / "from-alice.png", solid_png(64, 0.9, 0.3, 0.1));
  write_file(shared / "from-bob.png", solid_png(64, 0.1, 0.4, 0.9));

  auto peer = start_peer_instance(kPeerEnv, shared, a, b, "TessraDiscussion.PeerInstance");
  ASSERT_TRUE(peer);

  StderrCapture err(home.dir / "stderr.log");
  const std::string b8 = b.uid_hex().substr(0, 8);
  std::unique_ptr<PickAnswerer> picker;
  std::string shown, seen;
  StepRun run;
  run_steps(run, {
      {"the timeline", kTimeline, [](WebKitWebView* v, auto next) { page_do(v, kHelpers, next); }},
      {"the empty timeline", "__q('[data-testid=timeline-empty]')", shoot("tessra_timeline_empty.png", &run)},
      {"the create button", "true", [](WebKitWebView* v, auto next) { page_do(v, "__click('[data-action=\"discussion.create\"]'); 0", next); }},
      {"the form", "__q('[data-testid=discussion-composer]')",
       [](WebKitWebView* v, auto next) {
         page_do(v, type_into("discussion-name-input", "Weekend plans") + ";" + type_into("discussion-description-input", "Where we go on Saturday"), next);
       }},
      {"the filled form", "!__q('[data-testid=discussion-submit-button]').disabled", shoot("tessra_discussion_form.png", &run)},
      {"submit", "true", [](WebKitWebView* v, auto next) { page_do(v, "__click('[data-testid=discussion-submit-button]'); 0", next); }},
      {"the card", "!__q('[data-testid=modal]') && __q('[data-testid^=discussion-card-] .timeline-entry-content')",
       [](WebKitWebView* v, auto next) { page_do(v, "__click('[data-testid^=discussion-card-] .timeline-entry-content'); 0", next); }},
      {"the chat", "__q('[data-testid=discussion-no-messages]') && " + kChatInput,
       [](WebKitWebView* v, auto next) { page_do(v, "__click('[data-action=\"discussion.menu\"]'); 0", next); }},
      {"the menu", "__q('[data-testid=discussion-members]')", [](WebKitWebView* v, auto next) { page_do(v, "__click('[data-testid=discussion-members]'); 0", next); }},
      {"the members panel", "__q('[data-testid=members-panel-invite]')",
       [](WebKitWebView* v, auto next) { page_do(v, "__click('[data-testid=members-panel-invite]'); 0", next); }},
      {"bob in the picker", "__q('[data-testid=invite-send-" + b8 + "]')",
       [b8](WebKitWebView* v, auto next) { page_do(v, "__click('[data-testid=invite-send-" + b8 + "]'); 0", next); }},
      {"the invite sent", "/Sent/.test(__q('[data-testid=invite-contact-" + b8 + "]').textContent)", shoot("tessra_invite_sent.png", &run)},
      {"close the picker", "true", [](WebKitWebView* v, auto next) { page_do(v, "__click('[data-testid=invite-done]'); 0", next); }},
      // The panel stays open while bob accepts: it counts him once he has joined.
      {"bob a member on the open panel", "document.querySelectorAll('[data-testid=modal]').length === 1"
       " && __q('.members-count') && __q('.members-count').textContent.trim() === '2 members'"
       " && __q('[data-testid=member-" + b8 + "]')",
       shoot("tessra_members_joined.png", &run)},
      {"close the members panel", "true",
       [](WebKitWebView* v, auto next) { page_do(v, "__click('.modal-close'); 0", next); }},
      attach("attach alice's picture", "!__q('[data-testid=modal]') && __texts().includes('hello from bob')", home.dir / "from-alice.png", &picker),
      type_text("send welcome", "__q('[data-testid=discussion-attachments]')", "welcome, bob"),
      send_step("welcome, bob"),
      type_text("send oops", "__texts().includes('welcome, bob') && !__q('[data-testid=discussion-attachments]')", "oops"),
      send_step("oops"),
      {"bob's edit", "__texts().includes('oops') && __texts().includes('hello from bob, edited')",
       [](WebKitWebView* v, auto next) { page_do(v, "__d.message('oops').querySelector('[data-testid=chat-message-delete]').click(); 0", next); }},
      {"the confirmation", "__q('[data-testid=confirm-confirm]')", [](WebKitWebView* v, auto next) { page_do(v, "__click('[data-testid=confirm-confirm]'); 0", next); }},
      {"the final chat with bob's picture", final_list_shown() + " && __d.pictureLoaded('hello from bob, edited') && __d.pictureLoaded('welcome, bob')",
       shoot("tessra_discussion_chat.png", &run)},
      {"what it shows", "true", read_into("JSON.stringify(__texts())", &shown)},
      {"what it saw", "true", read_into("JSON.stringify(Array.from(__d.seen))", &seen)},
  });
  const int peer_status = peer->wait_exit(kStepMs * 3);
  ASSERT_EQ(run.failure, "") << "page: " << shown << "\npeer:\n" << peer->output() << "\nA:\n" << err.text();
  ASSERT_EQ(peer_status, 0) << peer->output();
  EXPECT_EQ(json::parse(shown, nullptr, false), json(kFinal));
  // The peer ended on the same messages in the same order.
  EXPECT_EQ(json::parse(read_all_text(shared / "shown.json"), nullptr, false), json(kFinal));
  // Each side saw the other's first text before it changed.
  EXPECT_TRUE(lists(json::parse(seen, nullptr, false), "hello from bob")) << seen;
  const std::string peer_seen = read_all_text(shared / "seen.json");
  EXPECT_TRUE(lists(json::parse(peer_seen, nullptr, false), "oops")) << peer_seen;
  for (const char* shot : {"tessra_timeline_empty.png", "tessra_discussion_form.png", "tessra_invite_sent.png",
                           "tessra_members_joined.png",
                           "tessra_discussion_chat.png", "tessra_discussion_peer_joined.png", "tessra_discussion_peer_timeline.png",
                           "tessra_discussion_peer_chat.png"})
    EXPECT_GT(fs::file_size(artifact(shot)), 0u) << shot;
}

// B's window, run by the test above; skipped when run alone.
TEST(TessraDiscussion, PeerInstance) {
  const char* dir = std::getenv(kPeerEnv);
  if (!dir || !*dir) GTEST_SKIP() << "run by TwoInstancesInviteAndChatBothWays";
  const fs::path shared = dir;
  TempHome home("tessra-discussion-peer");
  std::unique_ptr<PickAnswerer> picker;
  std::string shown, seen;
  StepRun run;
  run_steps(run, {
      // B accepts from the People screen as a user would, then goes back to the timeline.
      {"the timeline", kTimeline,
       [](WebKitWebView* v, auto next) { page_do(v, std::string(kHelpers) + "; __click('[data-action=\"nav.people\"]'); 0", next); }},
      {"the invitation", "__q('[data-testid^=invite-item-]') && !__q('[data-testid^=invite-accept-]').disabled",
       [](WebKitWebView* v, auto next) { page_do(v, "__click('[data-testid^=invite-accept-]'); 0", next); }},
      {"the accepted invitation",
       "!__q('[data-testid^=invite-item-]') && document.body.textContent.includes('Joined \"Weekend plans\"')",
       shoot("tessra_discussion_peer_joined.png", &run)},
      {"back to the timeline", "true", [](WebKitWebView* v, auto next) { page_do(v, "__click('[data-action=\"nav.browse\"]'); 0", next); }},
      {"the discussion card", "__q('[data-testid^=discussion-card-] .timeline-entry-content')", shoot("tessra_discussion_peer_timeline.png", &run)},
      {"open it", "true", [](WebKitWebView* v, auto next) { page_do(v, "__click('[data-testid^=discussion-card-] .timeline-entry-content'); 0", next); }},
      attach("attach bob's picture", kChatInput, shared / "from-bob.png", &picker),
      type_text("send hello", "__q('[data-testid=discussion-attachments]')", "hello from bob"),
      send_step("hello from bob"),
      {"alice's messages", "__texts().includes('oops') && __d.pictureLoaded('welcome, bob')",
       [](WebKitWebView* v, auto next) { page_do(v, "__d.message('hello from bob').querySelector('[data-testid=chat-message-edit]').click(); 0", next); }},
      type_text("send the edit", "__q('[data-testid=discussion-edit-bar]')", "hello from bob, edited"),
      send_step("hello from bob, edited"),
      {"the final chat", final_list_shown() + " && __d.pictureLoaded('hello from bob, edited')", shoot("tessra_discussion_peer_chat.png", &run)},
      {"what it shows", "true", read_into("JSON.stringify(__texts())", &shown)},
      {"what it saw", "true", read_into("JSON.stringify(Array.from(__d.seen))", &seen)},
  });
  ASSERT_EQ(run.failure, "") << "page: " << shown;
  write_file(shared / "shown.json", shown);
  write_file(shared / "seen.json", seen);
}

}  // namespace
