// Presence records: what a reader accepts, and the core's publication and
// lookup on one core record with identities in a temporary directory.
#include "quor-core/dht/presence.h"

#include <arpa/inet.h>
#include <mbedtls/sha256.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "quor-core/base/core.h"
#include "quor-core/base/platform.h"
#include "quor-core/base/status.h"
#include "quor-core/crypto/ed25519/ed25519.h"
#include "quor-core/dht/dht.h"
#include "quor-core/state/identity_db.h"
#include "quor-core/testing/core_fixture.h"
#include "quor-core/testing/quor_test_client.h"

namespace {

using quor_test::Bytes;
using quor_test::CborOut;

// Output callback for the core under test that drops whatever it is given.
int quiet(const char*, va_list) { return 0; }

struct Key {
  uint8_t pub[32];
  uint8_t priv[64];
  // Hashes the public key just as read_signed does, so records built with this sid pass its
  // comparison of sid and pk.
  Bytes sid() const {
    Bytes s(32);
    mbedtls_sha256_ret(pub, 32, s.data(), 0);
    return s;
  }
};

// The seed is one byte repeated, so the same argument gives the same pair each time. Tests can
// call key_of(1) again instead of keeping the key.
Key key_of(uint8_t seed_byte) {
  Key k;
  uint8_t seed[32];
  memset(seed, seed_byte, 32);
  quor_ed25519_keypair(k.pub, k.priv, seed);
  return k;
}

// record || Ed25519(label || ts big-endian || record)
Bytes sign(const Bytes& record, uint64_t ts, const Key& k) {
  // The message is assembled here rather than through the encoder, so the reader is tested against
  // a second construction of the signed bytes. The ts is a separate argument so that it can differ
  // from the one inside the record.
  Bytes msg(QUOR_PRESENCE_LABEL, QUOR_PRESENCE_LABEL + 8);
  for (int i = 7; i >= 0; i--) msg.push_back(static_cast<uint8_t>(ts >> (8 * i)));
  msg.insert(msg.end(), record.begin(), record.end());
  uint8_t sig[64];
  quor_ed25519_sign(sig, msg.data(), msg.size(), k.priv);
  Bytes blob = record;
  blob.insert(blob.end(), sig, sig + 64);
  return blob;
}

// The same uid as the identity that DhtCore tests add with fill 0x0C, which is why record_of can
// also make records for that contact.
const Bytes kUid(32, 0x0C);

Bytes pk_of(const Key& k) { return Bytes(k.pub, k.pub + 32); }

// A record of uid written by hand, so that each field can be made wrong.
Bytes record(uint64_t v, const Bytes& uid, const Bytes& pk, const Bytes& sid, uint64_t ts, int hosts,
             const std::string& transport = "relay://10.0.0.5:4000", size_t pad = 0) {
  CborOut o;
  o.begin_map();
  o.text("v").uint(v);
  o.text("uid").bytes(uid);
  o.text("sid").bytes(sid);
  // An empty pk leaves the field out altogether, for the case of a record without a key.
  if (!pk.empty()) o.text("pk").bytes(pk);
  o.text("ts").uint(ts);
  o.text("f").uint(3);
  o.text("hosts").begin_array();
  for (int i = 0; i < hosts; i++) {
    // Host ids count up from 0xA0, so a test can tell from the first byte which host it reads: the
    // eighth has 0xA7.
    o.begin_map().text("hid").bytes(Bytes(32, static_cast<uint8_t>(0xA0 + i)));
    o.text("t").begin_array().text(transport).end();
    o.end();
  }
  o.end();
  // Padding pushes a well-formed record over the size limit. With 660 bytes of it, the four
  // 32-byte ids bring the total to 788, and the 21-byte transport text alone takes it past 800.
  if (pad) o.text("pad").bytes(Bytes(pad, 0));
  o.end();
  return o.data();
}

// A record of k for the contact kUid.
Bytes record_of(const Key& k, uint64_t ts, int hosts, const std::string& transport = "relay://10.0.0.5:4000") {
  return record(3, kUid, pk_of(k), k.sid(), ts, hosts, transport);
}

Bytes target(const Bytes& uid, const Bytes& sid) {
  uint8_t t[32];
  quor_dht_presence_target(uid.data(), sid.data(), t);
  return Bytes(t, t + 32);
}

TEST(DhtPresence, OnlyARecordOfTheContactSignedByAKnownSignerIsAccepted) {
  // The accepted key sits second in signers, so the valid case passes only if the search goes on
  // after a mismatch. The stranger's key is in neither slot.
  Key mine = key_of(1), other = key_of(2), stranger = key_of(3);
  uint8_t signers[2][32];
  memcpy(signers[0], other.pub, 32);
  memcpy(signers[1], mine.pub, 32);
  Bytes short_sid = mine.sid();
  short_sid.pop_back();
  Bytes good = sign(record_of(mine, 1000, 1), 1000, mine);
  Bytes flipped = good;
  // The signature takes the last 64 bytes, which makes this the sixth byte from the end of the
  // record.
  flipped[flipped.size() - 70] ^= 1;  // a byte of the record under the signature
  // Where a field is made wrong, the record is signed again with the wrong field in it, so the
  // refusal comes from the field's own check and not from a broken signature. The last row is
  // exactly 64 bytes, the longest input that leaves no room for a record.
  struct Case {
    const char* what;
    Bytes blob;
    bool accepted;
  } cases[] = {
      {"valid, second signer", good, true},
      {"version 2", sign(record(2, kUid, pk_of(mine), mine.sid(), 1000, 1), 1000, mine), false},
      {"sid of 31 bytes", sign(record(3, kUid, pk_of(mine), short_sid, 1000, 1), 1000, mine), false},
      {"no key", sign(record(3, kUid, {}, mine.sid(), 1000, 1), 1000, mine), false},
      {"signer not among the contact's", sign(record_of(stranger, 1000, 1), 1000, stranger), false},
      {"sid of a known signer beside another key", sign(record(3, kUid, pk_of(stranger), mine.sid(), 1000, 1), 1000, stranger),
       false},
      {"a known signer's key, signed by another", sign(record_of(mine, 1000, 1), 1000, stranger), false},
      {"another identity's record", sign(record(3, Bytes(32, 0x0D), pk_of(mine), mine.sid(), 1000, 1), 1000, mine), false},
      {"signed over another ts", sign(record_of(mine, 1000, 1), 999, mine), false},
      {"record changed after signing", flipped, false},
      {"record longer than 800 bytes",
       sign(record(3, kUid, pk_of(mine), mine.sid(), 1000, 1, "relay://10.0.0.5:4000", 660), 1000, mine), false},
      {"signature only", Bytes(64, 1), false},
  };
  for (const auto& c : cases) {
    quor_dht_presence_record rec;
    // The row's description is printed on failure, since the line number is the same for all rows.
    EXPECT_EQ(quor_dht_presence_verify(c.blob.data(), c.blob.size(), kUid.data(), signers, 2, &rec), c.accepted)
        << c.what;
  }
}

// What a storing node checks without knowing the identity: the blob is what
// its target and seq claim, so no other key can replace or outrank it.
TEST(DhtPresence, AStoringNodeKeepsOnlyWhatTheTargetClaims) {
  Key owner = key_of(1), stranger = key_of(3);
  Bytes good = sign(record_of(owner, 1000, 1), 1000, owner);
  // A valid record with a higher ts than the owner's, so its refusal under the owner's target
  // comes from the target and not from its age or signature.
  Bytes theirs = sign(record_of(stranger, 2000, 1), 2000, stranger);
  // At 90 bytes the junk is longer than a signature and leaves 26 bytes as the record, so it gets
  // past the length check and reaches the CBOR reader.
  Bytes junk(90, 0x5A);
  struct Case {
    const char* what;
    Bytes target;
    uint64_t seq;
    Bytes blob;
    bool kept;
  } cases[] = {
      {"the owner's record", target(kUid, owner.sid()), 1000, good, true},
      {"seq other than its ts", target(kUid, owner.sid()), 1ull << 63, good, false},
      {"under another identity's target", target(Bytes(32, 0x0D), owner.sid()), 1000, good, false},
      {"a stranger's record under the owner's target", target(kUid, owner.sid()), 2000, theirs, false},
      {"junk with the highest seq", target(kUid, owner.sid()), 1ull << 63, junk, false},
      // Its own target: kept, but no reader holding the owner's keys looks there or believes it.
      {"a stranger's record under its own target", target(kUid, stranger.sid()), 2000, theirs, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(quor_dht_presence_check(c.target.data(), c.seq, c.blob.data(), c.blob.size()), c.kept) << c.what;
}

TEST(DhtPresence, ARecordContributesAtMostEightHostsWithTheirRelays) {
  Key k = key_of(1);
  // Nine hosts are signed, one more than a record can hold after reading. The blob must stay
  // valid, with the ninth host dropped.
  Bytes blob = sign(record_of(k, 77, 9, "relay://r.test:4100"), 77, k);
  quor_dht_presence_record rec;
  ASSERT_TRUE(quor_dht_presence_verify(blob.data(), blob.size(), kUid.data(), &k.pub, 1, &rec));
  EXPECT_EQ(rec.ts, 77u);
  ASSERT_EQ(rec.host_count, 8);
  // The last slot holds the eighth host written, which shows that the order is kept and the
  // surplus is cut from the end.
  EXPECT_EQ(rec.hosts[7].hid[0], 0xA7);
  EXPECT_STREQ(rec.hosts[0].relay, "r.test");
  EXPECT_EQ(rec.hosts[0].relay_port, 4100);
  // A transport without a port names no relay.
  blob = sign(record_of(k, 77, 1, "relay://noport"), 77, k);
  ASSERT_TRUE(quor_dht_presence_verify(blob.data(), blob.size(), kUid.data(), &k.pub, 1, &rec));
  EXPECT_STREQ(rec.hosts[0].relay, "");
}

TEST(DhtPresence, EncodedRecordsReadBack) {
  Key k = key_of(5);
  // Zeroed first because the encoder decides from relay[0] and relay_port whether a host has a
  // relay, and the second host sets neither.
  quor_dht_presence_record rec{};
  memcpy(rec.uid, kUid.data(), 32);
  memcpy(rec.sid, k.sid().data(), 32);
  memcpy(rec.pk, k.pub, 32);
  rec.ts = 1700000000;
  rec.host_count = 2;
  memset(rec.hosts[0].hid, 0x11, 32);
  strcpy(rec.hosts[0].relay, "10.1.2.3");
  rec.hosts[0].relay_port = 40000;
  memset(rec.hosts[1].hid, 0x22, 32);  // no relay: an empty transport list
  // The largest record plus its signature, so no encodable record can fail here for want of space.
  uint8_t blob[QUOR_PRESENCE_RECORD_MAX + 64];
  int n = quor_dht_presence_encode(&rec, k.priv, blob, sizeof blob);
  // An error code or a bare signature must stop the test here, because the next line subtracts 64
  // from n to find the end of the record.
  ASSERT_GT(n, 64);
  quor_test::CborIn in(Bytes(blob, blob + n - 64));
  // Pins the order of the fields as well as their names.
  EXPECT_EQ(in.keys(""), (std::vector<std::string>{"v", "uid", "sid", "pk", "ts", "f", "hosts"}));
  EXPECT_EQ(in.text("hosts.0.t.0").value_or(""), "relay://10.1.2.3:40000");
  // The fallback of 9 makes a missing list fail; only a list that is present and empty counts as
  // 0.
  EXPECT_EQ(in.count("hosts.1.t").value_or(9), 0u);
  quor_dht_presence_record back;
  // The same blob must satisfy both a contact who knows the key and a storing node that knows only
  // target and seq.
  ASSERT_TRUE(quor_dht_presence_verify(blob, static_cast<size_t>(n), kUid.data(), &k.pub, 1, &back));
  EXPECT_TRUE(quor_dht_presence_check(target(kUid, k.sid()).data(), rec.ts, blob, static_cast<size_t>(n)));
  EXPECT_EQ(back.ts, rec.ts);
  EXPECT_EQ(back.f, 3u);
  EXPECT_EQ(back.host_count, 2);
}

// ---- On a core ----------------------------------------------------------------

class DhtCore : public quor_test::CoreFixture {
 protected:
  void SetUp() override {
    // A fatal assertion in a helper only returns from that helper, so the wrapper is needed to
    // stop the set-up as well.
    ASSERT_NO_FATAL_FAILURE(open_core("quor-dht-", quiet, 0x33));
  }
  void TearDown() override {
    // Tests that never start the DHT have no record to release. Otherwise the socket and the
    // engine go first, because both are reached through the record freed last.
    if (core_.dht) {
      close(core_.dht->socket);
      quor_dht_engine_free(&core_.dht->engine);
      quor_platform_free(core_.dht);
    }
    close_core();
  }

  // An identity whose uid is `fill` repeated, signed by k (with its private key when local).
  void add(uint8_t fill, const Key& k, bool local) {
    // Remembered so that target_of can later derive the sid from the fill byte alone.
    keys_[fill] = k;
    quor_identity rec;
    memset(&rec, 0, sizeof rec);
    memset(rec.uid, fill, 32);
    memcpy(rec.signers[0].pubkey, k.pub, 32);
    // The private key and both flags are set together. Without them the identity stands for a
    // contact, whose records can be verified but not signed here.
    if (local) {
      memcpy(rec.signers[0].privkey, k.priv, 64);
      rec.signers[0].has_privkey = 1;
      rec.has_privkey = 1;
    }
    rec.num_signers = 1;
    ASSERT_NE(quor_identity_db_put(&core_, &rec), nullptr);
  }
  void add_host(uint8_t fill, uint8_t hid, const char* transport, bool is_public) {
    quor_host h;
    memset(&h, 0, sizeof h);
    memset(h.host_id, hid, 32);
    // A null transport gives a host with an empty transport list.
    if (transport) {
      strcpy(h.transports[0], transport);
      h.num_transports = 1;
    }
    h.is_public = is_public;
    uint8_t uid[32];
    memset(uid, fill, 32);
    ASSERT_GE(quor_identity_host_put(&core_, uid, &h), 0);
  }
  void start_ready() {
    ASSERT_EQ(quor_dht_init(&core_, 0), QUOR_OK);
    core_.dht->state = QUOR_DHT_READY;  // as after a tick with four good nodes
  }
  // The target of fill's record by the key it was added with.
  Bytes target_of(uint8_t fill) { return target(Bytes(32, fill), keys_[fill].sid()); }
  bool verify(uint8_t fill, const Key& k, quor_dht_presence_record* rec) {
    // A missing item gives false instead of a crash, so callers can assert on the result directly.
    // The given key is the only signer accepted.
    const quor_dht_mutable_item* it = item(fill);
    Bytes uid(32, fill);
    return it && quor_dht_presence_verify(it->blob, it->blob_len, uid.data(), &k.pub, 1, rec);
  }
  std::map<uint8_t, Key> keys_;
  const quor_dht_mutable_item* item(uint8_t fill) {
    return quor_dht_mutable_find(&core_.dht->engine.mutables, target_of(fill).data());
  }

};

TEST_F(DhtCore, TheNodeIdIsTheFirstLocalIdentityElseRandom) {
  ASSERT_EQ(quor_dht_init(&core_, 0), 0);
  EXPECT_FALSE(quor_id_is_zero(core_.dht->node_id));
  EXPECT_EQ(quor_dht_state(&core_), QUOR_DHT_BOOTSTRAPPING);
  EXPECT_NE(quor_dht_socket(&core_), -1);
  EXPECT_EQ(quor_dht_init(&core_, 0), QUOR_ERR);  // already running
  // The first half needed a core without identities. Running the fixture's own steps again gives a
  // fresh one for the second half.
  TearDown();
  SetUp();
  // The contact is added before the local identity, so taking simply the first identity in the
  // database would give 0x0C and fail the test.
  add(0x0C, key_of(9), false);
  add(0x0A, key_of(1), true);
  ASSERT_EQ(quor_dht_init(&core_, 0), 0);
  EXPECT_EQ(Bytes(core_.dht->node_id, core_.dht->node_id + 32), Bytes(32, 0x0A));
}

TEST_F(DhtCore, AnnounceSignsEachLocalIdentitysPublicHosts) {
  Key a = key_of(1), b = key_of(2);
  add(0x0A, a, true);
  add_host(0x0A, 0xA1, "relay://10.1.1.1:4000", true);
  add_host(0x0A, 0xA2, "quor://10.1.1.2:37009", false);  // not public: left out
  add(0x0B, b, true);
  add_host(0x0B, 0xB1, "relay://nocolon", true);  // and no relay configured
  add(0x0C, key_of(3), false);                       // a contact: never published
  EXPECT_EQ(quor_dht_announce(&core_, nullptr, nullptr), QUOR_ERR);  // no DHT yet
  start_ready();
  // Two identities count: 0x0A with one of its two hosts, and 0x0B although its transport yields
  // no relay. The missing callback must not change the count.
  EXPECT_EQ(quor_dht_announce(&core_, nullptr, nullptr), 2);
  ASSERT_NE(item(0x0A), nullptr);
  ASSERT_NE(item(0x0B), nullptr);
  EXPECT_EQ(item(0x0C), nullptr);

  quor_dht_presence_record rec;
  ASSERT_TRUE(verify(0x0A, a, &rec));
  // A storing node refuses an item whose seq differs from the signed ts, so the two must match
  // from the start.
  EXPECT_EQ(item(0x0A)->seq, rec.ts);
  ASSERT_EQ(rec.host_count, 1);
  EXPECT_EQ(rec.hosts[0].hid[0], 0xA1);
  EXPECT_STREQ(rec.hosts[0].relay, "10.1.1.1");
  EXPECT_EQ(rec.hosts[0].relay_port, 4000);
  ASSERT_TRUE(verify(0x0B, b, &rec));
  ASSERT_EQ(rec.host_count, 1);
  EXPECT_STREQ(rec.hosts[0].relay, "");  // published with an empty transport list

  // Kept here only, with no node to put it to: none counts as announced.
  int kept = -1;
  auto done = [](quor_core*, void* user, int k) { *static_cast<int*>(user) = k; };
  EXPECT_EQ(quor_dht_announce(&core_, done, &kept), 2);
  EXPECT_EQ(kept, 0);
  // No wait is left behind once the callback has reported.
  EXPECT_EQ(core_.dht->waits, nullptr);
}

TEST_F(DhtCore, AnIdentityWithoutPublicHostsIsNeitherPublishedNorCounted) {
  add(0x0A, key_of(1), true);
  add_host(0x0A, 0xA1, "relay://10.1.1.1:4000", false);
  start_ready();
  bool called = false;
  auto done = [](quor_core*, void* user, int) { *static_cast<bool*>(user) = true; };
  // A return of 0 also means that the callback will not run, so a caller must not wait for it in
  // that case.
  EXPECT_EQ(quor_dht_announce(&core_, done, &called), 0);
  EXPECT_EQ(item(0x0A), nullptr);
  EXPECT_FALSE(called);
  EXPECT_EQ(core_.dht->waits, nullptr);
}

TEST_F(DhtCore, WithoutARelayTransportTheFirstConfiguredRelayIsPublished) {
  add(0x0A, key_of(1), true);
  add_host(0x0A, 0xA1, "quor://10.1.1.2:37009", true);
  // The configured relay is written without a scheme, unlike host transports, and must still come
  // out as separate address and port.
  strcpy(core_.relay_texts[0], "10.9.8.7:40001");
  core_.relay_count = 1;
  start_ready();
  ASSERT_EQ(quor_dht_announce(&core_, nullptr, nullptr), 1);
  quor_dht_presence_record rec;
  ASSERT_TRUE(verify(0x0A, key_of(1), &rec));
  EXPECT_STREQ(rec.hosts[0].relay, "10.9.8.7");
  EXPECT_EQ(rec.hosts[0].relay_port, 40001);
}

// Nothing may leave this machine: the test's nodes have made-up addresses.
ssize_t drop(void*, int, const uint8_t*, size_t n, int, const sockaddr*, socklen_t) { return static_cast<ssize_t>(n); }

// Three good nodes are not enough and the fourth is, so the test ticks once on each side of that
// limit.
TEST_F(DhtCore, TheTickThatSeesAFourthGoodNodeMakesItReadyAndPublishes) {
  add(0x0A, key_of(1), true);
  add_host(0x0A, 0xA1, "relay://10.1.1.1:4000", true);
  ASSERT_EQ(quor_dht_init(&core_, 0), QUOR_OK);
  // Must be in place before the first tick, as a tick may send to the nodes.
  core_.dht->engine.host.send = drop;
  auto node = [&](int i) {
    Bytes id(32, static_cast<uint8_t>(0x40 + i));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(6881);
    a.sin_addr.s_addr = htonl(0x0A000010u + static_cast<uint32_t>(i));
    return quor_dht_node_new(&core_.dht->engine, id.data(), reinterpret_cast<sockaddr*>(&a), sizeof a,
                             QUOR_DHT_CONFIRM_REPLY);
  };
  // The pointers are kept because the end of the test changes the engine's own nodes through them.
  std::vector<quor_dht_node*> nodes;
  for (int i = 0; i < 3; i++) nodes.push_back(node(i));
  quor_dht_tick(&core_);
  EXPECT_EQ(quor_dht_state(&core_), QUOR_DHT_BOOTSTRAPPING);
  EXPECT_EQ(item(0x0A), nullptr);
  nodes.push_back(node(3));
  quor_dht_tick(&core_);
  EXPECT_EQ(quor_dht_state(&core_), QUOR_DHT_READY);
  EXPECT_NE(item(0x0A), nullptr);  // published in that same tick
  int good, dubious, cached;
  quor_dht_node_counts(&core_, &good, &dubious, &cached);
  EXPECT_EQ(good, 4);
  // With no good node left the DHT is bootstrapping again.
  for (quor_dht_node* n : nodes) n->pinged = 3;
  // With pinged at 3 the nodes no longer count as good, and the state must fall back at the next
  // tick without the nodes being removed.
  quor_dht_tick(&core_);
  EXPECT_EQ(quor_dht_state(&core_), QUOR_DHT_BOOTSTRAPPING);
}

// What there is to publish changes (an identity made, a public host gained):
// the next tick publishes it, not the one 900 s later.
TEST_F(DhtCore, ANewIdentityIsPublishedAtTheTickAfterItGainsAPublicHost) {
  add(0x0A, key_of(1), true);
  add_host(0x0A, 0xA1, "relay://10.1.1.1:4000", true);
  ASSERT_EQ(quor_dht_init(&core_, 0), QUOR_OK);
  core_.dht->engine.host.send = drop;
  // All four nodes exist before the first tick, so that single tick makes the DHT ready and
  // publishes 0x0A.
  for (int i = 0; i < 4; i++) {
    Bytes id(32, static_cast<uint8_t>(0x40 + i));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(6881);
    a.sin_addr.s_addr = htonl(0x0A000010u + static_cast<uint32_t>(i));
    ASSERT_NE(quor_dht_node_new(&core_.dht->engine, id.data(), reinterpret_cast<sockaddr*>(&a), sizeof a,
                                QUOR_DHT_CONFIRM_REPLY),
              nullptr);
  }
  quor_dht_tick(&core_);
  ASSERT_EQ(quor_dht_state(&core_), QUOR_DHT_READY);
  ASSERT_NE(item(0x0A), nullptr);
  // Copied out now, because the item is looked up again after later ticks and compared with this
  // value.
  const uint64_t first_seq = item(0x0A)->seq;
  // The clock moves on a second between ticks (changes publish at most once a second).
  auto next_tick = [&] {
    // Moving the last announcement back a second has the effect of waiting one, without slowing
    // the test.
    core_.dht->last_announce -= 1;
    quor_dht_tick(&core_);
  };
  next_tick();
  EXPECT_EQ(item(0x0A)->seq, first_seq);  // nothing changed: not published again
  // Adding the identity and its host in separate steps, with a tick between them, shows that the
  // host is what makes it publishable.
  add(0x0B, key_of(2), true);
  next_tick();
  EXPECT_EQ(item(0x0B), nullptr);  // no public host yet
  add_host(0x0B, 0xB1, "relay://10.1.1.2:4000", true);
  next_tick();
  ASSERT_NE(item(0x0B), nullptr);
  quor_dht_presence_record rec;
  Key b = key_of(2);
  ASSERT_TRUE(verify(0x0B, b, &rec));
  EXPECT_STREQ(rec.hosts[0].relay, "10.1.1.2");
}

// Tallies what a lookup reports: records passed on, and calls without a record, which mark its
// end.
struct Seen {
  int records = 0;
  int ends = 0;
};

void count(quor_core* core, const uint8_t uid[32], const quor_dht_presence_record* rec, void* user) {
  auto* s = static_cast<Seen*>(user);
  if (rec) {
    s->records++;
    // Applies the record to the identity, so the test can look for its effect in the host list.
    quor_dht_presence_on_record(core, uid, rec, nullptr);
  } else {
    s->ends++;
  }
}

TEST_F(DhtCore, ALookupVerifiesAgainstTheContactsSignersBeforeApplying) {
  Key contact = key_of(7), impostor = key_of(8);
  add(0x0A, key_of(1), true);
  add(0x0C, contact, false);
  uint8_t cuid[32];
  memset(cuid, 0x0C, 32);
  // The user pointer is null and count would write through it, so the lookup must refuse before
  // making any callback.
  EXPECT_EQ(quor_dht_presence_lookup(&core_, cuid, count, nullptr), QUOR_ERR);  // not ready
  start_ready();

  // What a lying node could hand over under the contact's target: a record
  // signed by someone else, or junk with a higher seq. Neither changes anything.
  Bytes forged = sign(record_of(impostor, 50, 1, "relay://10.6.6.6:4000"), 50, impostor);
  Bytes t = target_of(0x0C);
  auto& store = core_.dht->engine.mutables;
  // The store itself takes this blob, although quor_dht_presence_check would refuse it: its sid
  // belongs to the impostor and gives another target. The lookup therefore has to do its own
  // verification.
  ASSERT_EQ(quor_dht_mutable_put(&store, t.data(), 50, forged.data(), forged.size(), nullptr, 0, 1), 1);
  Seen seen;
  ASSERT_EQ(quor_dht_presence_lookup(&core_, cuid, count, &seen), 0);
  // The call succeeds as a lookup, yet the forged record reaches neither the callback nor the host
  // list.
  EXPECT_EQ(seen.records, 0);
  EXPECT_EQ(quor_identity_host_list(&core_, cuid), nullptr);

  // The contact's own record, already stored here, is applied before the call returns.
  Bytes real = sign(record_of(contact, 60, 1, "relay://10.0.0.5:4000"), 60, contact);
  // Emptied so that the forged item cannot influence how the real one is stored or found.
  quor_dht_mutable_free(&store);
  ASSERT_EQ(quor_dht_mutable_put(&store, t.data(), 60, real.data(), real.size(), nullptr, 0, 1), 1);
  // The counts add up across lookups, so they are cleared to show what this one delivers.
  seen = {};
  ASSERT_EQ(quor_dht_presence_lookup(&core_, cuid, count, &seen), 0);
  EXPECT_EQ(seen.records, 1);
  quor_host* h = quor_identity_host_list(&core_, cuid);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->host_id[0], 0xA0);
  // The role marks the host as learnt through the DHT.
  EXPECT_STREQ(h->role, "dht");
  ASSERT_EQ(h->num_transports, 1);
  // The record holds address and port separately, so the text must have been put together again
  // with its scheme.
  EXPECT_STREQ(h->transports[0], "relay://10.0.0.5:4000");

  // An identity without signers cannot be looked up.
  uint8_t unknown[32];
  // No identity was added with this fill, so there are no signers to derive a target from.
  memset(unknown, 0x0E, 32);
  EXPECT_EQ(quor_dht_presence_lookup(&core_, unknown, count, &seen), QUOR_ERR_NOT_FOUND);
}

}  // namespace
