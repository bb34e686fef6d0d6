// Real cores on a DHT of their own: each in a network namespace of its own,
// joined by veth pairs to one bridge on a private subnet that this machine
// has no address in (the DHT ignores loopback, and nothing leaves the
// bridge). All bootstrap from the first core; they must find enough of each
// other to become ready, publish their presence records, and a core must
// reach a contact it knows no host of through that contact's record, also
// one whose identity was made while its core ran, reached through a relay.
// Needs root (network namespaces); skipped otherwise.
#include <arpa/inet.h>
#include <fcntl.h>
#include <mbedtls/sha256.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quor-core/crypto/ed25519/ed25519.h"
#include "quor-core/dht/presence.h"
#include "quor-core/dht/store.h"
#include "quor-core/dht/wire.h"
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

  // A UDP socket bound to address (port 0) inside namespace ns, or -1.
  static int udp_socket_in(const std::string& ns, const std::string& address) {
    int fd = -1;
    std::thread t([&] {
      int nsfd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (nsfd < 0) return;
      if (setns(nsfd, CLONE_NEWNET) == 0) {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
          close(fd);
          fd = -1;
        }
      }
      close(nsfd);
    });
    t.join();
    return fd;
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

// A node of nobody's: speaks the DHT's messages from its own socket.
struct Stranger {
  int fd = -1;
  uint8_t id[32];
  uint16_t next_tid = 1;

  // Sends msg (built with the envelope's tid) to ip:6881 until an answer with
  // that tid comes, up to three tries of 5 s.
  std::optional<quor_dht_message> ask(const std::string& ip, const std::function<int(uint8_t*, size_t, const quor_dht_envelope&)>& build) {
    uint8_t tid[4] = {'s', 'x', static_cast<uint8_t>(next_tid), static_cast<uint8_t>(next_tid >> 8)};
    next_tid++;
    uint8_t out[QUOR_DHT_LARGE_MSG];
    int len = build(out, sizeof out, quor_dht_envelope{tid, 4, nullptr});
    if (len <= 0) return std::nullopt;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kDhtPort);
    inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
    for (int attempt = 0; attempt < 3; attempt++) {
      (void)sendto(fd, out, static_cast<size_t>(len), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        uint8_t in[QUOR_DHT_DATAGRAM_MAX + 1];
        ssize_t n = recv(fd, in, sizeof in - 1, 0);
        if (n <= 0) continue;
        quor_dht_message m;
        if (quor_dht_parse(in, static_cast<size_t>(n), &m) != QUOR_DHT_PARSE_OK) continue;
        if (m.kind == QUOR_DHT_MSG_REPLY && m.tid_len == 4 && memcmp(m.tid, tid, 4) == 0) return m;
      }
    }
    return std::nullopt;
  }
  // A write token of ip's node for this socket.
  Bytes token(const std::string& ip, const uint8_t target[32]) {
    auto m = ask(ip, [&](uint8_t* b, size_t n, const quor_dht_envelope& env) {
      return quor_dht_build_get_mutable(b, n, env, id, target);
    });
    return m ? Bytes(m->token, m->token + m->token_len) : Bytes{};
  }
  // Puts blob under target with seq: nothing when unanswered, else whether the node kept it.
  std::optional<bool> put(const std::string& ip, const Bytes& tok, const uint8_t target[32], uint64_t seq,
                          const Bytes& blob) {
    auto m = ask(ip, [&](uint8_t* b, size_t n, const quor_dht_envelope& env) {
      return quor_dht_build_put_mutable(b, n, env, id, target, seq, blob.data(), blob.size(), tok.data(), tok.size());
    });
    if (!m) return std::nullopt;
    return m->has_stored && m->stored;
  }
};

// A record signed by a key of the stranger's own, for uid.
Bytes stranger_record(const uint8_t uid[32], uint8_t seed_byte, uint64_t ts, const std::string& relay_addr,
                      uint8_t* target) {
  uint8_t seed[32], pub[32], priv[64];
  memset(seed, seed_byte, 32);
  quor_ed25519_keypair(pub, priv, seed);
  quor_dht_presence_record rec{};
  memcpy(rec.uid, uid, 32);
  memcpy(rec.pk, pub, 32);
  mbedtls_sha256_ret(pub, 32, rec.sid, 0);
  rec.ts = ts;
  rec.host_count = 1;
  memset(rec.hosts[0].hid, 0x66, 32);
  snprintf(rec.hosts[0].relay, sizeof rec.hosts[0].relay, "%s", relay_addr.c_str());
  rec.hosts[0].relay_port = 4000;
  uint8_t blob[QUOR_PRESENCE_RECORD_MAX + 64];
  int n = quor_dht_presence_encode(&rec, priv, blob, sizeof blob);
  if (target) quor_dht_presence_target(uid, rec.sid, target);
  return n > 0 ? Bytes(blob, blob + n) : Bytes{};
}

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
  auto announced = bob.app->call("dht.announce", {}, 180000);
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

namespace {

// A stranger on the DHT tries to erase an identity's presence: junk with the
// highest seq and a record signed by its own key under the identity's target,
// and more records of its own than a node's share for one address. No node
// keeps any of it beyond the share, the owner's announce is confirmed, and a
// contact that knows the owner without hosts still finds its host.
TEST_F(DhtNetns, AStrangerCannotEraseOrOutrankAnIdentitysPresence) {
  start(cores_[0], Dht::first);
  for (int i = 1; i < kCores; i++) start(cores_[i], Dht::bootstrap);
  Core& alice = cores_[0];
  Core& bob = cores_[kCores - 1];
  make_identity(alice, "alice", "");
  make_identity(bob, "bob", "relay://" + bob.address + ":" + std::to_string(kPeerPort));
  import_without_hosts(alice, bob);
  for (auto& c : cores_) ASSERT_TRUE(poll_until([&] { return state(c) == "ready"; }, 400)) << c.ns << " stays " << state(c);

  // Bob's target, from what his card shows: his uid and signer key.
  auto exported = bob.app->call("identity.export", array_of({b_(bob.uid)}));
  ASSERT_TRUE(exported);
  CborIn doc(raw_item(exported->raw(), "data"));
  Bytes pub = doc.bytes("signers.0.pubkey").value_or(Bytes{});
  ASSERT_EQ(pub.size(), 32u);
  uint8_t sid[32], target[32];
  mbedtls_sha256_ret(pub.data(), 32, sid, 0);
  quor_dht_presence_target(bob.uid.data(), sid, target);

  // The stranger speaks from an address of its own on the bridge.
  const std::string stranger_ip = subnet_ + "200";
  ASSERT_EQ(sh(ip_ + " -n " + cores_[3].ns + " addr add " + stranger_ip + "/24 dev qdh" + tag_ + "n3"), 0);
  Stranger s;
  s.fd = udp_socket_in(cores_[3].ns, stranger_ip);
  ASSERT_GE(s.fd, 0);
  memset(s.id, 0x5E, 32);
  const Bytes junk(90, 0xEE);
  uint8_t own_target[32];
  const Bytes forged = stranger_record(bob.uid.data(), 0x77, 1ull << 62, stranger_ip, own_target);
  ASSERT_FALSE(forged.empty());
  int answered = 0;
  for (auto& c : cores_) {
    Bytes tok = s.token(c.address, target);
    ASSERT_FALSE(tok.empty()) << c.ns;
    auto kept_junk = s.put(c.address, tok, target, 1ull << 63, junk);
    auto kept_forged = s.put(c.address, tok, target, 1ull << 62, forged);
    if (kept_junk) answered++;
    EXPECT_FALSE(kept_junk.value_or(false)) << c.ns;
    EXPECT_FALSE(kept_forged.value_or(false)) << c.ns;
    // Records of identities the stranger makes up are genuine, so they count
    // against its address's share, which leaves room for everybody else.
    int kept = 0;
    for (int i = 0; i < QUOR_DHT_MUTABLE_PER_SOURCE + 8; i++) {
      uint8_t uid[32], t[32];
      memset(uid, 0x90, 32);
      uid[0] = static_cast<uint8_t>(i);
      Bytes own = stranger_record(uid, 0x78, 1000 + static_cast<uint64_t>(i), stranger_ip, t);
      if (s.put(c.address, tok, t, 1000 + static_cast<uint64_t>(i), own).value_or(false)) kept++;
    }
    EXPECT_EQ(kept, QUOR_DHT_MUTABLE_PER_SOURCE) << c.ns;
  }
  EXPECT_GE(answered, kCores - 1);
  close(s.fd);

  // Bob's announce counts what nodes said they kept: his record is there.
  // The stranger's socket is closed, so its node never answers: the put
  // waits out its queries before it ends.
  auto announced = bob.app->call("dht.announce", {}, 180000);
  ASSERT_TRUE(announced);
  EXPECT_EQ(announced->integer("data.announced").value_or(0), 1) << bob.process->output();
  EXPECT_EQ(announced->boolean("data.success"), true);

  EXPECT_TRUE(poll_until(
      [&] {
        alice.app->call("connection.check");
        auto got = alice.app->call("identity.get", array_of({b_(bob.uid)}));
        return got && got->bytes("data.hosts.0.hostId") == bob.hid &&
               got->text("data.hosts.0.role").value_or("") == "dht";
      },
      240))
      << alice.process->output();
  auto after = alice.app->call("identity.get", array_of({b_(bob.uid)}));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->count("data.hosts").value_or(0), 1u) << "nothing of the stranger's record";
  EXPECT_EQ(after->text("data.hosts.0.transports.0").value_or(""),
            "relay://" + bob.address + ":" + std::to_string(kPeerPort));
}

}  // namespace
