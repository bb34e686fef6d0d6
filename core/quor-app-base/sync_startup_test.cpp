// Sync start-up: the trigger listener, the runner's start, the notices of
// local writes to followers, and cursors kept in sync_progress.db across a
// restart.
#include <gtest/gtest.h>

#include "document-store/testing/temp_dir.h"
#include "quor-app-base/sync_startup.h"
#include "quor-sdk/sync/sync_test_net.h"

namespace appbase {
namespace {

using quor::testing::SyncNet;
using quor::testing::SyncNode;
using quor::testing::wait_until;

ds::Document shared_note(const std::string& title, const SyncNode& with) {
  ds::Document d = ds::testing_fixture::jdoc(R"({"_type":"note"})");
  d.set("title", ds::text_value(title));
  d.set("time", ds::int_value(100));
  d.set("share", ds::map_value({{ds::text_value("users"),
                                 ds::map_value({{ds::text_value(ds::to_hex(with.id.uid)), ds::bool_value(true)}})}}));
  return d;
}

TEST(SyncStartup, TriggerListenerPullsOnlyForItsTopicAndAnIdentityWithPeers) {
  SyncNet net;
  SyncNode& a = net.add_node("a", 1);
  SyncNode& b = net.add_node("b", 2);
  net.link(a, b);
  ASSERT_TRUE(wait_until([&] { return b.changed_calls.load() == 1; }));
  auto bus = SignalBus::create();
  bus->add_listener(sync_trigger_listener(b.state));
  struct Case {
    const char* name;
    std::string topic;
    std::vector<ds::Value> payload;
    bool pulls;
  };
  const std::vector<Case> cases = {
      {"empty payload", "sync.trigger_pull", {}, false},
      {"text first", "sync.trigger_pull", {ds::text_value("x")}, false},
      {"identity without peers", "sync.trigger_pull", {ds::bytes_value(ds::Bytes(32, 0x77))}, false},
      {"other topic", "peer.notify", {ds::bytes_value(b.id.uid)}, false},
      {"the peer's identity", "sync.trigger_pull", {ds::bytes_value(b.id.uid)}, true},
  };
  for (const auto& c : cases) {
    const int before = b.changed_calls.load();
    bus->emit(c.topic, c.payload);
    if (c.pulls) {
      EXPECT_TRUE(wait_until([&] { return b.changed_calls.load() == before + 1; })) << c.name;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_EQ(b.changed_calls.load(), before) << c.name;
    }
  }
}

TEST(SyncStartup, LocalWritesReachTheFollowingPeerAndOtherTopicsDoNot) {
  SyncNet net;
  SyncNode& a = net.add_node("a", 1);
  SyncNode& b = net.add_node("b", 2);
  net.link(a, b);
  ASSERT_TRUE(wait_until([&] { return b.state->pulls_started() >= 1 && b.state->pulls_running() == 0; }));
  auto bus = SignalBus::create();
  auto throttle = notify_followers_of_writes(*bus, a.server);

  // Topics that are not a local write send no notice.
  for (const char* topic : {"document.changed", "peer.notify2", "peer.notif", "download.complete"})
    bus->emit(topic);
  EXPECT_TRUE(throttle->idle());

  // b follows a's "signals" from a thread of its own, which may open its
  // stream after the first pull: the write is repeated until a notice lands
  // (the throttle lets one through every window).
  const uint64_t before = b.state->pulls_started();
  EXPECT_TRUE(wait_until([&] {
    bus->emit("peer.notify");
    return b.state->pulls_started() > before;
  }));
}

TEST(SyncStartup, WithoutAnAppClientNothingStarts) {
  Services services;
  auto bus = SignalBus::create();
  EXPECT_FALSE(start_sync(services, bus, "tessra", quor::SyncOptions{}).has_value());
}

TEST(SyncStartup, CursorsSurviveARestart) {
  const ds::testing_fixture::TempDir tmp("sync_progress_");
  ASSERT_FALSE(tmp.path().empty());
  const std::string dir = tmp.path().string();
  auto progress = open_sync_progress(dir);
  ASSERT_TRUE(progress.ok()) << progress.error();
  ds::Hash32 root{};
  ds::Bytes uid;
  std::string key;
  {
    SyncNet net;
    SyncNode& a = net.add_node("a", 1);
    SyncNode& b = net.add_node("b", 2, {}, progress_cursors(progress.value()));
    root = a.add(shared_note("kept", b), *net.keys, 30);
    b.follow(root);
    net.link(a, b);
    ASSERT_TRUE(wait_until([&] { return b.changed_calls.load() >= 1; }));
    uid = b.id.uid;
    key = SyncNet::key_on(b, a);
  }
  // A new process reads the table afresh.
  auto reopened = open_sync_progress(dir);
  ASSERT_TRUE(reopened.ok());
  EXPECT_EQ(reopened.value()->get(uid, root, key), 30u);
}

}  // namespace
}  // namespace appbase
