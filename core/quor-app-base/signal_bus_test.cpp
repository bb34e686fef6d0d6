/*
 * Checks the order in which a signal reaches listeners and subscribers, and that the render
 * notifier signals only when a batch changed something. The first test drives a real RpcServer
 * through a bridge and a window; the second puts a fake renderer behind the notifier.
 */
#include "quor-app-base/signal_bus.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quor-app-base/testing/test_support.h"

namespace appbase {
namespace {

using namespace appbase::testing;

struct Seen {
  std::vector<std::string> calls;
};

TEST(SignalBus, ListenersRunInOrderThenSubscribersGetTheTopic) {
  auto bus = SignalBus::create();
  Seen seen;
  bus->add_listener([&](const std::string& t, const std::vector<ds::Value>& p) { seen.calls.push_back("a:" + t); });
  // Only "first" is emitted again, which keeps the nested emission from recursing without end.
  bus->add_listener([&](const std::string& t, const std::vector<ds::Value>& p) {
    seen.calls.push_back("b:" + t + ":" + std::to_string(p.size()));
    // A listener may emit again: no bus lock is held.
    if (t == "first") bus->emit("nested");
  });

  auto server = std::make_shared<quor::RpcServer>();
  auto bridge = std::make_shared<RpcBridge>(server, server->add_session());
  Window window(bridge);

  // Before a target exists only the listeners hear it.
  bus->emit("first", {ds::int_value(1)});
  // The nested signal is delivered in full inside b's call, so its two entries follow b:first:1.
  EXPECT_EQ(seen.calls, (std::vector<std::string>{"a:first", "b:first:1", "a:nested", "b:nested:0"}));

  bus->set_target(server, "signals");
  const uint64_t sub = window.send("signals", ds::array_value());
  bus->emit("sync.trigger_pull", {ds::bytes_value(ds::Bytes{1, 2})});
  auto items = window.items(sub);
  // One item is the handler's "ok" and the other the broadcast. The signals emitted before the
  // target was set do not appear.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], ds::array_value({ds::text_value("ok")}));
  EXPECT_EQ(items[1], ds::array_value({ds::text_value("sync.trigger_pull"), ds::bytes_value(ds::Bytes{1, 2})}));
}

// Counts the batches it is given and fails on request, so a test can tell whether the notifier
// passed a batch on.
class FakeRenderer : public ds::Renderer {
 public:
  bool fail = false;
  int batches = 0;
  platform::Result<void, std::string> render(const std::vector<ds::RenderItem>& items) override {
    ++batches;
    if (fail) return platform::fail(std::string("disk full"));
    return {};
  }
};

TEST(RenderNotifier, DocumentChangedOnlyAfterSuccessfulNonEmptyBatches) {
  struct Case {
    const char* name;
    size_t items;
    bool fail;
    int expected_signals;
  };
  const Case cases[] = {
      {"one item", 1, false, 1},
      {"empty batch", 0, false, 0},
      {"failing batch", 1, true, 0},
  };
  for (const auto& c : cases) {
    auto bus = SignalBus::create();
    int changed = 0;
    bus->add_listener([&](const std::string& t, const std::vector<ds::Value>& p) {
      // The empty payload is part of what is checked: a signal carrying the notifier's text would
      // not be counted.
      if (t == "document.changed" && p.empty()) ++changed;
    });
    auto inner = std::make_shared<FakeRenderer>();
    inner->fail = c.fail;
    auto notifier = make_render_notifier(inner, bus);
    // Only the number of items matters here, so they are copies of one removal.
    std::vector<ds::RenderItem> items(c.items, ds::RenderItem::remove("t", ds::Hash32{}));
    auto r = notifier->render(items);
    EXPECT_EQ(r.ok(), !c.fail) << c.name;
    if (!r.ok()) {
      EXPECT_EQ(r.error(), "disk full") << c.name;
    }
    // The inner renderer gets the batch in all three cases, even the empty one; only the signal is
    // held back.
    EXPECT_EQ(inner->batches, 1) << c.name;
    EXPECT_EQ(changed, c.expected_signals) << c.name;
  }
}

}  // namespace
}  // namespace appbase
