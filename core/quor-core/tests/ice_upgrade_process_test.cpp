// Two quor-core processes in namespaces of their own, linked through the test
// relay (tests/test_relay/), that can also reach each other directly: the
// relayed link moves onto ICE and uTP, with core A serving STUN (-S) to both.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quor-core/testing/quor_test_client.h"
#include "quor-core/tests/test_relay/relay_lab.h"
#include "quor-core/tests/test_relay/relayed_cores.h"

using namespace quor_test;

namespace {

class IceUpgrade : public RelayedCores {
 protected:
  // The lab's router forwards between A and B, so a direct path exists;
  // the cores still meet through the relay, the only transport they publish.
  bool open_direct_path() {
    return lab_->run(RelayLab::R, "sysctl -qw net.ipv4.ip_forward=1") == 0 &&
           lab_->run(RelayLab::A, "ip route add 10.91.2.0/24 via 10.91.1.1") == 0 &&
           lab_->run(RelayLab::B, "ip route add 10.91.1.0/24 via 10.91.2.1") == 0;
  }

  void start_with(Node& n, std::vector<std::string> extra) {
    std::vector<std::string> args{"-l", "-b", "-p", "37009", "-t", "unix:" + n.sock(), "-T",
                                  lab_->address(RelayLab::A) + ":3478"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<std::string> full = lab_->exec_args(n.host, QUOR_CORE_BIN, args);
    if (!env_.empty()) full.insert(full.begin() + 3, {"env", env_});
    n.core = std::make_unique<CoreProcess>(RelayLab::exec_binary(), n.dir, full);
    ASSERT_TRUE(n.core->wait_output("App transport: unix:")) << n.core->output();
    n.app = AppClient::connect_unix(n.sock());
    ASSERT_TRUE(n.app);
    ASSERT_TRUE(n.app->register_app(n.wsid, "x app", {"x"}, true));
    auto h = n.app->call("host.get");
    ASSERT_TRUE(h && h->bytes("data.hid"));
    n.hid = *h->bytes("data.hid");
    auto c = n.app->call("identity.create", array_of({t_(n.name)}));
    ASSERT_TRUE(c && c->bytes("data.uid"));
    n.uid = *c->bytes("data.uid");
  }

  // Both cores up, relayed, friends, and linked through the relay.
  void link_through_relay() {
    ASSERT_TRUE(open_direct_path());
    start_with(n_[0], {"-S", "3478"});
    start_with(n_[1], {});
    ASSERT_TRUE(n_[0].core->wait_output("STUN server listening on port 3478")) << n_[0].core->output();
    relay_on(n_[0]);
    relay_on(n_[1]);
    for (auto& n : n_) ASSERT_TRUE(wait_relay_transport(n)) << n.core->output();
    befriend_directly();
    ASSERT_TRUE(n_[0].app->call("connection.check").has_value());
    for (int i = 0; i < 2; i++) ASSERT_TRUE(wait_notice(n_[i], true, 30000)) << n_[i].core->output();
  }

  std::string transport_of(Node& n) {
    auto l = n.app->call("connection.list");
    if (!l || l->count("data") != 1u) return "";
    return l->text("data.0.transport").value_or("");
  }

  std::string env_;
};

Bytes counter(uint32_t i) {
  return {static_cast<uint8_t>(i >> 24), static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8),
          static_cast<uint8_t>(i)};
}

}  // namespace

// A peer.send counter runs from A to B while the link moves from the relay to
// uTP: B sees every number once, in order, and both ends list "utp".
TEST_F(IceUpgrade, RelayedLinkMovesOntoUtpWithoutLossOrReordering) {
  if (!lab_ready()) GTEST_SKIP() << why_;
  link_through_relay();
  if (HasFatalFailure()) return;

  std::atomic<bool> stop{false};
  std::atomic<uint32_t> sent{0};
  std::string send_failure;
  std::thread sender([&] {
    for (uint32_t i = 0; !stop; i++) {
      for (;;) {
        auto r = n_[0].app->call("peer.send", array_of({peer_map(n_[0], n_[1]), b_(counter(i))}), 30000);
        if (r && r->integer("data.code") == 507) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          continue;
        }
        if (!r || !r->has("ack")) {
          send_failure = !r ? "no reply to frame " + std::to_string(i)
                            : "frame " + std::to_string(i) + ": " + r->text("data.msg").value_or("?") + " code " +
                                  std::to_string(r->integer("data.code").value_or(0));
          return;
        }
        break;
      }
      sent = i + 1;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });

  uint32_t expect = 0;
  bool in_order = true;
  auto receive_for = [&](int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      auto m = n_[1].app->next_message(100);
      if (!m || m->text("type") != "frame") continue;
      auto d = m->bytes("data");
      if (!d || d->size() != 4) continue;
      uint32_t v = static_cast<uint32_t>((*d)[0]) << 24 | static_cast<uint32_t>((*d)[1]) << 16 |
                   static_cast<uint32_t>((*d)[2]) << 8 | (*d)[3];
      if (v != expect) in_order = false;
      expect = v + 1;
    }
  };

  // The swap within about 10 s (generous for a loaded machine). Only B is
  // asked while the sender runs: A's application client belongs to the sender.
  bool swapped = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  while (!swapped && std::chrono::steady_clock::now() < deadline) {
    receive_for(200);
    swapped = transport_of(n_[1]) == "utp";
  }
  receive_for(2000);
  stop = true;
  sender.join();
  // What was acked before the stop arrives too.
  auto drain_end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (expect < sent && std::chrono::steady_clock::now() < drain_end) receive_for(200);

  ASSERT_TRUE(swapped) << n_[0].core->output() << n_[1].core->output();
  EXPECT_TRUE(wait_until([&] { return transport_of(n_[0]) == "utp"; }, 10000));
  EXPECT_TRUE(in_order);
  EXPECT_GT(sent.load(), 0u);
  EXPECT_EQ(send_failure, "");
  EXPECT_EQ(expect, sent.load()) << "received up to " << expect << " of " << sent;
  auto l = n_[0].app->call("connection.list");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->boolean("data.0.relay"), false);
  auto ice = n_[0].app->call("ice.list");
  ASSERT_TRUE(ice && ice->count("data") == 1u);
  EXPECT_EQ(ice->text("data.0.state"), "READY");
  EXPECT_EQ(ice->text("data.0.upgradeState"), "complete");
  EXPECT_EQ(ice->boolean("data.0.outgoingSwapped"), true);
  EXPECT_EQ(ice->boolean("data.0.incomingSwapped"), true);
}

// Once the link runs over uTP, a reader that pauses holds A's sender back
// through the stream's window, and every frame arrives in order.
TEST_F(IceUpgrade, UtpLinkToAnAppThatPausesReadingHoldsTheSenderBackAndLosesNothing) {
  if (!lab_ready()) GTEST_SKIP() << why_;
  link_through_relay();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(wait_until([&] { return transport_of(n_[0]) == "utp" && transport_of(n_[1]) == "utp"; }, 40000))
      << n_[0].core->output() << n_[1].core->output();

  constexpr int kFrames = 3000;  // about 24 MiB: past B's mark for its app and both streams' windows
  auto payload = [](int i) {
    Bytes p(1 + (static_cast<size_t>(i) * 7919u) % 16384u);
    for (size_t k = 0; k < p.size(); k++) p[k] = static_cast<uint8_t>(i * 31 + k);
    return p;
  };
  Bytes peer = peer_map(n_[0], n_[1]);
  PausedRun run = run_against_paused_reader(*n_[1].app, kFrames, payload,
                                            [&](int i) { return peer_send_until_acked(*n_[0].app, peer, payload(i)); });
  EXPECT_TRUE(run.stalled) << "the sender ran on while B's app read nothing";
  EXPECT_EQ(run.received, kFrames);
  EXPECT_EQ(run.failures, 0) << n_[1].core->output().substr(0, 4000);
  EXPECT_EQ(n_[1].core->output().find("frame of"), std::string::npos) << "a frame was dropped";
  EXPECT_EQ(transport_of(n_[1]), "utp");
}

// A preamble whose token matches no relayed link fails the upgrade: the link
// stays on the relay and carries frames, and the upgrade is tried once more only.
TEST_F(IceUpgrade, WrongTokenKeepsTheRelayAndRetriesOnce) {
  if (!lab_ready()) GTEST_SKIP() << why_;
  env_ = "QUOR_TEST_ICE_WRONG_TOKEN=1";
  link_through_relay();
  if (HasFatalFailure()) return;

  int most_retries = -1;
  auto watch = [&](int seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      for (auto& n : n_) {
        auto ice = n.app->call("ice.list");
        for (size_t i = 0; ice && i < ice->count("data").value_or(0); i++) {
          int r = static_cast<int>(ice->integer("data." + std::to_string(i) + ".retryCount").value_or(-1));
          if (r > most_retries) most_retries = r;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  };
  // First attempt, its failure, the retry 5 s later and its failure, then
  // quiet. A failed attempt ends on both sides at once (its stream is reset),
  // so the retry may come and go between two looks: the refusals in the
  // logs count the attempts.
  watch(45);
  auto refusals = [&] {
    const std::string line = "preamble does not match a relayed link";
    size_t count = 0;
    for (auto& n : n_) {
      std::string out = n.core->output();
      for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) count++;
    }
    return count;
  };
  EXPECT_EQ(refusals(), 2u) << n_[0].core->output() << n_[1].core->output();
  EXPECT_LE(most_retries, 1);

  EXPECT_EQ(transport_of(n_[0]), "tcp");
  EXPECT_EQ(transport_of(n_[1]), "tcp");
  auto l = n_[0].app->call("connection.list");
  ASSERT_TRUE(l && l->count("data") == 1u);
  EXPECT_EQ(l->boolean("data.0.relay"), true);
  auto later = n_[0].app->call("ice.list");
  ASSERT_TRUE(later);
  EXPECT_EQ(later->count("data").value_or(0), 0u)
      << later->text("data.0.state").value_or("") << " retry " << later->integer("data.0.retryCount").value_or(-1)
      << " age " << later->integer("data.0.age").value_or(-1);

  // Still a working link.
  auto r = n_[0].app->call("peer.send", array_of({peer_map(n_[0], n_[1]), b_(counter(7))}), 30000);
  ASSERT_TRUE(r && r->has("ack"));
  std::optional<CborIn> m;
  do m = n_[1].app->next_message(20000);
  while (m && m->text("type") != "frame");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->bytes("data"), counter(7));
}

// A's side closes the direct link while the relay path is cut: B hears of it
// at once through the stream (reset, not left to time out), every send B's
// core acks after the close reaches A, and once the relay is back the pair
// links again at once, not refused for a stale direct link.
TEST_F(IceUpgrade, DirectLinkClosedByOneSideIsSeenAtOnceAndThePairLinksAgain) {
  if (!lab_ready()) GTEST_SKIP() << why_;
  link_through_relay();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(wait_until([&] { return transport_of(n_[0]) == "utp" && transport_of(n_[1]) == "utp"; }, 40000))
      << n_[0].core->output() << n_[1].core->output();

  std::set<uint32_t> at_a;
  bool a_online = false;
  auto drain_a = [&](int ms) {
    for (auto m = n_[0].app->next_message(ms); m; m = n_[0].app->next_message(1)) {
      auto d = m->bytes("data");
      if (m->text("type") == "frame" && d && d->size() == 4)
        at_a.insert(static_cast<uint32_t>((*d)[0]) << 24 | static_cast<uint32_t>((*d)[1]) << 16 |
                    static_cast<uint32_t>((*d)[2]) << 8 | (*d)[3]);
      if (m->text("type") == "peer" && m->text("peer.protocol") == "x" && m->boolean("peer.online") == true) a_online = true;
    }
  };

  // The relay path is cut for a while, so its sockets cannot tell of the
  // close: only the direct path can.
  const char* cut = "ip route add blackhole 10.91.0.1/32";
  ASSERT_EQ(lab_->run(RelayLab::A, cut), 0);
  ASSERT_EQ(lab_->run(RelayLab::B, cut), 0);
  auto l = n_[0].app->call("connection.list");
  ASSERT_TRUE(l && l->integer("data.0.cid"));
  ASSERT_TRUE(n_[0].app->call("connection.disconnect", array_of({CborOut().uint(*l->integer("data.0.cid")).data()})));

  // B sends until its core says the peer is gone. The bound is far below the
  // stream's 30 s dead time, which is what a close left unsaid would take.
  Bytes to_a = peer_map(n_[1], n_[0]);
  std::vector<uint32_t> acked;
  bool offline = false;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (uint32_t i = 0; !offline && std::chrono::steady_clock::now() < end; i++) {
    auto r = n_[1].app->call("peer.send", array_of({to_a, b_(counter(i))}), 10000);
    if (r && r->has("ack")) acked.push_back(i);
    for (auto m = n_[1].app->next_message(20); m; m = n_[1].app->next_message(1))
      if (m->text("type") == "peer" && m->text("peer.protocol") == "x" && m->boolean("peer.online") == false) offline = true;
  }
  ASSERT_TRUE(offline) << n_[1].core->output();
  ASSERT_EQ(lab_->run(RelayLab::A, "ip route del blackhole 10.91.0.1/32"), 0);
  ASSERT_EQ(lab_->run(RelayLab::B, "ip route del blackhole 10.91.0.1/32"), 0);

  // A dials again: the new relayed link is not refused for a stale one. A
  // dial can still fail while the relay's own connections get over the cut,
  // so A asks again every 2 s; a stale link would refuse every one of them
  // until its 30 s dead time.
  a_online = false;
  bool b_online = false;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       !b_online && std::chrono::steady_clock::now() < until;) {
    ASSERT_TRUE(n_[0].app->call("connection.check").has_value());
    b_online = wait_notice(n_[1], true, 2000).has_value();
  }
  ASSERT_TRUE(b_online) << n_[0].core->output() << n_[1].core->output();
  ASSERT_TRUE(wait_until([&] { drain_a(100); return a_online; }, 20000)) << n_[0].core->output();
  auto r = n_[1].app->call("peer.send", array_of({to_a, b_(counter(1u << 30))}), 30000);
  ASSERT_TRUE(r && r->has("ack"));
  ASSERT_TRUE(wait_until([&] { drain_a(100); return at_a.count(1u << 30) == 1; }, 20000))
      << n_[0].core->output() << n_[1].core->output();
  for (uint32_t i : acked) EXPECT_EQ(at_a.count(i), 1u) << "send " << i << " was acked after the close and lost";
}
