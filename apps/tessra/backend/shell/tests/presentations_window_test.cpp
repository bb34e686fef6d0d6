// The presentations screen in the real window under Xvfb beside a real quor-core: a deck
// imported from a JSON file reaches the backend and the list, and the player steps by
// keys, embedded in the preview and full screen; a deck another machine shares through an
// invitation shows up and presents here. Screenshots go to the artifacts.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quor-core/testing/quor_test_client.h"
#include "two_nodes.h"
#include "window_steps.h"
#include "window_test_support.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace tessra_window_test;

namespace {

// In milliseconds. Bounds the wait for the core's socket line and for the admin tool's exit; it is
// not handed to run_steps.
constexpr int kDeadlineMs = 30000;

// The deck has no name of its own: the import test expects "Deck", from the file Deck.json, and
// the sharing test adds a name itself. Its three slides are steps 0, 1 and 2, and the "3 slides"
// texts and the key table rest on that count.
const char* const kDeck = R"({
  "slides": [
    {"id": "intro", "position": {"x": 0, "y": 0}, "element": {"type": "title-screen", "lines": ["# Deck", "## three steps"]}},
    {"id": "middle", "position": {"x": 1200, "y": 0}, "element": {"type": "card", "tone": "technical", "heading": "Cards **glow**", "body": ["with `code`"]}},
    {"id": "end", "position": {"x": 2400, "y": 300, "rotateZ": 10}, "element": {"type": "statement", "heading": "The end", "body": "thanks"}}
  ],
  "tags": ["demo"]
})";

// Page helpers: the step shown by the embedded or the full-screen player, and a key
// pressed on whatever has the focus (the player takes it when it appears).
const char* const kHelpers = R"JS(
window.__player = (mode) => document.querySelector(`[data-testid="presentation-player-${mode}"]`);
window.__step = (mode) => { const p = window.__player(mode); return p ? p.dataset.step : undefined; };
window.__press = (key) => document.activeElement.dispatchEvent(
  new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true }));
true;
)JS";

// True once 1.5 s of the page's clock have passed since it was first asked (a step change
// transitions for at most 800 ms between near steps).
std::string settled(const std::string& tag) {
  // The first evaluation stores the page's clock and gives false, as no time has passed; later
  // ones keep the stored value. First asked at 4000 ms, it turns true after 5500. The tag becomes
  // part of a variable name, so it must fit in an identifier, and it must be new on the page: a
  // used one would find the old time and pass at once.
  const std::string v = "window.__settle_" + tag;
  return "(" + v + " = " + v + " || performance.now()) && performance.now() - " + v + " > 1500";
}

// Keys on the full-screen player, each with the step it must reach.
const std::pair<const char*, const char*> kFullScreenKeys[] = {
    {"ArrowRight", "1"}, {" ", "2"}, {"ArrowRight", "0"}, {"ArrowLeft", "2"}, {"PageUp", "1"}, {"9", "2"}, {"0", "0"},
    {"ArrowDown", "1"},
};

// The deck goes in through the page's own file input, then the same three slides are stepped
// through in both players. Key presses go to whatever has the focus, so the embedded player is
// focused by hand first, while for the full-screen one a step waits until it has taken the focus
// itself.
TEST(TessraPresentations, ImportedDeckPlaysByKeysEmbeddedAndFullScreen) {
  TempHome home("tessra-present");
  Core core = start_core(home);
  ASSERT_TRUE(core.proc->wait_output("App transport: unix:", kDeadlineMs)) << core.proc->output();
  setenv("QUOR_SOCKET", core.sock.c_str(), 1);
  StderrCapture err(home.dir / "stderr.log");
  quor_test::CoreProcess admin(TESSRA_ADMIN_BIN, home.dir.string(),
                               {"--socket", core.sock, "--name", "Ada", "--wait", "30"});

  const fs::path deck_file = home.dir / "Deck.json";
  // The stream is a temporary, closed at the end of this statement, so the read on the next line
  // sees the complete file.
  std::ofstream(deck_file) << kDeck;
  const std::string file_text = read_all(deck_file);
  // dump() turns the file's text, with its quotes and line breaks, into a valid JavaScript string
  // literal. A file input accepts only a FileList, which the DataTransfer supplies, and setting
  // files from a script fires no event, so the change event is sent by hand.
  const std::string import_js =
      "(() => { const f = new File([" + json(file_text).dump() + "], " + json(deck_file.filename().string()).dump() +
      ", { type: 'application/json' });"
      " const dt = new DataTransfer(); dt.items.add(f);"
      " const input = __id('presentation-import-input');"
      " input.files = dt.files; input.dispatchEvent(new Event('change', { bubbles: true })); })()";

  StepRun run;
  // shoot keeps a pointer to run, which is why run is declared before the steps and must stay in
  // place until they have all been taken.
  std::vector<Step> steps = {
      {"the application frame", "__id('nav-presentations')",
       act(std::string(kHelpers) + "__click('[data-testid=nav-presentations]')")},
      {"the presentations screen", "__id('presentations-empty')", act(import_js)},
      {"the import toast",
       "Array.from(document.querySelectorAll('[data-testid=toast-success]'))"
       ".some((t) => t.textContent.includes('Imported \"Deck\" with 3 slides'))",
       nullptr},
      {"the deck in the list", "__q('[data-testid^=presentation-item-]').textContent.includes('3 slides')",
       act("__click('[data-testid^=presentation-item-]')")},
      {"the embedded preview on its first step", "window.__step('embedded') === '0'",
       act("window.__player('embedded').focus(); window.__press('ArrowRight')")},
      {"the embedded player on step 2", "window.__step('embedded') === '1' && document.querySelectorAll('.slide-list li').length === 3",
       nullptr},
      {"the embedded transition to settle", settled("embedded"), shoot("tessra_presentations.png", &run)},
      {"the members button", "__id('presentation-members-button').textContent.includes('1 member') && !__id('presentation-members-button').textContent.includes('1 members')",
       act("__click('[data-testid=presentation-members-button]')")},
      // The creator is the deck's admin, so the type's rules offer the invitation.
      {"the members panel with the invite button",
       "__id('members-panel').textContent.includes('1 member')"
       " && __id('members-panel-invite')"
       " && __id('members-panel').textContent.includes('you')",
       act("__click('.modal-close')")},
      {"the present button", "!__id('presentation-play-button').disabled",
       act("__click('[data-testid=presentation-play-button]')")},
      {"the full-screen player with the focus",
       "window.__step('fullscreen') === '0' && document.activeElement === window.__player('fullscreen')", nullptr},
  };
  // Each expected step depends on the one before, so the order of the table matters. From step 0:
  // right to 1, space to 2, right wraps to 0, left wraps back to 2, PageUp to 1, "9" stops at the
  // last step, 2, "0" goes to 0 and down to 1.
  for (const auto& [key, want] : kFullScreenKeys) {
    // Pressing and checking are two steps: the press happens at once, then the run waits for the
    // wanted step, so no key is sent before the previous one has taken effect. dump() quotes the
    // key, which keeps the space a proper string.
    steps.push_back({std::string("key ") + key, "true", act("window.__press(" + json(key).dump() + ")")});
    steps.push_back({std::string("step ") + want + " after " + key,
                     std::string("window.__step('fullscreen') === '") + want + "'", nullptr});
  }
  // The last key left the player on step 1, so the picture shows the middle slide, at rest.
  steps.push_back({"the transition to settle", settled("fullscreen"), shoot("tessra_presentation_player.png", &run)});
  steps.push_back({"escape", "true", act("window.__press('Escape')")});
  // Leaving the player must remove it and bring back the detail view with the same deck still
  // selected.
  steps.push_back({"back on the screen with the selection",
                   "!window.__player('fullscreen') && __q('[data-testid=presentation-detail] h2')"
                   ".textContent === 'Deck'",
                   nullptr});
  run_steps(run, std::move(steps));

  const std::string log = err.text();
  ASSERT_EQ(run.failure, "") << log << admin.output();
  EXPECT_EQ(run.status, 0);
  // The admin tool has to finish by itself with status 0, which is separate from the window's own
  // result above.
  EXPECT_EQ(admin.wait_exit(kDeadlineMs), 0) << admin.output();
  EXPECT_GT(fs::file_size(artifact("tessra_presentations.png")), 0u);
  EXPECT_GT(fs::file_size(artifact("tessra_presentation_player.png")), 0u);
}

// Accepts, from the page, the first presentation invite that reaches this machine.
const char* const kAcceptInvite = R"JS(
window.__accept = setInterval(async () => {
  if (window.__accepting) return;
  window.__accepting = true;
  try {
    const [e0, ids] = await window.rpc.request('identity.list', []);
    const [e1, rows] = await window.rpc.request('invite.list', []);
    const invite = !e0 && !e1 && Array.isArray(rows) ? rows.find((r) => r.contextType === 'presentation') : null;
    if (invite) {
      const [e2, r2] = await window.rpc.request('invite.accept', [ids[0].uid, invite.hash]);
      window.__accepted = e2 ? { error: e2 } : r2;
      clearInterval(window.__accept);
    }
  } finally {
    window.__accepting = false;
  }
}, 300);
true;
)JS";

// Two machines: A (a backend without a window) makes a deck as the screen does and invites
// B; B is this window, which accepts. The deck then comes over and presents on B.
TEST(TessraPresentations, DeckSharedByAnotherMachinePresentsHere) {
  using namespace tessra::testing;
  // Alice gets a backend the test can write through, bob only a granted core, because the window
  // is his backend.
  Node a, b;
  ASSERT_NO_FATAL_FAILURE(start_node(a, "alice"));
  ASSERT_NO_FATAL_FAILURE(start_granted_core(b, "bob"));
  ASSERT_NO_FATAL_FAILURE(make_contacts(a, b));

  const std::string name = "Shared deck";
  json deck = json::parse(kDeck);
  deck["name"] = name;
  // Alice is the only member, and the deck's share names only "self". Bob appears nowhere in the
  // deck; he is named only in the invite below.
  deck["members"] = json::array({{{"userId", buf(a.uid)}, {"role", "admin"}}});
  deck["share"] = {{"self", true}};
  // Slides are the one place where the member role appears, and only under "add": removing slides,
  // changing members and deleting the deck do not list it.
  deck["write"] = {
      {"*", json::array({"uid", {{"role", "admin"}}})},
      {"uid", "uid"},
      {"$delete", json::array({"uid", {{"role", "admin"}}})},
      {"members", {{"allow", {{"role", "admin"}}}, {"add", {{"role", "admin"}}}, {"remove", {{"role", "admin"}}}}},
      {"slides",
       {{"allow", json::array({"uid", {{"role", "admin"}}})},
        {"add", json::array({"uid", {{"role", "admin"}}, {{"role", "member"}}})},
        {"remove", json::array({"uid", {{"role", "admin"}}})}}},
  };
  const quor_test::Bytes hash = added_hash(a, "presentation", deck);
  // Checked before the hash is used, since both the invite's context and the list item's selector
  // are built from it.
  ASSERT_EQ(hash.size(), 32u);
  // The contextType is what the page script searches for among the invites. The write rules give
  // status and profileHash to the invitee, so bob can answer a document that alice wrote, and the
  // share lists both users by their hex uid.
  const json invite = {
      {"context", buf(hash)},
      {"contextType", "presentation"},
      {"contextName", name},
      {"invitee", buf(b.uid)},
      {"status", "pending"},
      {"write", {{"*", "uid"}, {"status", "invitee"}, {"profileHash", "invitee"}, {"$delete", json::array({"uid", "invitee"})}}},
      {"share", {{"users", {{a.uid_hex(), {{"license", "SRL"}}}, {b.uid_hex(), {{"license", "SRL"}}}}}}},
  };
  ASSERT_EQ(added_hash(a, "invite", invite).size(), 32u);

  TempHome home("tessra-present");
  setenv("QUOR_SOCKET", b.sock.c_str(), 1);
  StderrCapture err(home.dir / "stderr.log");
  // List items carry the first 8 hex digits of the hash, that is its first 4 bytes, in their test
  // id. This ties the steps to alice's very deck and not to whichever comes first.
  const std::string item = "__q('[data-testid=presentation-item-" + ds::to_hex(hash).substr(0, 8) + "]')";
  StepRun run;
  // The invite may reach bob before or after the page loads, so the script installed in the first
  // step asks every 300 ms. Its __accepting flag keeps a slow round from overlapping the next and
  // accepting twice, and the timer is cleared once an invite has been dealt with.
  std::vector<Step> steps = {
      {"the application frame", "__id('nav-presentations')",
       act(std::string(kHelpers) + kAcceptInvite + "__click('[data-testid=nav-presentations]')")},
      {"the invitation accepted", "window.__accepted", nullptr},
      {"the shared deck in the list", item + ".textContent.includes('3 slides')", act(item + ".click()")},
      {"its preview", "window.__step('embedded') === '0'",
       act("__click('[data-testid=presentation-play-button]')")},
      {"the full-screen player", "window.__step('fullscreen') === '0'", act("window.__press('ArrowRight')")},
      {"the second step", "window.__step('fullscreen') === '1'", act("window.__press('ArrowRight')")},
      {"the third step", "window.__step('fullscreen') === '2'", nullptr},
      {"the transition to settle", settled("shared"), shoot("tessra_presentation_shared.png", &run)},
  };
  run_steps(run, std::move(steps));
  // Both cores' output is printed because the deck crosses from one to the other, and a step that
  // never came true may have its cause on either side.
  ASSERT_EQ(run.failure, "") << err.text() << "\n----\n" << a.core->output() << "\n----\n" << b.core->output();
  EXPECT_EQ(run.status, 0);
  EXPECT_GT(fs::file_size(artifact("tessra_presentation_shared.png")), 0u);
}

}  // namespace
