// Local discovery on a real network: quor-core processes, each in a network
// namespace of its own on one private bridge (testing/netns_lan.h), with local
// discovery on and no host address configured anywhere. Needs root; skipped
// otherwise.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "quor-core/identity/signing.h"
#include "quor-core/nearby/nearby.h"
#include "quor-core/testing/netns_lan.h"
#include "quor-core/testing/quor_test_client.h"

using namespace quor_test;

namespace {

constexpr int kWaitMs = 60000;

Bytes b_(const Bytes& b) { return CborOut().bytes(b).data(); }
Bytes t_(const std::string& s) { return CborOut().text(s).data(); }

struct Node {
  std::string dir;
  std::unique_ptr<CoreProcess> core;
  std::unique_ptr<AppClient> admin;
  Bytes uid, hid;

  void start(const NetnsLan& lan, int i) {
    dir = make_temp_dir("quor-lan-");
    core = lan.start(i, QUOR_CORE_BIN, dir, {"-p", "37009", "-t", "unix:" + dir + "/app.sock"});
    ASSERT_TRUE(core->wait_output("App transport: unix:")) << core->output();
    admin = AppClient::connect_unix(dir + "/app.sock");
    ASSERT_TRUE(admin);
    ASSERT_TRUE(admin->register_app(wsid_of(1), "admin", {"tessra"}, true));
    auto h = admin->call("host.get");
    ASSERT_TRUE(h && h->bytes("data.hid"));
    hid = *h->bytes("data.hid");
  }
  Bytes create(const std::string& name) {
    auto c = admin->call("identity.create", array_of({t_(name)}));
    return c && c->bytes("data.uid") ? *c->bytes("data.uid") : Bytes{};
  }
  // The nearby.list entry for uid, or nothing.
  std::optional<CborIn> heard(const Bytes& who) {
    auto l = admin->call("nearby.list");
    for (size_t i = 0; l && i < l->count("data").value_or(0); i++) {
      const std::string at = "data." + std::to_string(i);
      if (l->bytes(at + ".ruid") == who) return l;
    }
    return std::nullopt;
  }
  size_t links() {
    auto l = admin->call("connection.list");
    return l ? l->count("data").value_or(0) : 0;
  }
  ~Node() {
    admin.reset();
    core.reset();
    if (!dir.empty()) (void)system(("rm -rf '" + dir + "'").c_str());
  }
};

// The index of uid's entry in a nearby.list reply.
std::string entry_of(const CborIn& l, const Bytes& who) {
  for (size_t i = 0; i < l.count("data").value_or(0); i++)
    if (l.bytes("data." + std::to_string(i) + ".ruid") == who) return "data." + std::to_string(i);
  return "";
}

TEST(NearbyLan, CoresHearEachOtherAndContactsConnectWithoutAnAddress) {
  if (!NetnsLan::available()) GTEST_SKIP() << "network namespaces need root";
  NetnsLan lan(2);
  ASSERT_TRUE(lan.ok()) << lan.error();
  Node n[2];
  for (int i = 0; i < 2; i++) ASSERT_NO_FATAL_FAILURE(n[i].start(lan, i));
  uint32_t subs[2];
  for (int i = 0; i < 2; i++) {
    subs[i] = n[i].admin->send_request("signals");
    ASSERT_TRUE(n[i].admin->wait_reply(subs[i]));
  }
  n[0].uid = n[0].create("Alice");
  n[1].uid = n[1].create("Bob");
  ASSERT_FALSE(n[0].uid.empty() || n[1].uid.empty());
  const auto created = std::chrono::steady_clock::now();

  // Each hears the other within 10 s (a broadcast every 5 s).
  ASSERT_TRUE(wait_until([&] { return n[0].heard(n[1].uid) && n[1].heard(n[0].uid); }, 10000))
      << n[0].core->output() << "\n----\n" << n[1].core->output();
  EXPECT_LE(std::chrono::steady_clock::now() - created, std::chrono::seconds(10));
  for (int i = 0; i < 2; i++) {
    const Node& other = n[1 - i];
    auto l = n[i].heard(other.uid);
    ASSERT_TRUE(l);
    const std::string at = entry_of(*l, other.uid);
    EXPECT_EQ(l->text(at + ".type"), "local");
    EXPECT_EQ(l->text(at + ".name"), i == 0 ? "Bob" : "Alice");
    EXPECT_EQ(l->bytes(at + ".rhid"), other.hid);
    EXPECT_EQ(l->text(at + ".transports.0"), "quor://" + lan.address(1 - i) + ":37009");
    EXPECT_EQ(l->count("data"), 1u) << "its own announcement is not listed";
    bool signalled = false;
    while (!signalled) {
      auto s = n[i].admin->wait_reply(subs[i], kWaitMs);
      if (!s) break;
      signalled = s->text("data.0") == "nearby";
    }
    EXPECT_TRUE(signalled) << "the admin app hears of the change";
  }
  EXPECT_EQ(n[0].links(), 0u) << "strangers are not dialled";
  // A contact request's meta is bounded; a refused request opens nothing.
  auto big = n[0].admin->call("nearby.contactRequest",
                              array_of({b_(n[0].uid), b_(n[1].uid), b_(n[1].hid), b_(Bytes(513, 'm'))}));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->integer("data.code"), 340);
  EXPECT_EQ(big->text("data.msg"), "Argument 4 too big");
  EXPECT_EQ(n[0].admin->call("connection.pool")->count("data"), 0u);

  // Each takes the other's identity document, which names no address; the
  // next announcements connect them.
  for (int i = 0; i < 2; i++) {
    auto e = n[1 - i].admin->call("identity.export", array_of({b_(n[1 - i].uid)}));
    ASSERT_TRUE(e);
    auto imported = n[i].admin->call("identity.contact.import", array_of({b_(raw_item(e->raw(), "data"))}));
    ASSERT_TRUE(imported && !imported->has("err"));
    auto added = n[i].admin->call("identity.contact.add", array_of({b_(n[i].uid), b_(n[1 - i].uid)}));
    ASSERT_TRUE(added && !added->has("err"));
  }
  ASSERT_TRUE(wait_until([&] { return n[0].links() == 1 && n[1].links() == 1; }, kWaitMs))
      << n[0].core->output() << "\n----\n" << n[1].core->output();
  auto l = n[0].admin->call("connection.list");
  EXPECT_EQ(l->bytes("data.0.ruid"), n[1].uid);
  EXPECT_EQ(l->boolean("data.0.relay"), false);
  const std::string remote = l->text("data.0.remoteAddress").value_or("");
  EXPECT_EQ(remote.rfind(lan.address(1) + ":", 0), 0u) << remote;
}

// An announcement anyone can make: a made-up key with the signerId that hashes
// it, the longest name and product text, and a transport naming the sender.
Bytes forged_announcement(int n, const std::string& sender) {
  Bytes key(32, 0), sid(32), uid(32, 0), hid(32, 0);
  key[0] = uid[0] = hid[0] = static_cast<uint8_t>(n);
  key[1] = uid[1] = hid[1] = static_cast<uint8_t>(n >> 8);
  key[2] = 0xF0;
  quor_signer_id(key.data(), sid.data());
  std::string name(QUOR_NEARBY_NAME_MAX, 'n'), product(QUOR_NEARBY_PRODUCT_MAX, 'p');
  CborOut m;
  m.begin_map().kv("name", name).text("uid").bytes(uid).text("signerId").bytes(sid).text("wuid").bytes(sid);
  m.text("whid").bytes(hid).text("pubkey").bytes(key);
  m.text("transports").begin_array().text("quor://" + sender + ":1").end();
  m.text("meta").begin_map().kv("product", product).end();
  m.end();
  Bytes d(2 + m.data().size());
  d[0] = 'Q';
  d[1] = '.';
  std::copy(m.data().begin(), m.data().end(), d.begin() + 2);
  return d;
}

// 64 forged announcements from one address leave a real neighbour in the
// table; strangers from other addresses then fill it, with the longest names
// and product texts, and nearby.list still answers with all 64 entries.
TEST(NearbyLan, ForgedAnnouncementsLeaveTheNeighbourAndTheFullTableIsListed) {
  if (!NetnsLan::available()) GTEST_SKIP() << "network namespaces need root";
  constexpr int kForgers = 7;
  NetnsLan lan(2 + kForgers);  // the core under test, a neighbour, the forgers
  ASSERT_TRUE(lan.ok()) << lan.error();
  Node core, neighbour;
  ASSERT_NO_FATAL_FAILURE(core.start(lan, 0));
  ASSERT_NO_FATAL_FAILURE(neighbour.start(lan, 1));
  neighbour.uid = neighbour.create("neighbour");
  ASSERT_FALSE(neighbour.uid.empty());
  ASSERT_TRUE(wait_until([&] { return core.heard(neighbour.uid).has_value(); }, kWaitMs)) << core.core->output();

  std::vector<int> sockets;
  for (int f = 0; f < kForgers; f++) {
    sockets.push_back(lan.udp_socket(2 + f, 0));
    ASSERT_GE(sockets.back(), 0);
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(QUOR_NEARBY_PORT);
  inet_pton(AF_INET, lan.address(0).c_str(), &to.sin_addr);
  auto send_all = [&] {
    for (int f = 0; f < kForgers; f++) {
      const int count = f == 0 ? QUOR_NEARBY_MAX : 10;
      for (int i = 0; i < count; i++) {
        Bytes d = forged_announcement(f * 100 + i, lan.address(2 + f));
        (void)sendto(sockets[static_cast<size_t>(f)], d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      }
    }
  };
  // Counts the listed entries in all, and those the first forger sent.
  std::optional<CborIn> listed;
  auto full = [&] {
    send_all();  // again each round: what is heard is refreshed, and a lost datagram is made up for
    listed = core.admin->call("nearby.list");
    if (!listed || listed->has("err") || listed->count("data").value_or(0) != QUOR_NEARBY_MAX) return false;
    size_t from_first = 0;
    for (size_t i = 0; i < QUOR_NEARBY_MAX; i++)
      if (listed->text("data." + std::to_string(i) + ".transports.0") == "quor://" + lan.address(2) + ":1") from_first++;
    return from_first == QUOR_NEARBY_PER_SOURCE && !entry_of(*listed, neighbour.uid).empty();
  };
  EXPECT_TRUE(wait_until(full, kWaitMs)) << (listed ? listed->count("data").value_or(0) : 0) << " listed; "
                                         << (listed ? listed->text("data.msg").value_or("") : "");
  ASSERT_TRUE(listed && listed->count("data"));
  for (size_t i = 0; i < listed->count("data").value_or(0); i++) {
    const std::string at = "data." + std::to_string(i);
    if (listed->bytes(at + ".ruid") == neighbour.uid) continue;
    EXPECT_EQ(listed->text(at + ".name").value_or("").size(), static_cast<size_t>(QUOR_NEARBY_NAME_MAX));
    EXPECT_EQ(listed->text(at + ".class").value_or("").size(), static_cast<size_t>(QUOR_NEARBY_PRODUCT_MAX));
  }
  for (int fd : sockets) close(fd);
}

// A flood from one address of announcements that carry a contact's uid, each
// with a key and host of its own: the contact's name counts for nothing
// without its key, so the flood holds only its address's share, a real
// neighbour on another address is listed, and so is the real contact.
TEST(NearbyLan, AFloodUnderAContactsUidLeavesTheNeighbourAndTheContactListed) {
  if (!NetnsLan::available()) GTEST_SKIP() << "network namespaces need root";
  NetnsLan lan(4);  // the core under test, its contact, a neighbour, the forger
  ASSERT_TRUE(lan.ok()) << lan.error();
  Node core, contact, neighbour;
  ASSERT_NO_FATAL_FAILURE(core.start(lan, 0));
  ASSERT_NO_FATAL_FAILURE(contact.start(lan, 1));
  core.uid = core.create("core");
  contact.uid = contact.create("contact");
  ASSERT_FALSE(core.uid.empty() || contact.uid.empty());
  // Each takes the other's identity document (which names no address).
  Node* pair[2] = {&core, &contact};
  for (int i = 0; i < 2; i++) {
    Node& to = *pair[i];
    Node& from = *pair[1 - i];
    auto e = from.admin->call("identity.export", array_of({b_(from.uid)}));
    ASSERT_TRUE(e);
    auto imported = to.admin->call("identity.contact.import", array_of({b_(raw_item(e->raw(), "data"))}));
    ASSERT_TRUE(imported && !imported->has("err"));
    auto added = to.admin->call("identity.contact.add", array_of({b_(to.uid), b_(from.uid)}));
    ASSERT_TRUE(added && !added->has("err"));
  }

  int forger = lan.udp_socket(3, 0);
  ASSERT_GE(forger, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(QUOR_NEARBY_PORT);
  inet_pton(AF_INET, lan.address(0).c_str(), &to.sin_addr);
  auto flood = [&] {
    for (int i = 0; i < 70; i++) {
      Bytes key(32, 0), sid(32), hid(32, 0);
      key[0] = hid[0] = static_cast<uint8_t>(i);
      key[2] = 0xF1;
      quor_signer_id(key.data(), sid.data());
      CborOut m;
      m.begin_map().kv("name", "contact").text("uid").bytes(contact.uid).text("signerId").bytes(sid);
      m.text("wuid").bytes(sid).text("whid").bytes(hid).text("pubkey").bytes(key);
      m.text("transports").begin_array().text("quor://" + lan.address(3) + ":1").end();
      m.end();
      Bytes d{'Q', '.'};
      d.insert(d.end(), m.data().begin(), m.data().end());
      (void)sendto(forger, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
  };
  flood();
  ASSERT_NO_FATAL_FAILURE(neighbour.start(lan, 2));
  neighbour.uid = neighbour.create("neighbour");
  ASSERT_FALSE(neighbour.uid.empty());

  std::optional<CborIn> listed;
  size_t forged = 0;
  auto both = [&] {
    flood();  // again each round, so the flood stays fresh in the table
    listed = core.admin->call("nearby.list");
    if (!listed) return false;
    bool real_contact = false;
    forged = 0;
    for (size_t i = 0; i < listed->count("data").value_or(0); i++) {
      const std::string at = "data." + std::to_string(i);
      if (listed->bytes(at + ".ruid") != contact.uid) continue;
      if (listed->bytes(at + ".rhid") == contact.hid) real_contact = true;
      if (listed->text(at + ".transports.0") == "quor://" + lan.address(3) + ":1") forged++;
    }
    return real_contact && !entry_of(*listed, neighbour.uid).empty();
  };
  EXPECT_TRUE(wait_until(both, kWaitMs)) << (listed ? listed->count("data").value_or(0) : 0) << " listed";
  EXPECT_LE(forged, static_cast<size_t>(QUOR_NEARBY_PER_SOURCE));
  // The contact is dialled at its own address, not at the forger's.
  ASSERT_TRUE(wait_until([&] { return core.links() == 1; }, kWaitMs)) << core.core->output();
  auto l = core.admin->call("connection.list");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->bytes("data.0.ruid"), contact.uid);
  const std::string remote = l->text("data.0.remoteAddress").value_or("");
  EXPECT_EQ(remote.rfind(lan.address(1) + ":", 0), 0u) << remote;
  close(forger);
}

// One datagram heard by the witness: its sender and announced uid.
struct Heard {
  std::string from;
  Bytes uid;
};

std::optional<Heard> next_datagram(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
  uint8_t buf[1024];
  sockaddr_in from{};
  socklen_t flen = sizeof from;
  ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
  if (n < 3) return Heard{};
  char addr[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &from.sin_addr, addr, sizeof addr);
  CborIn m(Bytes(buf + 2, buf + n));
  return Heard{addr, m.bytes("uid").value_or(Bytes{})};
}

TEST(NearbyLan, ElevenLocalIdentitiesAreNotAnnounced) {
  if (!NetnsLan::available()) GTEST_SKIP() << "network namespaces need root";
  NetnsLan lan(3);  // a yardstick core, the core under test, a listener
  ASSERT_TRUE(lan.ok()) << lan.error();
  Node yard, crowded;
  ASSERT_NO_FATAL_FAILURE(yard.start(lan, 0));
  ASSERT_NO_FATAL_FAILURE(crowded.start(lan, 1));
  int witness = lan.udp_socket(2, 9090);
  ASSERT_GE(witness, 0);
  ASSERT_FALSE(yard.create("yardstick").empty());
  std::vector<Bytes> mine;
  for (int i = 0; i < 10; i++) mine.push_back(crowded.create("id" + std::to_string(i)));

  // Ten are announced on the timer.
  auto seen_all = [&](const std::vector<Bytes>& want) {
    std::vector<bool> got(want.size());
    size_t left = want.size();
    for (auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs); left > 0;) {
      int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      if (ms <= 0) break;
      auto h = next_datagram(witness, ms);
      if (!h) break;
      for (size_t i = 0; i < want.size(); i++)
        if (!got[i] && h->from == lan.address(1) && h->uid == want[i]) got[i] = true, left--;
    }
    return left == 0;
  };
  ASSERT_TRUE(seen_all(mine)) << crowded.core->output();

  // The eleventh is announced once as it is made; after that the crowded core
  // is silent while the yardstick goes on announcing.
  const Bytes eleventh = crowded.create("id10");
  ASSERT_FALSE(eleventh.empty());
  ASSERT_TRUE(seen_all({eleventh}));
  int yard_count = 0, crowded_count = 0;
  while (yard_count < 3) {
    auto h = next_datagram(witness, kWaitMs);
    ASSERT_TRUE(h) << "the yardstick stopped announcing";
    if (h->from == lan.address(0)) yard_count++;
    if (h->from == lan.address(1)) crowded_count++;
  }
  EXPECT_EQ(crowded_count, 0) << "datagrams from a core with 11 local identities";
  close(witness);
}

}  // namespace
