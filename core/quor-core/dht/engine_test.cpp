// The DHT engine against itself: engines on a network in memory with a clock
// and random source of the test's own, so that tokens, the routing table,
// searches and the stores can be driven second by second.
#include "quor-core/dht/engine.h"

#include <arpa/inet.h>
#include <mbedtls/sha256.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "quor-core/base/platform.h"
#include "quor-core/base/status.h"

namespace {

using namespace std::string_literals;
using Bytes = std::vector<uint8_t>;

// Runs several DHT engines in one process by giving each a set of host callbacks that lead back to
// a shared Net. A sent datagram only joins a queue, and pumping hands it to the engine at the
// destination address, whose own sends join the same queue. Time moves in whole seconds when a
// test moves it, so expiry, token rotation and search steps repeat exactly. The fixtures build on
// this: one drives a routing table directly, one asks a single server as an outside client, and
// one lets twelve engines find each other before searching. The stores and tokens are also tested
// alone, with times passed in by hand.
void sha256_pieces(uint8_t* out, size_t outlen, const uint8_t* a, size_t alen, const uint8_t* b, size_t blen,
                   const uint8_t* c, size_t clen) {
  Bytes all;
  if (a) all.insert(all.end(), a, a + alen);
  if (b) all.insert(all.end(), b, b + blen);
  if (c) all.insert(all.end(), c, c + clen);
  uint8_t d[32];
  mbedtls_sha256_ret(all.data(), all.size(), d, 0);
  // Copies at most the 32 bytes of the digest. A caller that wants 8 bytes, as for a token, gets
  // the first 8; one that asks for more than 32 finds the rest of its buffer untouched.
  memcpy(out, d, std::min<size_t>(outlen, 32));
}

sockaddr_in addr(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, ip, &a.sin_addr);
  // The port is kept in network byte order, so 0x1234 lies in memory as 12 34. Code that needs the
  // number has to convert it back.
  a.sin_port = htons(port);
  return a;
}

const sockaddr* sa(const sockaddr_in& a) { return reinterpret_cast<const sockaddr*>(&a); }

// Both sides hold address and port in network order, so they compare without conversion. The
// family is not looked at: this is for IPv4 addresses only.
bool same(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

struct Packet {
  sockaddr_in from, to;
  std::string data;
};

struct Event {
  int kind;
  Bytes data;
  size_t len;  // also for events without data
};

struct Net;

// One engine with its address and what it reported. A pointer to this struct is both the host
// context and the event closure, so every static callback in Net can find its way back from it.
struct Node {
  Net* net = nullptr;
  sockaddr_in address{};
  quor_dht_engine engine{};
  std::vector<Event> events;  // from every callback
};

// Every datagram goes into one queue; pump() delivers them to their engines.
struct Net {
  // Seconds, moved only by run() or by a test that adds to it. Deliveries take no time.
  time_t now = 1000000;
  // The seed is fixed, so every run draws the same numbers in the same order. An extra draw
  // anywhere shifts all that follow.
  std::mt19937 rng{7};
  std::deque<Packet> queue;
  // Held by pointer because each engine keeps its Node's address as context. Nodes stored by value
  // would move when the vector grows and leave those contexts dangling.
  std::vector<std::unique_ptr<Node>> nodes;
  std::vector<Packet> to_outsiders;  // datagrams for addresses with no engine

  static Net* of(void* ctx) { return static_cast<Node*>(ctx)->net; }
  // Only queues the datagram and reports it as sent in full. The receiver runs later, from pump(),
  // so no engine is entered while another is still inside its send. The destination is read as a
  // sockaddr_in, which holds because these engines send over IPv4 alone.
  static ssize_t send(void* ctx, int, const uint8_t* d, size_t n, int, const sockaddr* to, socklen_t) {
    auto* node = static_cast<Node*>(ctx);
    node->net->queue.push_back({node->address, *reinterpret_cast<const sockaddr_in*>(to), std::string(d, d + n)});
    return static_cast<ssize_t>(n);
  }
  static int random_bytes(void* ctx, uint8_t* b, size_t n) {
    for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(of(ctx)->rng());
    return 0;
  }
  // The mask keeps 31 bits, so the result is not negative even where long has 32 bits.
  static long random(void* ctx) { return static_cast<long>(of(ctx)->rng() & 0x7FFFFFFF); }
  static time_t clock(void* ctx) { return of(ctx)->now; }
  // What the host tells valid from invalid: here, a blob that starts "junk" is invalid.
  static bool valid(void*, const uint8_t*, uint64_t, const uint8_t* blob, size_t len) {
    // The length is tested first, so a blob shorter than four bytes is accepted without reading
    // past its end.
    return !(len >= 4 && memcmp(blob, "junk", 4) == 0);
  }

  // Copies the data, so a test can look at it long after the callback has returned. Data may be
  // null while len is not zero: the end of a put carries its count in len alone. Building the
  // range from the null pointer would then read invalid memory, hence the empty vector.
  static void on_event(void* closure, int event, const uint8_t*, const void* data, size_t len) {
    auto* node = static_cast<Node*>(closure);
    const auto* p = static_cast<const uint8_t*>(data);
    node->events.push_back({event, p ? Bytes(p, p + len) : Bytes{}, len});
  }

  // Starts an engine with the given 32-byte id and leaves ownership with the Net. The returned
  // pointer stays good until the Net is destroyed.
  Node* add(const uint8_t id[32], const char* ip, uint16_t port = 6881) {
    auto n = std::make_unique<Node>();
    n->net = this;
    n->address = addr(ip, port);
    quor_dht_host h{};
    h.ctx = n.get();
    h.send = send;
    h.hash = sha256_pieces;
    h.random_bytes = random_bytes;
    h.random = random;
    h.now = clock;
    h.mutable_valid = valid;
    static const uint8_t version[4] = {'Q', 'U', 0, 0};
    // An EXPECT, because the ASSERT macros return without a value and cannot stand in a function
    // that returns one. The 3 need not be an open socket, since send() ignores that argument.
    EXPECT_EQ(quor_dht_engine_init(&n->engine, h, 3, -1, id, version), QUOR_OK);
    nodes.push_back(std::move(n));
    return nodes.back().get();
  }

  void deliver(Node* to, const sockaddr_in& from, const std::string& data) {
    Bytes b(data.begin(), data.end());
    // The buffer gets a zero byte after the datagram, but the length passed on leaves it out: a
    // datagram of 60 bytes goes in as 60 from a buffer of 61. The other parse calls below prepare
    // their buffers the same way.
    b.push_back(0);
    time_t sleep;
    quor_dht_engine_periodic(&to->engine, b.data(), data.size(), sa(from), sizeof from, &sleep, on_event, to);
  }

  void pump() {
    // Deliveries add answers to the queue, so this goes on until the exchange dies down. The guard
    // ends one that never would, after 100000 datagrams, and what is left then stays queued.
    for (int guard = 0; guard < 100000 && !queue.empty(); guard++) {
      // A copy, not a reference: the element is popped before delivery, and the delivery itself
      // pushes onto the queue.
      Packet p = queue.front();
      queue.pop_front();
      Node* to = nullptr;
      // Addresses are expected to be unique. If two nodes shared one, the node added last would
      // get the datagram.
      for (auto& n : nodes)
        if (same(n->address, p.to)) to = n.get();
      if (to) {
        deliver(to, p.from, p.data);
      } else {
        to_outsiders.push_back(p);
      }
    }
  }

  // seconds of the periodic work on every engine, delivering as it goes.
  void run(int seconds) {
    for (int s = 0; s < seconds; s++) {
      // The clock moves first, then every engine does its work for that second, and only then is
      // anything delivered. A whole chain of question and answer therefore fits into one second.
      now++;
      for (auto& n : nodes) {
        // The engine's wish for when to be called next is ignored: it is called every second
        // anyway.
        time_t sleep;
        quor_dht_engine_periodic(&n->engine, nullptr, 0, nullptr, 0, &sleep, on_event, n.get());
      }
      pump();
    }
  }

  ~Net() {
    // The destructor body runs before the members go, so the engines are freed while their Nodes,
    // and the contexts they point to, still exist.
    for (auto& n : nodes) quor_dht_engine_free(&n->engine);
  }
};

// Gives readable ids: id_of(0x10) is 10 followed by 31 bytes of 11. A different fill makes
// distinct ids that share the first byte and so lie in the same part of the id space.
Bytes id_of(uint8_t first, uint8_t fill = 0x11) {
  Bytes id(32, fill);
  id[0] = first;
  return id;
}

class DhtEngine : public ::testing::Test {
 protected:
  // Fixtures with a SetUp of their own call this one first, so the hooks are in place before they
  // add an engine.
  void SetUp() override { quor_platform_install_host_hooks(); }
};

// ---- Tokens, filter ---------------------------------------------------------

TEST_F(DhtEngine, TokenIsTheHashOfSecretAddressAndLittleEndianPort) {
  const uint8_t secret[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  struct Case {
    sockaddr_storage ss;
    Bytes material;  // address bytes, then the port least significant byte first
  };
  std::vector<Case> cases;
  {
    Case c{};
    auto a = addr("10.1.2.3", 0x1234);
    memcpy(&c.ss, &a, sizeof a);
    // Port 0x1234 goes into the hash as 34 12, the reverse of its order in the sockaddr. Hashing
    // the port field straight from memory would give another token.
    c.material = {10, 1, 2, 3, 0x34, 0x12};
    cases.push_back(c);
  }
  {
    Case c{};
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "2001:db8::7", &a.sin6_addr);
    a.sin6_port = htons(6881);
    memcpy(&c.ss, &a, sizeof a);
    c.material.assign(a.sin6_addr.s6_addr, a.sin6_addr.s6_addr + 16);
    // 6881 is 0x1AE1, so the low byte E1 comes first and 1A second.
    c.material.push_back(6881 & 0xFF);
    c.material.push_back(6881 >> 8);
    cases.push_back(c);
  }
  for (const auto& c : cases) {
    Bytes in(secret, secret + 8);
    in.insert(in.end(), c.material.begin(), c.material.end());
    uint8_t want[32];
    mbedtls_sha256_ret(in.data(), in.size(), want, 0);
    uint8_t got[8];
    quor_dht_make_token(sha256_pieces, secret, reinterpret_cast<const sockaddr*>(&c.ss), got);
    // The token is the first 8 bytes of the digest over secret, address and port, in that order.
    EXPECT_EQ(Bytes(got, got + 8), Bytes(want, want + 8));
  }
}

TEST_F(DhtEngine, TokensStayValidForOneRotation) {
  quor_dht_guard g{};
  const uint8_t s1[8] = {1}, s2[8] = {2}, s3[8] = {3};
  // The guard honours the current secret and the one before it. The token is made under s1, so it
  // still holds when s2 comes in and dies when s3 pushes s1 out.
  quor_dht_rotate_secrets(&g, s1);
  auto a = addr("10.0.0.9", 7000);
  uint8_t t[8];
  quor_dht_make_token(sha256_pieces, g.secret, sa(a), t);
  EXPECT_TRUE(quor_dht_token_valid(&g, sha256_pieces, sa(a), t, 8));
  // A correct prefix is not enough: with 7 of the 8 bytes the token is refused.
  EXPECT_FALSE(quor_dht_token_valid(&g, sha256_pieces, sa(a), t, 7));
  auto other_port = addr("10.0.0.9", 7001);
  EXPECT_FALSE(quor_dht_token_valid(&g, sha256_pieces, sa(other_port), t, 8));
  quor_dht_rotate_secrets(&g, s2);
  EXPECT_TRUE(quor_dht_token_valid(&g, sha256_pieces, sa(a), t, 8));
  quor_dht_rotate_secrets(&g, s3);
  EXPECT_FALSE(quor_dht_token_valid(&g, sha256_pieces, sa(a), t, 8));
}

TEST_F(DhtEngine, AddressFilter) {
  struct Case {
    const char* ip;
    uint16_t port;
    bool filtered;
  } v4[] = {
      {"127.0.0.1", 6881, true},   {"127.255.1.2", 6881, true}, {"0.1.2.3", 6881, true},
      {"224.0.0.1", 6881, true},   {"255.255.255.255", 6881, true}, {"10.0.0.1", 0, true},
      {"10.0.0.1", 6881, false},   {"192.168.7.1", 6881, false}, {"172.16.0.1", 1, false},
      {"223.255.255.255", 6881, false},
  };
  for (const auto& c : v4) {
    auto a = addr(c.ip, c.port);
    EXPECT_EQ(quor_dht_address_filtered(sa(a), sizeof a), c.filtered) << c.ip << ":" << c.port;
  }
  struct Case6 {
    const char* ip;
    bool filtered;
  } v6[] = {{"::1", true},  {"::", true},           {"fe80::1", true}, {"febf::1", true}, {"ff02::1", true},
            {"::ffff:10.0.0.1", true}, {"fec0::1", false}, {"2001:db8::1", false}};
  for (const auto& c : v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    inet_pton(AF_INET6, c.ip, &a.sin6_addr);
    a.sin6_port = htons(6881);
    EXPECT_EQ(quor_dht_address_filtered(reinterpret_cast<sockaddr*>(&a), sizeof a), c.filtered) << c.ip;
  }
}

TEST_F(DhtEngine, DatagramsFromFilteredSourcesAreNeverAnswered) {
  Net net;
  Node* n = net.add(id_of(0x10).data(), "10.0.0.1");
  uint8_t buf[512];
  Bytes peer = id_of(0x20);
  quor_dht_envelope env{reinterpret_cast<const uint8_t*>("pn\0\0"), 4, nullptr};
  // The build call fills buf and returns the length, and both happen before the string copies from
  // buf, since arguments are evaluated before the constructor runs. The build() helper further
  // down relies on the same order.
  std::string ping(reinterpret_cast<char*>(buf), quor_dht_build_ping(buf, sizeof buf, env, peer.data()));
  for (const char* ip : {"127.0.0.1", "224.0.0.5", "0.0.0.7"}) net.deliver(n, addr(ip, 6881), ping);
  net.deliver(n, addr("10.0.0.2", 0), ping);
  EXPECT_TRUE(net.queue.empty());
  // The same ping from an allowed source is answered, which shows that the silence before came
  // from the addresses and not from a malformed datagram.
  net.deliver(n, addr("10.0.0.2", 6881), ping);
  ASSERT_EQ(net.queue.size(), 1u);
  quor_dht_message m;
  Bytes reply(net.queue.front().data.begin(), net.queue.front().data.end());
  reply.push_back(0);
  ASSERT_EQ(quor_dht_parse(reply.data(), reply.size() - 1, &m), QUOR_DHT_PARSE_OK);
  EXPECT_EQ(m.kind, QUOR_DHT_MSG_REPLY);
  EXPECT_EQ(Bytes(m.id, m.id + 32), id_of(0x10));
}

// ---- Stores -------------------------------------------------------------------

TEST_F(DhtEngine, StoredPeersAndItemsExpire) {
  quor_dht_peer_store peers{};
  quor_dht_mutable_store items{};
  Bytes h = id_of(1);
  const uint8_t ip[4] = {10, 0, 0, 1};
  const time_t t0 = 5000;
  ASSERT_EQ(quor_dht_peer_store_put(&peers, h.data(), ip, 4, 7000, t0), 1);
  // The same address with another port counts as a second peer, with an age of its own.
  ASSERT_EQ(quor_dht_peer_store_put(&peers, h.data(), ip, 4, 7001, t0 + 100), 1);
  ASSERT_EQ(quor_dht_mutable_put(&items, h.data(), 1, ip, 4, nullptr, 0, t0), 1);

  // An entry lives through an age of exactly the TTL and goes one second later. The first peer,
  // put at 5000, survives 5000 + TTL and is gone at 5001 + TTL; the second, put at 5100, lasts
  // until 5101 + TTL. When the last peer goes, the record for the hash goes with it, so the lookup
  // gives null and the count is 0.
  quor_dht_peer_store_expire(&peers, t0 + QUOR_DHT_PEER_TTL);
  EXPECT_EQ(quor_dht_peer_store_find(&peers, h.data())->numpeers, 2);
  quor_dht_peer_store_expire(&peers, t0 + QUOR_DHT_PEER_TTL + 1);
  EXPECT_EQ(quor_dht_peer_store_find(&peers, h.data())->numpeers, 1);
  quor_dht_peer_store_expire(&peers, t0 + 100 + QUOR_DHT_PEER_TTL + 1);
  EXPECT_EQ(quor_dht_peer_store_find(&peers, h.data()), nullptr);
  EXPECT_EQ(peers.count, 0);

  quor_dht_mutable_expire(&items, t0 + QUOR_DHT_MUTABLE_TTL);
  EXPECT_EQ(quor_dht_mutable_foreach(&items, nullptr, nullptr), 1);
  quor_dht_mutable_expire(&items, t0 + QUOR_DHT_MUTABLE_TTL + 1);
  EXPECT_EQ(quor_dht_mutable_foreach(&items, nullptr, nullptr), 0);
  quor_dht_peer_store_free(&peers);
  quor_dht_mutable_free(&items);
}

TEST_F(DhtEngine, MutableItemsKeepTheHighestSeqWithinTheirBound) {
  quor_dht_mutable_store items{};
  Bytes t = id_of(9);
  const uint8_t a[1] = {'a'}, b[1] = {'b'};
  EXPECT_EQ(quor_dht_mutable_put(&items, t.data(), 5, a, 1, nullptr, 0, 100), 1);
  // An equal seq with other content does not replace what is held. The 0 means not kept, as
  // opposed to the negative codes for errors.
  EXPECT_EQ(quor_dht_mutable_put(&items, t.data(), 5, b, 1, nullptr, 0, 200), 0);
  EXPECT_EQ(quor_dht_mutable_find(&items, t.data())->blob[0], 'a');
  // The same item again is kept and lives on.
  EXPECT_EQ(quor_dht_mutable_put(&items, t.data(), 5, a, 1, nullptr, 0, 250), 1);
  EXPECT_EQ(quor_dht_mutable_find(&items, t.data())->time, 250);
  EXPECT_EQ(quor_dht_mutable_put(&items, t.data(), 6, b, 1, nullptr, 0, 300), 1);
  EXPECT_EQ(quor_dht_mutable_find(&items, t.data())->blob[0], 'b');
  EXPECT_EQ(quor_dht_mutable_find(&items, t.data())->time, 300);
  // An empty blob is an error even with a newer seq.
  EXPECT_EQ(quor_dht_mutable_put(&items, t.data(), 7, a, 0, nullptr, 0, 300), QUOR_ERR_SIZE);
  // Starts at 1 because the item under t already takes one place, so the loop fills the store
  // exactly. The index is spread over the last two bytes: 258 becomes 1, 2. These puts name no
  // source and are not held to the share of a single address.
  for (int i = 1; i < QUOR_DHT_MUTABLE_MAX; i++) {
    Bytes k = id_of(9);
    k[30] = static_cast<uint8_t>(i >> 8);
    k[31] = static_cast<uint8_t>(i);
    ASSERT_EQ(quor_dht_mutable_put(&items, k.data(), 1, a, 1, nullptr, 0, 400), 1);
  }
  Bytes one_more = id_of(0xEE);
  // A full store refuses a new target and evicts nothing for it: the count stays at the bound and
  // the item under t is still there.
  EXPECT_EQ(quor_dht_mutable_put(&items, one_more.data(), 1, a, 1, nullptr, 0, 400), QUOR_ERR_FULL);
  EXPECT_EQ(quor_dht_mutable_foreach(&items, nullptr, nullptr), QUOR_DHT_MUTABLE_MAX);
  EXPECT_NE(quor_dht_mutable_find(&items, t.data()), nullptr);
  quor_dht_mutable_free(&items);
}

TEST_F(DhtEngine, OneSourceAddressHoldsOnlyItsShareOfTheMutableStore) {
  quor_dht_mutable_store items{};
  const uint8_t flooder[4] = {10, 0, 0, 66}, other[4] = {10, 0, 0, 67};
  const uint8_t v6[16] = {0x20, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 66};  // same last bytes, other family
  const uint8_t a[1] = {'a'}, b[1] = {'b'};
  auto target = [](int i) {
    Bytes k = id_of(0x70);
    k[30] = static_cast<uint8_t>(i >> 8);
    k[31] = static_cast<uint8_t>(i);
    return k;
  };
  int kept = 0;
  // Counts the puts that were kept. Each has a new target, so each would take another place, and
  // past the share they are refused while the store as a whole still has room.
  for (int i = 0; i < 4400; i++) kept += quor_dht_mutable_put(&items, target(i).data(), 1, a, 1, flooder, 4, 100) == 1;
  EXPECT_EQ(kept, QUOR_DHT_MUTABLE_PER_SOURCE);
  // Index 5000, like 4999 below, lies beyond the loop's 4400, so these targets are new to the
  // store and need a free place in the share.
  Bytes fresh = target(5000);
  EXPECT_EQ(quor_dht_mutable_put(&items, fresh.data(), 1, a, 1, flooder, 4, 100), QUOR_ERR_FULL);
  // Others still have room; a newer seq of an item the flooder holds is taken.
  EXPECT_EQ(quor_dht_mutable_put(&items, fresh.data(), 1, a, 1, other, 4, 100), 1);
  EXPECT_EQ(quor_dht_mutable_put(&items, target(4999).data(), 1, a, 1, v6, 16, 100), 1);
  // Target 0 is already held, so this is an update with a higher seq and not a new entry. The
  // source that first stored an item does not own it.
  EXPECT_EQ(quor_dht_mutable_put(&items, target(0).data(), 2, b, 1, other, 4, 100), 1);
  // Expiry gives the share back.
  quor_dht_mutable_expire(&items, 100 + QUOR_DHT_MUTABLE_TTL + 1);
  // Everything was stored at time 100 and has just expired, so the source that was at its limit
  // can store again.
  EXPECT_EQ(quor_dht_mutable_put(&items, fresh.data(), 3, a, 1, flooder, 4, 8000), 1);
  quor_dht_mutable_free(&items);
}

TEST_F(DhtEngine, PeerRecordsAreBounded) {
  quor_dht_peer_store peers{};
  Bytes h = id_of(2);
  for (int i = 0; i < QUOR_DHT_PEERS_MAX; i++) {
    // The index becomes the last two bytes of the address, so each peer is distinct: 300 gives
    // 10.1.1.44.
    const uint8_t ip[4] = {10, 1, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
    ASSERT_EQ(quor_dht_peer_store_put(&peers, h.data(), ip, 4, 7000, 1), 1);
  }
  const uint8_t extra[4] = {10, 2, 0, 0};
  // One peer too many gets 0, not an error code, and none of the stored peers makes way for it.
  EXPECT_EQ(quor_dht_peer_store_put(&peers, h.data(), extra, 4, 7000, 1), 0);
  EXPECT_EQ(quor_dht_peer_store_find(&peers, h.data())->numpeers, QUOR_DHT_PEERS_MAX);
  quor_dht_peer_store_free(&peers);
}

// ---- Routing table -------------------------------------------------------------

struct Table : DhtEngine {
  Net net;
  Node* self = nullptr;
  int next_ip = 1;

  void SetUp() override {
    DhtEngine::SetUp();
    // With an own id of all zeros, the distance of a node from us is simply its id. First bytes
    // below 0x80 then lie in the same half as we do.
    self = net.add(Bytes(32, 0).data(), "10.9.9.9");
  }
  // A node that replied to us.
  quor_dht_node* replied(const Bytes& id) {
    int i = next_ip++;
    char ip[32];
    snprintf(ip, sizeof ip, "10.0.%d.%d", i / 250, i % 250 + 1);
    auto a = addr(ip, 6881);
    // A node entered as having replied counts as good at once, with no exchange of datagrams.
    return quor_dht_node_new(&self->engine, id.data(), sa(a), sizeof a, QUOR_DHT_CONFIRM_REPLY);
  }
  std::vector<quor_dht_bucket*> buckets() {
    std::vector<quor_dht_bucket*> out;
    for (quor_dht_bucket* b = self->engine.tables[0].buckets; b; b = b->next) out.push_back(b);
    return out;
  }
};

TEST_F(Table, TheOwnBucketSplitsWhenItOverflowsWithGoodNodes) {
  // Own id is zero: ids with the top bit set fall in the far half.
  for (int i = 0; i < QUOR_DHT_BUCKET_CAPACITY; i++) {
    // Even indexes go to the near half and odd ones to the far half, 64 each. The fill byte makes
    // the ids differ.
    Bytes id = id_of(static_cast<uint8_t>(i % 2 ? 0x80 : 0x01), static_cast<uint8_t>(i));
    ASSERT_NE(replied(id), nullptr) << i;
  }
  // A bucket that is exactly full stays whole. Only the next node forces the split, after which
  // the near half holds its 64 and the far half 64 plus the newcomer, 65.
  ASSERT_EQ(buckets().size(), 1u);
  EXPECT_EQ(buckets()[0]->count, QUOR_DHT_BUCKET_CAPACITY);
  ASSERT_NE(replied(id_of(0x90, 0xAB)), nullptr);  // the 129th
  auto bs = buckets();
  ASSERT_EQ(bs.size(), 2u);
  EXPECT_EQ(bs[1]->first[0], 0x80);
  EXPECT_EQ(bs[0]->capacity, 64);   // holds the own id
  EXPECT_EQ(bs[1]->capacity, 128);  // split off
  EXPECT_EQ(bs[0]->count, 64);
  EXPECT_EQ(bs[1]->count, 65);
  int good = 0;
  EXPECT_EQ(quor_dht_engine_nodes(&self->engine, AF_INET, &good, nullptr, nullptr, nullptr), 129);
  EXPECT_EQ(good, 129);
}

TEST_F(Table, AFullBucketWithADubiousNodePingsItInsteadOfSplitting) {
  for (int i = 0; i < QUOR_DHT_BUCKET_CAPACITY; i++) ASSERT_NE(replied(id_of(0x01, static_cast<uint8_t>(i))), nullptr);
  net.now += 901;  // every node is now dubious (not heard from for 900 s)
  // The engine keeps its own copy of the time. This test calls the table directly and not through
  // the periodic function, so the copy has to be moved by hand.
  self->engine.now = net.now;
  // Cleared so that the one datagram counted below is known to come from the newcomer's arrival.
  net.queue.clear();
  EXPECT_EQ(replied(id_of(0x02)), nullptr);
  EXPECT_EQ(buckets().size(), 1u);
  ASSERT_EQ(net.queue.size(), 1u);  // one ping to a dubious node
  EXPECT_NE(net.queue.front().data.find("4:ping"), std::string::npos);
  EXPECT_EQ(buckets()[0]->cached.ss_family, AF_INET);  // the newcomer waits as candidate
}

TEST_F(Table, NodesThatMayNeverEnterTheTable) {
  Bytes own(32, 0);
  auto lo = addr("127.0.0.1", 6881), mc = addr("239.1.1.1", 6881), p0 = addr("10.0.0.3", 0), ok = addr("10.0.0.3", 1);
  // The address is the one accepted at the end of the test, so this refusal is due to the id
  // alone. The loop below turns it round: an id that is fine, with addresses that are not.
  EXPECT_EQ(quor_dht_node_new(&self->engine, own.data(), sa(ok), sizeof ok, QUOR_DHT_CONFIRM_REPLY), nullptr);
  Bytes id = id_of(0x44);
  for (const auto& a : {lo, mc, p0})
    EXPECT_EQ(quor_dht_node_new(&self->engine, id.data(), sa(a), sizeof a, QUOR_DHT_CONFIRM_REPLY), nullptr);
  EXPECT_NE(quor_dht_node_new(&self->engine, id.data(), sa(ok), sizeof ok, QUOR_DHT_CONFIRM_REPLY), nullptr);
}

TEST_F(Table, ANamedNodeKeepsItsAddressUnlessSilentFor900Seconds) {
  Bytes id = id_of(0x55);
  auto first = addr("10.0.0.5", 1000), second = addr("10.0.0.6", 1000);
  quor_dht_node* n = quor_dht_node_new(&self->engine, id.data(), sa(first), sizeof first, QUOR_DHT_CONFIRM_QUERY);
  ASSERT_NE(n, nullptr);
  // The node was heard from directly, while the second address comes only from somebody naming it.
  // Such hearsay could otherwise redirect a live node. After 901 s of silence the same call is
  // believed, and the entry is changed in place, so n still points to it.
  quor_dht_node_new(&self->engine, id.data(), sa(second), sizeof second, QUOR_DHT_CONFIRM_NAMED);
  EXPECT_TRUE(same(*reinterpret_cast<sockaddr_in*>(&n->ss), first));
  self->engine.now += 901;
  quor_dht_node_new(&self->engine, id.data(), sa(second), sizeof second, QUOR_DHT_CONFIRM_NAMED);
  EXPECT_TRUE(same(*reinterpret_cast<sockaddr_in*>(&n->ss), second));
}

TEST_F(Table, ClosestGoodNodesComeNearestFirst) {
  std::vector<Bytes> ids;
  std::mt19937 rng(3);
  for (int i = 0; i < 40; i++) {
    Bytes id(32);
    for (auto& b : id) b = static_cast<uint8_t>(rng());
    id[0] |= 0x01;  // never the own (zero) id
    ids.push_back(id);
    ASSERT_NE(replied(id), nullptr);
  }
  // One dubious node that is the closest of all must not be offered.
  Bytes target = ids[7];
  // One flipped bit puts ids[7] at distance 1, so it would head the list if it were not for the
  // unanswered pings set on it next.
  target[31] ^= 1;
  quor_dht_find_node(&self->engine, ids[7].data(), AF_INET)->pinged = 3;

  uint8_t out[8 * QUOR_DHT_NODE4_LEN];
  int n = quor_dht_closest_good_nodes(&self->engine, target.data(), AF_INET, out);
  ASSERT_EQ(n, 8);
  std::vector<Bytes> expected(ids);
  // Leaves out the dubious node, then sorts the rest by XOR distance to the target. The engine
  // must give the first eight of this list in the same order.
  expected.erase(expected.begin() + 7);
  std::sort(expected.begin(), expected.end(), [&](const Bytes& a, const Bytes& b) {
    return quor_dht_xor_cmp(a.data(), b.data(), target.data()) < 0;
  });
  // An entry takes 38 bytes: 32 of id, 4 of address and 2 of port. Entry 2 thus starts at byte 76.
  for (int i = 0; i < 8; i++) EXPECT_EQ(Bytes(out + i * 38, out + i * 38 + 32), expected[i]) << i;
}

TEST_F(Table, UnansweredQueriesExpireANode) {
  quor_dht_node* n = replied(id_of(0x66));
  ASSERT_NE(n, nullptr);
  // Four queries with no reply in between are enough for the node to be dropped at the next
  // expiry.
  for (int i = 0; i < 4; i++) quor_dht_pinged(&self->engine, n, nullptr);
  quor_dht_expire_buckets(&self->engine, AF_INET);
  EXPECT_EQ(quor_dht_find_node(&self->engine, id_of(0x66).data(), AF_INET), nullptr);
  // The next expiry is set at random between 120 and 359 s ahead, so only the range can be
  // checked.
  EXPECT_GE(self->engine.expire_time, self->engine.now + 120);
  EXPECT_LT(self->engine.expire_time, self->engine.now + 360);
}

// ---- Queries a node answers -------------------------------------------------------

struct Queries : DhtEngine {
  Net net;
  Node* server = nullptr;
  // No engine has this address, and these tests deliver straight to the server without pumping.
  // What the server sends therefore stays in the queue, where answers() reads it.
  sockaddr_in client = addr("10.0.0.77", 5555);
  Bytes client_id = id_of(0x77);

  void SetUp() override {
    DhtEngine::SetUp();
    server = net.add(id_of(0x10).data(), "10.0.0.1");
  }
  // The answers (replies and errors) the server sent since the queue was cleared;
  // its own maintenance queries are left out.
  std::vector<std::string> answers() {
    std::vector<std::string> out;
    for (const Packet& p : net.queue) {
      Bytes b(p.data.begin(), p.data.end());
      b.push_back(0);
      quor_dht_message m;
      if (quor_dht_parse(b.data(), p.data.size(), &m) != QUOR_DHT_PARSE_OK) continue;
      if (m.kind == QUOR_DHT_MSG_REPLY || m.kind == QUOR_DHT_MSG_ERROR) out.push_back(p.data);
    }
    return out;
  }
  // Sends the datagram as the client and returns the server's one answer.
  quor_dht_message ask(const std::string& datagram) {
    net.queue.clear();
    net.deliver(server, client, datagram);
    quor_dht_message m{};
    auto got = answers();
    // Not an ASSERT, since this function returns a value. When no answer came, the caller gets a
    // zeroed message and raw keeps the answer from before.
    EXPECT_EQ(got.size(), 1u);
    if (got.empty()) return m;
    raw = got[0];
    Bytes b(raw.begin(), raw.end());
    b.push_back(0);
    EXPECT_EQ(quor_dht_parse(b.data(), raw.size(), &m), QUOR_DHT_PARSE_OK);
    return m;
  }
  // The bytes of the last answer, for checks on text that the parsed message does not show.
  std::string raw;
  quor_dht_envelope env(const char* tid) { return {reinterpret_cast<const uint8_t*>(tid), 4, nullptr}; }
  std::string build(int len, const uint8_t* buf) { return std::string(reinterpret_cast<const char*>(buf), len); }
  // Gets a token the way a real client would, from the reply to a get_peers. It is bound to the
  // client's address and port, so it serves only datagrams sent from there.
  Bytes token() {
    uint8_t buf[512];
    Bytes h = id_of(0x33);
    quor_dht_message m = ask(build(quor_dht_build_get_peers(buf, sizeof buf, env("gp\0\0"), client_id.data(), h.data()), buf));
    return Bytes(m.token, m.token + m.token_len);
  }
};

TEST_F(Queries, AnnounceNeedsTheTokenOfItsSource) {
  uint8_t buf[512];
  Bytes h = id_of(0x33), tok = token();
  ASSERT_EQ(tok.size(), 8u);
  // Has the right length, so it is refused for its value and not for its size.
  Bytes bad(8, 'x');
  ask(build(quor_dht_build_announce_peer(buf, sizeof buf, env("ap\0\0"), client_id.data(), h.data(), 7000, bad.data(), 8),
            buf));
  EXPECT_NE(raw.find("Announce_peer with wrong token"), std::string::npos);
  quor_dht_message m =
      ask(build(quor_dht_build_announce_peer(buf, sizeof buf, env("ap\0\0"), client_id.data(), h.data(), 7000, tok.data(), 8),
                buf));
  EXPECT_EQ(m.kind, QUOR_DHT_MSG_REPLY);
  // An error carries its details under the key e, which is written 1:e on the wire.
  EXPECT_EQ(raw.find("1:e"), std::string::npos);
  // The next get_peers names the announced peer.
  m = ask(build(quor_dht_build_get_peers(buf, sizeof buf, env("gp\0\0"), client_id.data(), h.data()), buf));
  // One peer is 4 bytes of address and 2 of port. The address is the source of the announce, while
  // the port is the announced 7000, not the source port 5555. It comes high byte first, 27 then
  // 88, unlike the port inside the token hash.
  ASSERT_EQ(m.values_len, 6u);
  EXPECT_EQ(Bytes(m.values, m.values + 6), (Bytes{10, 0, 0, 77, 7000 >> 8, 7000 & 0xFF}));
}

TEST_F(Queries, AnImpliedPortStoresTheSourcePort) {
  Bytes h = id_of(0x33), tok = token();
  // Written out by hand to set implied_port along with a port of 0. The s suffix keeps the two
  // zero bytes of the transaction id: a plain literal would end at the first of them, and the id
  // of length 4 would swallow the text that follows.
  std::string q = "d1:ad2:id32:" + std::string(client_id.begin(), client_id.end()) + "12:implied_porti1e9:info_hash32:" +
                  std::string(h.begin(), h.end()) + "4:porti0e5:token8:" + std::string(tok.begin(), tok.end()) +
                  "e1:q13:announce_peer1:t4:ap\0\0"s + "1:y1:qe";
  quor_dht_message m = ask(q);
  EXPECT_EQ(m.kind, QUOR_DHT_MSG_REPLY);
  quor_dht_storage* st = quor_dht_peer_store_find(&server->engine.peers, h.data());
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->peers[0].port, 5555);
}

TEST_F(Queries, APutIsAnsweredWithWhetherItWasKept) {
  uint8_t buf[2048];
  Bytes target = id_of(0x44);
  uint8_t gm[512];
  quor_dht_message m =
      ask(build(quor_dht_build_get_mutable(gm, sizeof gm, env("gm\0\0"), client_id.data(), target.data()), gm));
  // The token from this lookup is used for all the puts below, as they come from the same address
  // and port.
  Bytes tok(m.token, m.token + m.token_len);
  auto put = [&](uint64_t seq, const std::string& blob) {
    quor_dht_message a =
        ask(build(quor_dht_build_put_mutable(buf, sizeof buf, env("pm\0\0"), client_id.data(), target.data(), seq,
                                             reinterpret_cast<const uint8_t*>(blob.data()), blob.size(), tok.data(), 8),
                  buf));
    EXPECT_EQ(a.kind, QUOR_DHT_MSG_REPLY) << blob;
    EXPECT_TRUE(a.has_stored) << blob;
    return a.stored;
  };
  // The order matters, since each case meets what the earlier ones left. The first put leaves seq
  // 10 with the blob first, and nothing after it may change that.
  struct Case {
    uint64_t seq;
    std::string blob;
    bool stored;
  } cases[] = {
      {10, "first", true},
      {10, "second", false},            // not newer
      {10, "first", true},              // what is held
      {1ull << 63, "junk 90 bytes", false},  // not valid for the target, whatever its seq
      {9, "older", false},
  };
  for (const auto& c : cases) EXPECT_EQ(put(c.seq, c.blob), c.stored) << c.blob;
  // Reads the item back to show that the refused puts left no trace, least of all the one with the
  // very high seq.
  m = ask(build(quor_dht_build_get_mutable(gm, sizeof gm, env("gm\0\0"), client_id.data(), target.data()), gm));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(m.blob), m.blob_len), "first");
  EXPECT_EQ(m.seq, 10u);
}

TEST_F(Queries, ABrokenReplyBlacklistsItsSender) {
  // A reply for a search that does not exist is not answered; its sender is noted.
  std::string reply = "d1:rd2:id32:" + std::string(client_id.begin(), client_id.end()) + "e1:t4:gp\x99\x99" "1:y1:re";
  net.queue.clear();
  net.deliver(server, client, reply);
  EXPECT_TRUE(answers().empty());
  quor_dht_node* n = quor_dht_find_node(&server->engine, client_id.data(), AF_INET);
  ASSERT_NE(n, nullptr);
  // The sender is entered in the table, but a reply nobody asked for does not count as one: the
  // time of its last reply stays 0.
  EXPECT_EQ(n->reply_time, 0);
  // Transaction ids of another length blacklist the sender: nothing goes to it any more.
  net.deliver(server, client, "d1:rd2:id32:" + std::string(client_id.begin(), client_id.end()) + "e1:t2:gp1:y1:re");
  uint8_t buf[512];
  net.queue.clear();
  net.deliver(server, client,
              build(quor_dht_build_ping(buf, sizeof buf, env("pn\0\0"), client_id.data()), buf));
  EXPECT_TRUE(answers().empty());
  // Goes further than the missing answer: the server's own queries must not go to the sender
  // either.
  for (const Packet& p : net.queue) EXPECT_FALSE(same(p.to, client));
}

TEST_F(Queries, TheRateLimiterDropsABurstBeyond400) {
  uint8_t buf[512];
  std::string ping = build(quor_dht_build_ping(buf, sizeof buf, env("pn\0\0"), client_id.data()), buf);
  int answered = 0;
  // The clock stands still for all 450 pings, so no allowance comes back on the way and exactly
  // the limit is answered.
  for (int i = 0; i < 450; i++) {
    net.queue.clear();
    net.deliver(server, client, ping);
    answered += static_cast<int>(answers().size());
  }
  EXPECT_EQ(answered, QUOR_DHT_RATE_MAX);
  // One second later there is room again for at least this one ping.
  net.now += 1;
  net.queue.clear();
  net.deliver(server, client, ping);
  EXPECT_EQ(answers().size(), 1u);
}

// ---- Searches over many engines -----------------------------------------------------

struct Swarm : DhtEngine {
  Net net;
  void SetUp() override {
    DhtEngine::SetUp();
    // The ids come from a generator of their own, so drawing them does not shift the numbers the
    // engines get.
    std::mt19937 rng(11);
    for (int i = 0; i < 12; i++) {
      Bytes id(32);
      for (auto& b : id) b = static_cast<uint8_t>(rng());
      char ip[32];
      // The node at index i has the address 10.0.1.(i + 1). The search for announced peers below
      // counts on this.
      snprintf(ip, sizeof ip, "10.0.1.%d", i + 1);
      net.add(id.data(), ip);
    }
    // Everyone knows the first node; maintenance does the rest.
    for (size_t i = 1; i < net.nodes.size(); i++) {
      auto& n = net.nodes[i];
      quor_dht_engine_ping_node(&n->engine, sa(net.nodes[0]->address), sizeof(sockaddr_in));
    }
    net.pump();
    // Ten minutes of maintenance, long enough for the nodes to learn of others beyond the first.
    net.run(600);
  }
  int good(Node* n) {
    int g = 0;
    quor_dht_engine_nodes(&n->engine, AF_INET, &g, nullptr, nullptr, nullptr);
    return g;
  }
};

TEST_F(Swarm, NodesLearnEachOtherFromOneBootstrapNode) {
  for (auto& n : net.nodes) EXPECT_GE(good(n.get()), 4);
  // Every address used along the way belonged to a real engine, so none was garbled while nodes
  // passed it on.
  EXPECT_TRUE(net.to_outsiders.empty());
}

TEST_F(Swarm, AMutableItemPutByOneNodeIsFoundByAnother) {
  Bytes target(32, 0x5A);
  const std::string blob = "presence";
  Node* writer = net.nodes[3].get();
  Node* reader = net.nodes[9].get();
  ASSERT_EQ(quor_dht_engine_put_mutable(&writer->engine, target.data(), 77,
                                        reinterpret_cast<const uint8_t*>(blob.data()), blob.size(), Net::on_event, writer),
            1);
  net.pump();
  net.run(60);
  auto done = std::find_if(writer->events.begin(), writer->events.end(),
                           [](const Event& e) { return e.kind == QUOR_DHT_EVENT_PUT_DONE; });
  ASSERT_NE(done, writer->events.end());
  // The writer is left out because it keeps a copy of its own, which the count in the event does
  // not include.
  int holders = 0;
  for (auto& n : net.nodes)
    holders += n.get() != writer && quor_dht_mutable_find(&n->engine.mutables, target.data()) != nullptr;
  EXPECT_GE(holders, 4);
  // The end of the put counts the nodes that said they kept it (the writer's own copy aside).
  EXPECT_EQ(done->len, static_cast<size_t>(holders));

  // The reader has no copy yet unless it is among the closest; clear it to be sure.
  quor_dht_mutable_free(&reader->engine.mutables);
  reader->events.clear();
  ASSERT_EQ(quor_dht_engine_get_mutable(&reader->engine, target.data(), AF_INET, Net::on_event, reader), 1);
  net.pump();
  net.run(60);
  auto found = std::find_if(reader->events.begin(), reader->events.end(),
                            [](const Event& e) { return e.kind == QUOR_DHT_EVENT_MUTABLE; });
  ASSERT_NE(found, reader->events.end());
  EXPECT_EQ(std::string(found->data.begin(), found->data.end()), blob);
  // The found item is kept, so the next lookup answers before it returns.
  reader->events.clear();
  // There is no pump() after this call, so the event checked next can only have come from inside
  // it.
  quor_dht_engine_get_mutable(&reader->engine, target.data(), AF_INET, Net::on_event, reader);
  ASSERT_FALSE(reader->events.empty());
  EXPECT_EQ(reader->events[0].kind, QUOR_DHT_EVENT_MUTABLE);
}

// A put again under a target whose search has just ended (a record published
// twice within seconds) asks its nodes at once, as a new search does, and so
// ends at the next step: not after the pace meant for unanswered queries.
TEST_F(Swarm, APutRightAfterTheLastOneEndsAsSoonAsANewOne) {
  Bytes target(32, 0x7C);
  const std::string first = "presence 1", second = "presence 2";
  Node* writer = net.nodes[5].get();
  // Counts all ends of puts so far, so waiting for the second put means waiting for a total of 2.
  auto put_done = [&] {
    return std::count_if(writer->events.begin(), writer->events.end(),
                         [](const Event& e) { return e.kind == QUOR_DHT_EVENT_PUT_DONE; });
  };
  // Seconds until the put's end, one at a time.
  auto seconds_to = [&](long ends) {
    int s = 0;
    // The pump before the first check lets the queries that are already queued be answered at no
    // cost in time. The limit of 120 s makes a put that never ends fail the test instead of
    // hanging it.
    for (net.pump(); put_done() < ends && s < 120; s++) net.run(1);
    return s;
  };
  ASSERT_EQ(quor_dht_engine_put_mutable(&writer->engine, target.data(), 1,
                                        reinterpret_cast<const uint8_t*>(first.data()), first.size(), Net::on_event,
                                        writer),
            1);
  int fresh = seconds_to(1);
  ASSERT_EQ(put_done(), 1);
  ASSERT_EQ(quor_dht_engine_put_mutable(&writer->engine, target.data(), 2,
                                        reinterpret_cast<const uint8_t*>(second.data()), second.size(), Net::on_event,
                                        writer),
            1);
  int again = seconds_to(2);
  ASSERT_EQ(put_done(), 2);
  // Its queries go out at once; the step that ends it comes 10 to 19 s later.
  EXPECT_LE(again, 20) << "a fresh put took " << fresh;
  EXPECT_GE(writer->events.back().len, 4u);
  int holders = 0;
  for (auto& n : net.nodes) {
    const quor_dht_mutable_item* it = quor_dht_mutable_find(&n->engine.mutables, target.data());
    // Only the new seq counts. A node left with seq 1 from the first put holds the target too, but
    // did not keep this one.
    holders += n.get() != writer && it && it->seq == 2;
  }
  EXPECT_EQ(static_cast<size_t>(holders), writer->events.back().len);
}

TEST_F(Swarm, AnInvalidBlobWithAHigherSeqHidesNoValidOne) {
  Bytes target(32, 0x6B);
  const std::string blob = "presence", junk = "junk with the highest seq";
  Node* writer = net.nodes[4].get();
  Node* reader = net.nodes[10].get();
  ASSERT_EQ(quor_dht_engine_put_mutable(&writer->engine, target.data(), 5, reinterpret_cast<const uint8_t*>(blob.data()),
                                        blob.size(), Net::on_event, writer),
            1);
  net.pump();
  net.run(60);
  // Nodes that answer with junk (as a lying node would) under the same target.
  int liars = 0;
  for (auto& n : net.nodes) {
    // Spares the writer and the reader and stops at three liars, so that valid copies remain to be
    // found.
    if (n.get() == writer || n.get() == reader || liars == 3) continue;
    quor_dht_mutable_item* it = quor_dht_mutable_find(&n->engine.mutables, target.data());
    if (!it) continue;
    memcpy(it->blob, junk.data(), junk.size());
    it->blob_len = static_cast<uint32_t>(junk.size());
    it->seq = UINT64_MAX;
    liars++;
  }
  ASSERT_GT(liars, 0);
  // Without its own copy the reader depends on what the others answer.
  quor_dht_mutable_free(&reader->engine.mutables);
  reader->events.clear();
  ASSERT_EQ(quor_dht_engine_get_mutable(&reader->engine, target.data(), AF_INET, Net::on_event, reader), 1);
  net.pump();
  net.run(60);
  auto found = std::find_if(reader->events.begin(), reader->events.end(),
                            [](const Event& e) { return e.kind == QUOR_DHT_EVENT_MUTABLE; });
  ASSERT_NE(found, reader->events.end());
  // Looks at the first item reported. It has to be the valid one with seq 5, even though the junk
  // claims the highest seq there is.
  EXPECT_EQ(std::string(found->data.begin(), found->data.end()), blob);
}

TEST_F(Swarm, AnnouncedPeersAreFoundBySearch) {
  Bytes info(32, 0x3C);
  Node* announcer = net.nodes[2].get();
  Node* seeker = net.nodes[7].get();
  // With port 7000 the search also announces the node as a peer; the seeker below passes 0 and
  // only looks. Starting the same search while it still runs gives 0.
  ASSERT_EQ(quor_dht_engine_search(&announcer->engine, info.data(), 7000, AF_INET, Net::on_event, announcer), 1);
  EXPECT_EQ(quor_dht_engine_search(&announcer->engine, info.data(), 7000, AF_INET, Net::on_event, announcer), 0);
  net.pump();
  net.run(60);
  ASSERT_EQ(quor_dht_engine_search(&seeker->engine, info.data(), 0, AF_INET, Net::on_event, seeker), 1);
  net.pump();
  net.run(60);
  Bytes want = {10, 0, 1, 3, 7000 >> 8, 7000 & 0xFF};
  bool seen = false, done = false;
  for (const Event& e : seeker->events) {
    if (e.kind == QUOR_DHT_EVENT_VALUES) {
      // The values are packed peers of 6 bytes each. A shorter rest at the end is left out, so the
      // slice never runs past the data.
      for (size_t off = 0; off + 6 <= e.data.size(); off += 6) seen |= Bytes(e.data.begin() + off, e.data.begin() + off + 6) == want;
    }
    done |= e.kind == QUOR_DHT_EVENT_SEARCH_DONE;
  }
  EXPECT_TRUE(seen);
  EXPECT_TRUE(done);
}

TEST_F(DhtEngine, ALookupOfALocalItemAnswersBeforeItReturns) {
  Net net;
  Node* n = net.add(id_of(0x10).data(), "10.0.0.1");
  Bytes target(32, 0x21);
  const uint8_t blob[3] = {1, 2, 3};
  ASSERT_EQ(quor_dht_engine_put_mutable(&n->engine, target.data(), 4, blob, 3, Net::on_event, n), 1);
  // Drops what the put itself reported, so the two events counted below belong to the lookup.
  n->events.clear();
  ASSERT_EQ(quor_dht_engine_get_mutable(&n->engine, target.data(), AF_INET, Net::on_event, n), 1);
  // The stored blob at once, then the end of a search with nobody to ask
  // (the put's search, reused, had no value of its own).
  ASSERT_EQ(n->events.size(), 2u);
  EXPECT_EQ(n->events[0].kind, QUOR_DHT_EVENT_MUTABLE);
  EXPECT_EQ(n->events[0].data, Bytes(blob, blob + 3));
  EXPECT_EQ(n->events[1].kind, QUOR_DHT_EVENT_SEARCH_DONE);
  // The engine was started with -1 as its second socket argument and has no IPv6 to search. The
  // request is refused even though the item is held locally.
  EXPECT_EQ(quor_dht_engine_get_mutable(&n->engine, target.data(), AF_INET6, Net::on_event, n), QUOR_ERR_UNSUPPORTED);
}

}  // namespace
