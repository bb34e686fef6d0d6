// The Browse list while its discussions are still on the way: the program's page under
// Xvfb beside a real core with a granted identity, its "discussion.list" request held in
// the page until the test lets it go. The list says it is loading, never "Nothing here
// yet", until the answer (no discussions) arrives; then it says nothing is there.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "two_nodes.h"
#include "window_steps.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace tessra_window_test;

namespace {

// Before the page's scripts: requests whose body names "discussion.list" wait in
// window.__held until __releaseLists(); the empty state seen while one waits is noted.
const char* const kHoldLists = R"JS(
(() => {
  const send = window.fetch.bind(window);
  window.__held = [];
  window.__released = false;
  window.__emptyWhileHeld = false;
  window.fetch = (url, init) => {
    const body = init && init.body;
    if (!window.__released && String(url).includes('/__ipc/rpc_send') && body instanceof Uint8Array &&
        new TextDecoder().decode(body).includes('discussion.list')) {
      return new Promise((resolve, reject) => window.__held.push(() => send(url, init).then(resolve, reject)));
    }
    return send(url, init);
  };
  window.__releaseLists = () => {
    window.__released = true;
    window.__held.splice(0).forEach((go) => go());
  };
  new MutationObserver(() => {
    if (!window.__released && document.querySelector('[data-testid=timeline-empty]')) window.__emptyWhileHeld = true;
  }).observe(document, { childList: true, subtree: true });
})();
)JS";

TEST(TessraBrowse, ListSaysLoadingUntilItsDiscussionsAnswerThenEmpty) {
  tessra::testing::Node node;
  ASSERT_NO_FATAL_FAILURE(tessra::testing::start_granted_core(node, "ada"));
  TempHome home("tessra-browse-loading");
  setenv("QUOR_SOCKET", node.sock.c_str(), 1);
  StderrCapture err(home.dir / "stderr.log");

  std::string while_held, after;
  StepRun run;
  run_steps(run,
            {
                {"the list loading with its request held", "__id('timeline-loading') && window.__held.length > 0",
                 [&](WebKitWebView* view, std::function<void()> next) {
                   read_into("JSON.stringify({loading: __id('timeline-loading').textContent, empty: Boolean(__id('timeline-empty'))})",
                             &while_held)(view, [&, view, next] { shoot("tessra_timeline_loading.png", &run)(view, next); });
                 }},
                {"release the list", "true", act("window.__releaseLists(); 0")},
                {"the empty list", "__id('timeline-empty') && !__id('timeline-loading')",
                 [&](WebKitWebView* view, std::function<void()> next) {
                   read_into("JSON.stringify({emptyWhileHeld: window.__emptyWhileHeld, text: __id('timeline-empty').textContent})",
                             &after)(view, [&, view, next] { shoot("tessra_timeline_empty_after_loading.png", &run)(view, next); });
                 }},
            },
            kHoldLists);
  ASSERT_EQ(run.failure, "") << err.text();
  EXPECT_EQ(run.status, 0);

  const json held = json::parse(while_held, nullptr, false);
  EXPECT_EQ(held, json({{"loading", "Loading\u2026"}, {"empty", false}})) << while_held;
  const json done = json::parse(after, nullptr, false);
  ASSERT_TRUE(done.is_object()) << after;
  EXPECT_EQ(done["emptyWhileHeld"], false) << after;
  EXPECT_NE(done["text"].get<std::string>().find("Nothing here yet."), std::string::npos) << after;
  EXPECT_GT(fs::file_size(artifact("tessra_timeline_loading.png")), 0u);
  EXPECT_GT(fs::file_size(artifact("tessra_timeline_empty_after_loading.png")), 0u);
}

}  // namespace
