// Two real quor-core processes in network namespaces of their own that cannot
// reach each other, joined only through the test relay (tests/test_relay/):
// the relay client's control connection, relayed links with their online
// notices and peer.send frames, and the relay operations.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quor-core/testing/quor_test_client.h"
#include "quor-core/tests/test_relay/relay_lab.h"
#include "quor-core/tests/test_relay/relayed_cores.h"

using namespace quor_test;

namespace {


Bytes payload_of(int i) {
  size_t len = i == 0 ? 1 : i == 1 ? 16384 : i == 2 ? 1 << 20 : 1 + (static_cast<size_t>(i) * 7919u) % 70000u;
  Bytes p(len);
  uint32_t x = static_cast<uint32_t>(i) * 2654435761u;
  for (auto& b : p) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  return p;
}

}  // namespace

TEST_F(RelayedCores, CoresThatCannotMeetConnectThroughTheRelayAndExchangeFramesExactly) {
  if (!lab_ready()) GTEST_SKIP() << why_;
  start_both();
  // A cannot reach B's own peer port, which B's core listens on: only the relay joins them.
  const std::string dial = "timeout 5 bash -c 'echo > /dev/tcp/" + lab_->address(RelayLab::B) + "/37009'";
  EXPECT_NE(lab_->run(RelayLab::A, dial), 0);
  EXPECT_EQ(lab_->run(RelayLab::R, dial), 0);  // the same dial works from the relay's host
  for (auto& n : n_) ASSERT_TRUE(wait_relay_transport(n)) << n.core->output();
  befriend_directly();
  ASSERT_TRUE(n_[0].app->call("connection.check").has_value());
  for (int i = 0; i < 2; i++) {
    auto m = wait_notice(n_[i], true, 30000);
    ASSERT_TRUE(m) << n_[i].core->output() << lab_->relay()->output();
    EXPECT_EQ(m->bytes("peer.ruid"), n_[1 - i].uid);
    EXPECT_EQ(m->bytes("peer.rhid"), n_[1 - i].hid);
    EXPECT_EQ(m->bytes("peer.rsid"), n_[1 - i].wsid);
  }
  std::optional<CborIn> l;
  ASSERT_TRUE(wait_until([&] {
    l = n_[0].app->call("connection.list");
    return l && l->count("data") == 1u;
  }, 10000));
  EXPECT_EQ(l->boolean("data.0.relay"), true);
  EXPECT_EQ(l->text("data.0.remoteAddress"), "10.91.0.1:40000");

  // Frames of every size, up to 1 MiB, each way, arrive byte for byte and in order.
  for (int self = 0; self < 2; self++) {
    Node& me = n_[self];
    Node& other = n_[1 - self];
    constexpr int kFrames = 40;
    std::thread sender([&] {
      for (int i = 0; i < kFrames; i++) {
        for (;;) {
          auto r = me.app->call("peer.send", array_of({peer_map(me, other), b_(payload_of(i))}), 30000);
          if (r && r->integer("data.code") == 507) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
          }
          ASSERT_TRUE(r && r->has("ack")) << "frame " << i;
          break;
        }
      }
    });
    int good = 0;
    for (int i = 0; i < kFrames; i++) {
      std::optional<CborIn> m;
      do m = other.app->next_message(30000);
      while (m && m->text("type") != "frame");
      ASSERT_TRUE(m) << "frame " << i << " never came";
      ASSERT_EQ(m->bytes("data"), payload_of(i)) << "frame " << i;
      EXPECT_EQ(m->bytes("peer.rsid"), me.wsid);
      good++;
    }
    sender.join();
    EXPECT_EQ(good, kFrames);
  }
}

TEST_F(RelayedCores, RelayOperationsListAddAndRemoveRecordsAndKeepThemInQuorConf) {
  if (!lab_ready()) GTEST_SKIP() << why_;
  start(n_[0]);
  Node& n = n_[0];
  auto e = n.app->call("relay.add", array_of({CborOut().uint(7).data()}));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->integer("data.code"), 306);
  EXPECT_EQ(e->text("data.msg"), "Could not add relay. Expecting string parameter host: 10.0.0.1:40000.");
  e = n.app->call("relay.remove");
  EXPECT_EQ(e->text("data.msg"), "Could not remove relay. Missing parameter 0.");

  auto second = n.app->call("identity.create", array_of({t_("second")}));
  ASSERT_TRUE(second && second->bytes("data.uid"));
  auto r = n.app->call("relay.add", array_of({t_(lab_->relay_address())}));
  ASSERT_TRUE(r && r->boolean("data").value_or(false));
  // The same address again changes nothing.
  ASSERT_TRUE(n.app->call("relay.add", array_of({t_(lab_->relay_address())})));
  std::optional<CborIn> l;
  ASSERT_TRUE(wait_until([&] {
    l = n.app->call("relay.list");
    return l && l->count("data") == 2u && l->boolean("data.0.connected") == true &&
           l->boolean("data.1.connected") == true;
  }, 30000)) << n.core->output();
  EXPECT_EQ(l->text("data.0.host"), lab_->relay_address());
  EXPECT_EQ(l->text("data.0.state"), "connected");
  EXPECT_EQ(l->bytes("data.0.uid"), n.uid);
  EXPECT_EQ(l->bytes("data.1.uid"), *second->bytes("data.uid"));
  auto conf = read_file(n.dir + "/quor.conf");
  ASSERT_TRUE(conf);
  CborIn c(*conf);
  EXPECT_EQ(c.count("relay"), 2u);
  EXPECT_EQ(c.text("relay.1"), lab_->relay_address());

  // A new identity gets a record for the relay in use.
  auto third = n.app->call("identity.create", array_of({t_("third")}));
  ASSERT_TRUE(third);
  l = n.app->call("relay.list");
  ASSERT_EQ(l->count("data"), 3u);
  EXPECT_EQ(l->bytes("data.2.uid"), *third->bytes("data.uid"));

  r = n.app->call("relay.remove", array_of({t_("relay://" + lab_->relay_address())}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->boolean("data"), true);
  EXPECT_EQ(n.app->call("relay.list")->count("data"), 0u);
  EXPECT_EQ(n.app->call("relay.remove", array_of({t_(lab_->relay_address())}))->boolean("data"), false);
  conf = read_file(n.dir + "/quor.conf");
  EXPECT_FALSE(CborIn(*conf).has("relay"));
}

TEST_F(RelayedCores, DefaultRelayComesOnlyFromQuorConf) {
  if (!lab_ready()) GTEST_SKIP() << why_;
  // Without a setting the core dials no relay at all.
  start(n_[0]);
  EXPECT_EQ(n_[0].app->call("relay.list")->count("data"), 0u);
  n_[0].app.reset();
  n_[0].core.reset();
  // quor.conf's "default_relay" is used when no relay is configured.
  set_default_relay(n_[0]);
  restart(n_[0]);
  ASSERT_TRUE(wait_relay_transport(n_[0])) << n_[0].core->output();
  auto l = n_[0].app->call("relay.list");
  EXPECT_EQ(l->text("data.0.host"), lab_->relay_address());
}
