// Real cores on a DHT of their own: each in a network namespace of its own,
// joined by veth pairs to one bridge on a private subnet that this machine
// has no address in (the DHT ignores loopback, and nothing leaves the
// bridge). All bootstrap from the first core; they must find enough of each
// other to become ready, publish their presence records, and a core must
// reach a contact it knows no host of through that contact's record, also
// one whose identity was made while its core ran, reached through a relay.
// Needs root (network namespaces); skipped otherwise.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quor-core/testing/quor_test_client.h"

using namespace quor_test;

namespace {

constexpr int kCores = 8;
constexpr uint16_t kDhtPort = 6881;
constexpr uint16_t kPeerPort = 37009;  // each namespace has its own ports

Bytes b_(const Bytes& b) { return CborOut().bytes(b).data(); }
Bytes t_(const std::string& s) { return CborOut().text(s).data(); }

int sh(const std::string& cmd) { return system((cmd + " >/dev/null 2>&1").c_str()); }

std::string ip_binary() {
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
    if (access(p, X_OK) == 0) return p;
  return "";
}

struct Core {
  std::string ns, dir, address;
  std::unique_ptr<CoreProcess> process;
  std::unique_ptr<AppClient> app;
  Bytes uid, hid;
  std::string sock() const { return dir + "/core.sock"; }
};

class DhtNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    ip_ = ip_binary();
    if (geteuid() != 0 || ip_.empty() || sh(ip_ + " netns list") != 0) GTEST_SKIP() << "needs root and ip netns";
    // Names carry the pid so that runs side by side never meet.
    tag_ = std::to_string(getpid() % 100000);
    bridge_ = "qdb" + tag_;
    subnet_ = "10.203." + std::to_string(getpid() % 250) + ".";
    ASSERT_EQ(sh(ip_ + " link add " + bridge_ + " type bridge"), 0);
    made_bridge_ = true;
    ASSERT_EQ(sh(ip_ + " link set " + bridge_ + " up"), 0);
    for (int i = 0; i < kCores; i++) {
      Core& c = cores_[i];
      c.ns = "qdht" + tag_ + "-" + std::to_string(i);
      c.address = subnet_ + std::to_string(i + 1);
      c.dir = make_temp_dir("quor-dht-netns-");
      std::string host_end = "qdh" + tag_ + "h" + std::to_string(i), ns_end = "qdh" + tag_ + "n" + std::to_string(i);
      ASSERT_EQ(sh(ip_ + " netns add " + c.ns), 0);
      made_ns_.push_back(c.ns);
      ASSERT_EQ(sh(ip_ + " link add " + host_end + " type veth peer name " + ns_end), 0);
      ASSERT_EQ(sh(ip_ + " link set " + host_end + " master " + bridge_ + " up"), 0);
      ASSERT_EQ(sh(ip_ + " link set " + ns_end + " netns " + c.ns), 0);
      ASSERT_EQ(sh(ip_ + " -n " + c.ns + " addr add " + c.address + "/24 dev " + ns_end), 0);
      ASSERT_EQ(sh(ip_ + " -n " + c.ns + " link set " + ns_end + " up"), 0);
      ASSERT_EQ(sh(ip_ + " -n " + c.ns + " link set lo up"), 0);
    }
  }

  void TearDown() override {
    relay_.reset();
    if (!relay_dir_.empty()) (void)system(("rm -rf '" + relay_dir_ + "'").c_str());
    for (auto& c : cores_) {
      c.app.reset();
      c.process.reset();
      if (!c.dir.empty()) (void)system(("rm -rf '" + c.dir + "'").c_str());
    }
    for (const auto& ns : made_ns_) sh(ip_ + " netns delete " + ns);  // takes its veth pair along
    if (made_bridge_) sh(ip_ + " link delete " + bridge_);
  }

  // Local discovery off: only the DHT may find anybody. A core started
  // without -d joins later through the operation dht.bootstrap.
  enum class Dht { first, bootstrap, none };
  void start(Core& c, Dht dht) {
    std::vector<std::string> args = {"netns", "exec", c.ns, QUOR_CORE_BIN, "-l", "-b", "-t", "unix:" + c.sock()};
    if (dht != Dht::none) {
      args.push_back("-d");
      args.push_back(std::to_string(kDhtPort));
    }
    if (dht == Dht::bootstrap) {
      args.push_back("-B");
      args.push_back(cores_[0].address + ":" + std::to_string(kDhtPort));
    }
    c.process = std::make_unique<CoreProcess>(ip_, c.dir, args);
    if (dht != Dht::none) {
      ASSERT_TRUE(c.process->wait_output("DHT initialized on port")) << c.process->output();
    }
    ASSERT_TRUE(c.process->wait_output("App transport: unix:")) << c.process->output();
    c.app = AppClient::connect_unix(c.sock());
    ASSERT_TRUE(c.app);
    ASSERT_TRUE(c.app->register_app(wsid_of(60), "dht test", {"x"}, true));
  }

  std::string state(Core& c) {
    auto s = c.app->call("dht.status");
    return s ? s->text("data.state").value_or("") : "";
  }

  // An identity; with a relay address, its host is public and names that address.
  void make_identity(Core& c, const std::string& name, const std::string& relay) {
    auto made = c.app->call("identity.create", array_of({t_(name)}));
    ASSERT_TRUE(made && made->bytes("data.uid"));
    c.uid = *made->bytes("data.uid");
    auto host = c.app->call("host.get");
    ASSERT_TRUE(host && host->bytes("data.hid"));
    c.hid = *host->bytes("data.hid");
    if (relay.empty()) return;
    CborOut hosts;
    hosts.begin_map().text("hosts").begin_array().begin_map();
    hosts.text("hostId").bytes(c.hid).text("public").boolean(true);
    hosts.text("transports").begin_array().text(relay).end();
    hosts.end().end().end();
    auto u = c.app->call("identity.update", array_of({b_(c.uid), hosts.data()}));
    ASSERT_TRUE(u && u->boolean("data.success").value_or(false));
  }

  // `to` learns `from` as a contact from its uid, name and signers only: no host.
  void import_without_hosts(Core& to, Core& from) {
    auto e = from.app->call("identity.export", array_of({b_(from.uid)}));
    ASSERT_TRUE(e.has_value());
    CborIn doc(raw_item(e->raw(), "data"));
    ASSERT_TRUE(doc.bytes("signers.0.pubkey"));
    CborOut bare;
    bare.begin_map().text("uid").bytes(from.uid).text("name").text(doc.text("name").value_or("x"));
    bare.text("signers").begin_array().begin_map().text("pubkey").bytes(*doc.bytes("signers.0.pubkey")).end().end();
    bare.end();
    auto i = to.app->call("identity.contact.import", array_of({b_(bare.data())}));
    ASSERT_TRUE(i && i->has("ack")) << "import failed";
    auto a = to.app->call("identity.contact.add", array_of({b_(to.uid), b_(from.uid)}));
    ASSERT_TRUE(a && a->boolean("data").value_or(false));
  }

  bool connected_out(Core& c, const Bytes& ruid) {
    auto l = c.app->call("connection.list");
    if (!l) return false;
    for (size_t i = 0; i < l->count("data").value_or(0); i++) {
      std::string p = "data." + std::to_string(i);
      if (l->bytes(p + ".ruid") == ruid && l->boolean(p + ".outgoing").value_or(false)) return true;
    }
    return false;
  }

  // The tests' relay in c's namespace; its "ip:port" as relay.add takes it.
  std::string start_relay(Core& c) {
    relay_dir_ = make_temp_dir("quor-dht-relay-");
    relay_ = std::make_unique<CoreProcess>(
        ip_, relay_dir_, std::vector<std::string>{"netns", "exec", c.ns, QUOR_TEST_RELAY_BIN, c.address, "40000"});
    EXPECT_TRUE(relay_->wait_output("test relay listening on")) << relay_->output();
    return c.address + ":40000";
  }

  bool names_transport(Core& c, const std::string& transport) {
    auto e = c.app->call("identity.export", array_of({b_(c.uid)}));
    if (!e) return false;
    CborIn doc(raw_item(e->raw(), "data"));
    for (size_t t = 0; t < doc.count("hosts.0.transports").value_or(0); t++)
      if (doc.text("hosts.0.transports." + std::to_string(t)) == transport) return true;
    return false;
  }

  std::string relay_dir_;
  std::unique_ptr<CoreProcess> relay_;
  std::string ip_, tag_, bridge_, subnet_;
  bool made_bridge_ = false;
  std::vector<std::string> made_ns_;
  Core cores_[kCores];
};

bool poll_until(const std::function<bool()>& cond, int seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return cond();
}

TEST_F(DhtNetns, CoresBecomeReadyAndReachAContactThroughItsPresenceRecord) {
  start(cores_[0], Dht::first);
  Core& late = cores_[kCores - 2];
  for (int i = 1; i < kCores; i++) start(cores_[i], &cores_[i] == &late ? Dht::none : Dht::bootstrap);
  EXPECT_EQ(state(late), "uninit");
  auto joined = late.app->call("dht.bootstrap", array_of({t_(cores_[0].address), CborOut().uint(kDhtPort).data()}));
  ASSERT_TRUE(joined && joined->boolean("data.success").value_or(false));
  Core& alice = cores_[0];
  Core& bob = cores_[kCores - 1];
  // Bob's host is reached at his own peer port (named as his relay); Alice publishes nothing.
  make_identity(alice, "alice", "");
  make_identity(bob, "bob", "relay://" + bob.address + ":" + std::to_string(kPeerPort));
  import_without_hosts(alice, bob);
  import_without_hosts(bob, alice);
  auto before = alice.app->call("identity.get", array_of({b_(bob.uid)}));
  ASSERT_TRUE(before);
  EXPECT_EQ(before->count("data.hosts").value_or(9), 0u);

  // Every core finds four good nodes through the first one and its answers.
  for (auto& c : cores_) {
    EXPECT_TRUE(poll_until([&] { return state(c) == "ready"; }, 400)) << c.ns << " stays " << state(c);
  }
  auto status = bob.app->call("dht.status");
  ASSERT_TRUE(status);
  EXPECT_GE(status->integer("data.goodNodes").value_or(0), 4);
  // Published at the tick that made it ready; once more now, whatever came first.
  auto announced = bob.app->call("dht.announce");
  ASSERT_TRUE(announced);
  EXPECT_EQ(announced->integer("data.announced").value_or(0), 1);
  // A raw search on a ready DHT checks its key.
  auto search = [&](const Bytes& arg) {
    auto r = bob.app->call("dht.search", array_of({arg}));
    if (!r) return std::string("no reply");
    if (r->has("ack")) return std::string(r->boolean("data.success").value_or(false) ? "started" : "refused");
    return r->text("data.msg").value_or("");
  };
  EXPECT_EQ(search(b_(Bytes(31, 7))), "Argument 0 (signerId) must be Buffer(32).");
  EXPECT_EQ(search(t_("key")), "Argument 0 (signerId) must be Buffer.");
  EXPECT_EQ(search(b_(Bytes(32, 7))), "started");

  // Alice's connect passes look Bob up, take the host his record names, and dial it.
  EXPECT_TRUE(poll_until(
      [&] {
        alice.app->call("connection.check");
        return connected_out(alice, bob.uid);
      },
      240))
      << alice.process->output();
  auto after = alice.app->call("identity.get", array_of({b_(bob.uid)}));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->bytes("data.hosts.0.hostId"), bob.hid);
  EXPECT_EQ(after->text("data.hosts.0.role").value_or(""), "dht");
  EXPECT_EQ(after->text("data.hosts.0.transports.0").value_or(""),
            "relay://" + bob.address + ":" + std::to_string(kPeerPort));

  // The record itself sits in the stores of the nodes closest to it.
  int holders = 0;
  for (auto& c : cores_) {
    auto l = c.app->call("dht.mutable.list");
    if (l && l->integer("data.count").value_or(0) > 0) holders++;
  }
  EXPECT_GE(holders, 2);

  // Carol is set up the usual way: her identity is made while her core runs,
  // and her host is reached through a relay. Her record goes out without a restart, and Alice finds
  // her host (and its relay) through it.
  Core& carol = cores_[1];
  std::string relay = start_relay(cores_[2]);
  auto made = carol.app->call("identity.create", array_of({t_("carol")}));
  ASSERT_TRUE(made && made->bytes("data.uid"));
  carol.uid = *made->bytes("data.uid");
  auto added = carol.app->call("relay.add", array_of({t_(relay)}));
  ASSERT_TRUE(added && added->boolean("data").value_or(false));
  ASSERT_TRUE(poll_until([&] { return names_transport(carol, "relay://" + relay); }, 60)) << carol.process->output();
  import_without_hosts(alice, carol);
  auto found = [&] {
    alice.app->call("connection.check");
    auto got = alice.app->call("identity.get", array_of({b_(carol.uid)}));
    return got && got->text("data.hosts.0.role").value_or("") == "dht" &&
           got->text("data.hosts.0.transports.0").value_or("") == "relay://" + relay;
  };
  EXPECT_TRUE(poll_until(found, 240)) << alice.process->output() << carol.process->output();
  // dht.announce counts the records it stored: Carol has one, Alice (no host) none.
  auto carol_announced = carol.app->call("dht.announce");
  ASSERT_TRUE(carol_announced);
  EXPECT_EQ(carol_announced->integer("data.announced").value_or(-1), 1);
  auto alice_announced = alice.app->call("dht.announce");
  ASSERT_TRUE(alice_announced);
  EXPECT_EQ(alice_announced->integer("data.announced").value_or(-1), 0);
}

}  // namespace
