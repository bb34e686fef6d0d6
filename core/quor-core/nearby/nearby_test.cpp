// Local discovery inside one core record: what it broadcasts (captured, never
// sent), what it keeps of what it hears, and whom it dials (a real listening
// socket on loopback stands for the announcer).
#include "quor-core/nearby/nearby.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "quor-core/base/core.h"
#include "quor-core/base/platform.h"
#include "quor-core/crypto/ed25519/ed25519.h"
#include "quor-core/identity/signing.h"
#include "quor-core/link/host.h"
#include "quor-core/link/link.h"
#include "quor-core/state/identity_db.h"
#include "quor-core/testing/core_fixture.h"
#include "quor-core/testing/quor_test_client.h"

namespace {

using quor_test::Bytes;
using quor_test::CborIn;
using quor_test::CborOut;

int quiet(const char*, va_list) { return 0; }

std::vector<Bytes> sent;
int changes = 0;

int capture(quor_core*, const uint8_t* data, size_t len) {
  sent.emplace_back(data, data + len);
  return 0;
}
void count_change(quor_core*) { changes++; }

Bytes id_of(uint8_t seed) { return Bytes(32, seed); }

struct Keys {
  Bytes pubkey, signer_id;
};

Keys keys_of(uint8_t seed) {
  uint8_t s[32], pub[32], priv[64];
  memset(s, seed, 32);
  quor_ed25519_keypair(pub, priv, s);
  Keys k{Bytes(pub, pub + 32), Bytes(32)};
  quor_signer_id(pub, k.signer_id.data());
  return k;
}

// One announcement as a remote core would send it; fields can be left out or bent.
struct Announce {
  std::string name = "Bob";
  Bytes uid = id_of(0x50);
  Keys keys = keys_of(0x50);
  Bytes hid = id_of(0x70);
  std::vector<std::string> transports{"quor://127.0.0.1:1"};
  bool with_uid = true, with_signer = true, with_pubkey = true, claim = false;
  Bytes pubkey_override;

  Bytes datagram() const {
    CborOut m;
    m.begin_map().kv("name", name);
    if (with_uid) m.text("uid").bytes(uid);
    if (with_signer) m.text("signerId").bytes(keys.signer_id).text("wuid").bytes(keys.signer_id);
    m.text("whid").bytes(hid);
    if (with_pubkey) m.text("pubkey").bytes(pubkey_override.empty() ? keys.pubkey : pubkey_override);
    m.text("transports").begin_array();
    for (const auto& t : transports) m.text(t);
    m.end();
    if (claim) m.text("claim").boolean(true);
    m.end();
    Bytes d(2 + m.data().size());
    d[0] = 'Q';
    d[1] = '.';
    std::copy(m.data().begin(), m.data().end(), d.begin() + 2);
    return d;
  }
};

uint16_t listening_port(int* fd_out) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0) return 0;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *fd_out = fd;
  return ntohs(a.sin_port);
}

class Nearby : public quor_test::CoreFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(open_core("quor-nearby-", quiet, 0x33));
    core_.port = 37009;
    core_.nearby_broadcast = true;
    core_.nearby_send = capture;
    core_.hooks.nearby_changed = count_change;
    quor_connection_pool_init(&core_);
    quor_nearby_init(&core_);
    sent.clear();
    changes = 0;
    port_ = listening_port(&listen_fd_);
  }
  void TearDown() override {
    quor_connection_disconnect_all(&core_);
    quor_nearby_clear(&core_);
    close(listen_fd_);
    close_core();
  }

  void add_identity(const Bytes& uid, uint8_t key_seed, bool local, const char* name = "me") {
    quor_identity rec;
    memset(&rec, 0, sizeof rec);
    memcpy(rec.uid, uid.data(), 32);
    strcpy(rec.name, name);
    uint8_t seed[32];
    memset(seed, key_seed, 32);
    quor_ed25519_keypair(rec.signers[0].pubkey, rec.signers[0].privkey, seed);
    rec.signers[0].has_privkey = local;
    rec.num_signers = 1;
    rec.has_privkey = local;
    ASSERT_NE(quor_identity_db_put(&core_, &rec), nullptr);
  }

  void hear(const Bytes& d, const char* from = "\x0a\x00\x00\x07") {
    quor_nearby_receive(&core_, reinterpret_cast<const uint8_t*>(from), 9090, d.data(), d.size());
  }

  int used() {
    int n = 0;
    for (int i = 0; i < QUOR_NEARBY_MAX; i++) n += quor_nearby_table(&core_)[i].used;
    return n;
  }

  std::vector<uint16_t> dialled() {
    std::vector<uint16_t> out;
    quor_connection* pool = quor_connection_pool(&core_);
    for (int i = 0; i < QUOR_POOL_SIZE; i++)
      if (pool[i].state != QUOR_CONN_FREE) out.push_back(pool[i].remote_port);
    return out;
  }

  int listen_fd_ = -1;
  uint16_t port_ = 0;
};

TEST_F(Nearby, BroadcastAnnouncesEachLocalIdentityUpToTen) {
  add_identity(id_of(0x10), 0x10, true, "Alice");
  add_identity(id_of(0x11), 0x11, false, "a contact");
  quor_nearby_broadcast_all(&core_);
  ASSERT_EQ(sent.size(), 1u);
  const Bytes& d = sent[0];
  ASSERT_GE(d.size(), 3u);
  EXPECT_EQ(d[0], 'Q');
  EXPECT_EQ(d[1], '.');
  EXPECT_LE(d.size(), 332u);
  CborIn m(Bytes(d.begin() + 2, d.end()));
  EXPECT_EQ(m.keys(""), (std::vector<std::string>{"name", "uid", "signerId", "wuid", "whid", "pubkey", "transports"}));
  EXPECT_EQ(m.text("name"), "Alice");
  EXPECT_EQ(m.bytes("uid"), id_of(0x10));
  EXPECT_EQ(m.bytes("signerId"), keys_of(0x10).signer_id);
  EXPECT_EQ(m.bytes("wuid"), keys_of(0x10).signer_id);
  EXPECT_EQ(m.bytes("pubkey"), keys_of(0x10).pubkey);
  EXPECT_EQ(m.bytes("whid"), id_of(0x33));

  // Claiming adds the flag; the broadcast flag off (option -b) sends nothing at all.
  sent.clear();
  core_.claim = true;
  quor_nearby_broadcast_identity(&core_, id_of(0x10).data());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(CborIn(Bytes(sent[0].begin() + 2, sent[0].end())).boolean("claim"), true);
  sent.clear();
  core_.nearby_broadcast = false;
  quor_nearby_broadcast_all(&core_);
  quor_nearby_broadcast_identity(&core_, id_of(0x10).data());
  EXPECT_TRUE(sent.empty());
  core_.nearby_broadcast = true;

  // Ten local identities are all announced; with an eleventh nothing is.
  for (uint8_t i = 1; i < 10; i++) add_identity(id_of(static_cast<uint8_t>(0x20 + i)), static_cast<uint8_t>(0x20 + i), true);
  sent.clear();
  quor_nearby_broadcast_all(&core_);
  EXPECT_EQ(sent.size(), 10u);
  add_identity(id_of(0x2F), 0x2F, true);
  sent.clear();
  quor_nearby_broadcast_all(&core_);
  EXPECT_TRUE(sent.empty()) << sent.size() << " datagrams with 11 local identities";
}

TEST_F(Nearby, WhatIsHeardIsKeptWithTheAnnouncedAddress) {
  // A datagram this core built, heard by a core on another host. A machine with no
  // address beyond loopback announces no transport, and what names none is not kept:
  // then a remote core's announcement naming an address stands in for it.
  add_identity(id_of(0x10), 0x10, true, "Alice");
  quor_nearby_broadcast_identity(&core_, id_of(0x10).data());
  ASSERT_EQ(sent.size(), 1u);
  Bytes own = sent[0];
  char ip[64];
  quor_host_get_local_ip(&core_, ip, sizeof ip);
  hear(own);
  if (ip[0]) {
    EXPECT_EQ(used(), 1) << "its own announcement is kept (and never listed or dialled)";
  } else {
    EXPECT_EQ(used(), 0) << "no transport, nothing to dial";
    Announce remote;
    remote.name = "Alice";
    remote.uid = id_of(0x10);
    remote.keys = keys_of(0x10);
    remote.hid = id_of(0x33);
    remote.transports = {"quor://10.1.2.3:37009"};
    own = remote.datagram();
    snprintf(ip, sizeof ip, "10.1.2.3");
  }
  quor_nearby_clear(&core_);
  memset(core_.host_id, 0x34, 32);
  changes = 0;
  hear(own);
  quor_nearby_entry* e = quor_nearby_find_host(&core_, id_of(0x10).data(), id_of(0x33).data());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(changes, 1);
  EXPECT_STREQ(e->name, "Alice");
  EXPECT_EQ(e->kind, QUOR_NEARBY_LOCAL);
  EXPECT_EQ(Bytes(e->pubkey, e->pubkey + 32), keys_of(0x10).pubkey);
  in_addr a;
  ASSERT_EQ(inet_pton(AF_INET, ip, &a), 1);
  EXPECT_EQ(memcmp(e->ip, &a, 4), 0) << "the address of the transport, not of the datagram";
  EXPECT_EQ(e->port, 37009);

  // Without a uid the signer id stands for it; a transport that is not
  // quor:// keeps the sender's address with no port.
  Announce no_uid;
  no_uid.with_uid = false;
  no_uid.transports = {"relay://10.1.2.3:40000"};
  hear(no_uid.datagram());
  e = quor_nearby_find(&core_, no_uid.keys.signer_id.data());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->port, 0);
  EXPECT_EQ(Bytes(e->ip, e->ip + 4), (Bytes{10, 0, 0, 7}));
}

TEST_F(Nearby, MalformedOrForgedAnnouncementsAreIgnored) {
  Announce good;
  Bytes ok = good.datagram();
  struct Case {
    const char* what;
    Bytes datagram;
  } cases[] = {
      {"second magic byte differs", [&] { Bytes d = ok; d[1] = ','; return d; }()},
      {"first magic byte differs", [&] { Bytes d = ok; d[0] = 'q'; return d; }()},
      {"magic only", Bytes{'Q', '.'}},
      {"map cut short", Bytes(ok.begin(), ok.end() - 20)},
      {"string longer than the datagram",
       [] { Bytes d{'Q', '.', 0xBF, 0x64, 'n', 'a', 'm', 'e', 0x78, 200, 'x'}; return d; }()},
      {"no signer id", [] { Announce a; a.with_signer = false; return a.datagram(); }()},
      {"no pubkey", [] { Announce a; a.with_pubkey = false; return a.datagram(); }()},
      {"pubkey of another signer", [] { Announce a; a.pubkey_override = keys_of(0x99).pubkey; return a.datagram(); }()},
      {"no transport", [] { Announce a; a.transports.clear(); return a.datagram(); }()},
      {"name too long", [] { Announce a; a.name = std::string(48, 'n'); return a.datagram(); }()},
      {"bad address", [] { Announce a; a.transports = {"quor://10.0.0:5"}; return a.datagram(); }()},
      {"bad port", [] { Announce a; a.transports = {"quor://10.0.0.1:x"}; return a.datagram(); }()},
  };
  for (const auto& c : cases) {
    hear(c.datagram);
    EXPECT_EQ(used(), 0) << c.what;
  }
  EXPECT_EQ(changes, 0);
  hear(ok);
  EXPECT_EQ(used(), 1) << "the unbent announcement is kept";
}

TEST_F(Nearby, ChangesSignalOnceAndSilentEntriesExpire) {
  Announce a;
  hear(a.datagram());
  EXPECT_EQ(changes, 1);
  a.claim = true;
  hear(a.datagram());
  EXPECT_EQ(changes, 2) << "the claim flag changed";
  hear(a.datagram());
  EXPECT_EQ(changes, 2) << "nothing changed";
  EXPECT_EQ(quor_nearby_find(&core_, a.uid.data())->claim, 1);

  // Silent for 31 seconds: gone when the next datagram from anyone arrives.
  core_.clock = 31;
  Announce other;
  other.uid = id_of(0x51);
  other.hid = id_of(0x71);
  hear(other.datagram());
  EXPECT_EQ(quor_nearby_find(&core_, a.uid.data()), nullptr);
  EXPECT_NE(quor_nearby_find(&core_, other.uid.data()), nullptr);
  EXPECT_EQ(changes, 4) << "one for the expiry, one for the new entry";
}

TEST_F(Nearby, TheTableHoldsSixtyFourAndDropsTheRest) {
  for (int i = 0; i < QUOR_NEARBY_MAX + 6; i++) {
    Announce a;
    a.hid = id_of(static_cast<uint8_t>(i));
    const char from[4] = {10, 0, 1, static_cast<char>(i / 4)};  // four from each address
    hear(a.datagram(), from);
  }
  EXPECT_EQ(used(), QUOR_NEARBY_MAX);
  EXPECT_EQ(changes, QUOR_NEARBY_MAX);
  // A contact-request entry finds no room either; its buffers are released.
  quor_nearby_entry req{};
  req.kind = QUOR_NEARBY_CONTACT_REQ;
  req.meta = static_cast<uint8_t*>(quor_platform_malloc(16));
  req.meta_len = 16;
  EXPECT_EQ(quor_nearby_add(&core_, &req), QUOR_ERR_FULL);
  quor_nearby_clear(&core_);
  EXPECT_EQ(used(), 0);
  req.meta = nullptr;
  req.meta_len = 0;
  EXPECT_EQ(quor_nearby_add(&core_, &req), QUOR_OK) << "room again after a clear";
}

// One address forging announcements (each with a signerId that hashes its
// pubkey) gets its share of the table and no more; a contact or an own
// identity heard into a full table takes a stranger's slot.
TEST_F(Nearby, ForgedAnnouncementsFromOneAddressLeaveRoomForTheRealNeighbours) {
  const Bytes me = id_of(0x10), friend_uid = id_of(0x20);
  add_identity(me, 0x10, true);
  add_identity(friend_uid, 0x20, false, "friend");
  ASSERT_EQ(quor_identity_contact_add(&core_, me.data(), friend_uid.data()), QUOR_OK);
  const std::string here = "quor://127.0.0.1:" + std::to_string(port_);  // the test's own listener
  auto forged = [&](int i) {
    Announce a;
    a.uid = id_of(static_cast<uint8_t>(0x80 + i));
    a.keys = keys_of(static_cast<uint8_t>(0x80 + i));
    a.hid = id_of(static_cast<uint8_t>(0x80 + i));
    a.transports = {here};
    return a;
  };
  Announce neighbour;
  const char* forger = "\x0a\x00\x00\x09";
  for (int i = 0; i < QUOR_NEARBY_MAX; i++) hear(forged(i).datagram(), forger);
  EXPECT_EQ(used(), QUOR_NEARBY_PER_SOURCE);
  hear(neighbour.datagram(), "\x0a\x00\x00\x07");
  EXPECT_NE(quor_nearby_find(&core_, neighbour.uid.data()), nullptr);

  // Strangers from many addresses fill the table; the neighbour, heard first, stays.
  for (int i = 0; i < 2 * QUOR_NEARBY_MAX; i++) {
    Announce a = forged(QUOR_NEARBY_MAX + i);
    const char from[4] = {10, 0, 2, static_cast<char>(i / QUOR_NEARBY_PER_SOURCE)};
    hear(a.datagram(), from);
  }
  EXPECT_EQ(used(), QUOR_NEARBY_MAX);
  EXPECT_NE(quor_nearby_find(&core_, neighbour.uid.data()), nullptr);
  // The full table still takes a contact, and another host of an own identity.
  Announce contact;
  contact.uid = friend_uid;
  contact.keys = keys_of(0x20);
  contact.transports = {here};
  core_.clock = 5;
  hear(neighbour.datagram(), "\x0a\x00\x00\x07");
  hear(contact.datagram(), forger);
  Announce twin;
  twin.uid = me;
  twin.keys = keys_of(0x10);
  twin.hid = id_of(0x71);
  twin.transports = {here};
  hear(twin.datagram(), forger);
  EXPECT_EQ(used(), QUOR_NEARBY_MAX);
  EXPECT_NE(quor_nearby_find(&core_, friend_uid.data()), nullptr);
  EXPECT_NE(quor_nearby_find_host(&core_, me.data(), twin.hid.data()), nullptr);
  EXPECT_NE(quor_nearby_find(&core_, neighbour.uid.data()), nullptr);
  // Another stranger finds no room.
  hear(forged(3 * QUOR_NEARBY_MAX).datagram(), "\x0a\x00\x00\x08");
  EXPECT_EQ(quor_nearby_find(&core_, forged(3 * QUOR_NEARBY_MAX).uid.data()), nullptr);
}

// Announcements that carry a contact's uid with keys of their own are a
// stranger's: they take the sending address's share, a real neighbour and the
// real contact are still heard, and a lookup of the contact finds only its
// own row. Even its real key copied from one address holds only a share.
TEST_F(Nearby, AContactsUidWithAnotherKeyIsAStranger) {
  const Bytes me = id_of(0x10), friend_uid = id_of(0x20);
  add_identity(me, 0x10, true);
  add_identity(friend_uid, 0x20, false, "friend");
  ASSERT_EQ(quor_identity_contact_add(&core_, me.data(), friend_uid.data()), QUOR_OK);
  const char* forger = "\x0a\x00\x00\x09";
  for (int i = 0; i < 70; i++) {
    Announce a;
    a.uid = friend_uid;
    a.keys = keys_of(static_cast<uint8_t>(0x80 + i));
    a.hid = id_of(static_cast<uint8_t>(0x80 + i));
    a.transports = {"quor://10.0.0.9:1"};
    hear(a.datagram(), forger);
  }
  EXPECT_EQ(used(), QUOR_NEARBY_PER_SOURCE);
  EXPECT_EQ(quor_nearby_find(&core_, friend_uid.data()), nullptr) << "no forged row speaks for the contact";

  Announce neighbour, contact;
  contact.uid = friend_uid;
  contact.keys = keys_of(0x20);
  contact.hid = id_of(0x21);
  contact.transports = {"quor://10.0.0.20:1"};
  hear(neighbour.datagram(), "\x0a\x00\x00\x07");
  hear(contact.datagram(), "\x0a\x00\x00\x14");
  EXPECT_NE(quor_nearby_find(&core_, neighbour.uid.data()), nullptr);
  const quor_nearby_entry* found = quor_nearby_find(&core_, friend_uid.data());
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(Bytes(found->host_id, found->host_id + 32), contact.hid);
  EXPECT_EQ(found->stranger, 0);

  // The contact's own key copied by the forger, with hosts of its own: a share, no more.
  const int before = used();
  for (int i = 0; i < 30; i++) {
    Announce copy = contact;
    copy.hid = id_of(static_cast<uint8_t>(0x30 + i));
    hear(copy.datagram(), forger);
  }
  EXPECT_EQ(used(), before + QUOR_NEARBY_PER_SOURCE);
  EXPECT_NE(quor_nearby_find(&core_, neighbour.uid.data()), nullptr);
}

TEST_F(Nearby, HeardContactsAreDialledAtTheirAnnouncedAddress) {
  const Bytes me = id_of(0x10);
  add_identity(me, 0x10, true);
  Announce bob;
  bob.transports = {"quor://127.0.0.1:" + std::to_string(port_)};
  Announce stranger = bob;
  stranger.uid = id_of(0x60);
  stranger.keys = keys_of(0x60);

  hear(stranger.datagram());
  EXPECT_EQ(dialled(), std::vector<uint16_t>{}) << "not an identity this core knows";

  add_identity(bob.uid, 0x50, false, "Bob");
  hear(bob.datagram());
  EXPECT_EQ(dialled(), std::vector<uint16_t>{}) << "known, but no local identity has it as a contact";

  ASSERT_EQ(quor_identity_contact_add(&core_, me.data(), bob.uid.data()), 0);
  Announce forged = bob;
  forged.keys = keys_of(0x51);  // a key pair that is not one of Bob's signers
  hear(forged.datagram());
  EXPECT_EQ(dialled(), std::vector<uint16_t>{}) << "a signer that is not Bob's";

  hear(bob.datagram());
  ASSERT_EQ(dialled(), std::vector<uint16_t>{port_});
  quor_connection* c = quor_connection_find(&core_, me.data(), bob.uid.data(), bob.hid.data());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(Bytes(c->remote_signer_id, c->remote_signer_id + 32), bob.keys.signer_id);
  hear(bob.datagram());
  EXPECT_EQ(dialled(), std::vector<uint16_t>{port_}) << "one attempt while the first is connecting";

  // The same identity from this core's own host is never dialled.
  quor_connection_disconnect_all(&core_);
  Announce mirror = bob;
  mirror.hid = id_of(0x33);
  hear(mirror.datagram());
  EXPECT_EQ(dialled(), std::vector<uint16_t>{});
}

}  // namespace
