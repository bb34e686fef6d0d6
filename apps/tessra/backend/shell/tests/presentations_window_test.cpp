// The presentations screen in the real window under Xvfb beside a real quor-core: a deck
// imported from a JSON file reaches the backend and the list, and the player steps by
// keys, embedded in the preview and full screen. Screenshots go to the artifacts.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quor-core/testing/quor_test_client.h"
#include "window_steps.h"
#include "window_test_support.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace tessra_window_test;

namespace {

constexpr int kDeadlineMs = 30000;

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
  const std::string v = "window.__settle_" + tag;
  return "(" + v + " = " + v + " || performance.now()) && performance.now() - " + v + " > 1500";
}

// Keys on the full-screen player, each with the step it must reach.
const std::pair<const char*, const char*> kFullScreenKeys[] = {
    {"ArrowRight", "1"}, {" ", "2"}, {"ArrowRight", "0"}, {"ArrowLeft", "2"}, {"PageUp", "1"}, {"9", "2"}, {"0", "0"},
    {"ArrowDown", "1"},
};

TEST(TessraPresentations, ImportedDeckPlaysByKeysEmbeddedAndFullScreen) {
  TempHome home("tessra-present");
  Core core = start_core(home);
  ASSERT_TRUE(core.proc->wait_output("App transport: unix:", kDeadlineMs)) << core.proc->output();
  setenv("QUOR_SOCKET", core.sock.c_str(), 1);
  StderrCapture err(home.dir / "stderr.log");
  quor_test::CoreProcess admin(TESSRA_ADMIN_BIN, home.dir.string(),
                               {"--socket", core.sock, "--name", "Ada", "--wait", "30"});

  const fs::path deck_file = home.dir / "Deck.json";
  std::ofstream(deck_file) << kDeck;
  const std::string file_text = read_all(deck_file);
  const std::string import_js =
      "(() => { const f = new File([" + json(file_text).dump() + "], " + json(deck_file.filename().string()).dump() +
      ", { type: 'application/json' });"
      " const dt = new DataTransfer(); dt.items.add(f);"
      " const input = document.querySelector('[data-testid=presentation-import-input]');"
      " input.files = dt.files; input.dispatchEvent(new Event('change', { bubbles: true })); })()";

  StepRun run;
  std::vector<Step> steps = {
      {"the application frame", "document.querySelector('[data-testid=nav-presentations]')",
       act(std::string(kHelpers) + "document.querySelector('[data-testid=nav-presentations]').click()")},
      {"the presentations screen", "document.querySelector('[data-testid=presentations-empty]')", act(import_js)},
      {"the import toast",
       "Array.from(document.querySelectorAll('[data-testid=toast-success]'))"
       ".some((t) => t.textContent.includes('Imported \"Deck\" with 3 slides'))",
       nullptr},
      {"the deck in the list", "document.querySelector('[data-testid^=presentation-item-]').textContent.includes('3 slides')",
       act("document.querySelector('[data-testid^=presentation-item-]').click()")},
      {"the embedded preview on its first step", "window.__step('embedded') === '0'",
       act("window.__player('embedded').focus(); window.__press('ArrowRight')")},
      {"the embedded player on step 2", "window.__step('embedded') === '1' && document.querySelectorAll('.slide-list li').length === 3",
       nullptr},
      {"the embedded transition to settle", settled("embedded"), shoot("tessra_presentations.png", &run)},
      {"the present button", "!document.querySelector('[data-testid=presentation-play-button]').disabled",
       act("document.querySelector('[data-testid=presentation-play-button]').click()")},
      {"the full-screen player with the focus",
       "window.__step('fullscreen') === '0' && document.activeElement === window.__player('fullscreen')", nullptr},
  };
  for (const auto& [key, want] : kFullScreenKeys) {
    steps.push_back({std::string("key ") + key, "true", act("window.__press(" + json(key).dump() + ")")});
    steps.push_back({std::string("step ") + want + " after " + key,
                     std::string("window.__step('fullscreen') === '") + want + "'", nullptr});
  }
  steps.push_back({"the transition to settle", settled("fullscreen"), shoot("tessra_presentation_player.png", &run)});
  steps.push_back({"escape", "true", act("window.__press('Escape')")});
  steps.push_back({"back on the screen with the selection",
                   "!window.__player('fullscreen') && document.querySelector('[data-testid=presentation-detail] h2')"
                   ".textContent === 'Deck'",
                   nullptr});
  run_steps(run, std::move(steps));

  const std::string log = err.text();
  ASSERT_EQ(run.failure, "") << log << admin.output();
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(admin.wait_exit(kDeadlineMs), 0) << admin.output();
  EXPECT_GT(fs::file_size(artifact("tessra_presentations.png")), 0u);
  EXPECT_GT(fs::file_size(artifact("tessra_presentation_player.png")), 0u);
}

}  // namespace
