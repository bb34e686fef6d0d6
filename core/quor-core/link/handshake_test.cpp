// Two cores in one process joined by in-memory pipes: the handshake, the
// frame crypto and the transport state machine, without sockets.
#include "quor-core/link/handshake.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <unistd.h>

#include <mbedtls/bignum.h>
#include <mbedtls/dhm.h>

#include "quor-core/base/core.h"
#include "quor-core/base/event_queue.h"
#include "quor-core/base/platform.h"
#include "quor-core/cbor/cbor.h"
#include "quor-core/crypto/ed25519/ed25519.h"
#include "quor-core/crypto/frame_crypto.h"
#include "quor-core/identity/signing.h"
#include "quor-core/link/c2c_rpc.h"
#include "quor-core/link/contact_request.h"
#include "quor-core/link/frames.h"
#include "quor-core/link/link.h"
#include "quor-core/link/network.h"
#include "quor-core/state/identity_db.h"
#include "quor-core/testing/link_pipes.h"
#include "quor-core/testing/log_capture.h"
#include "quor-core/testing/quor_test_client.h"

namespace {

using Bytes = std::vector<uint8_t>;

using quor_test::capture;
using quor_test::g_log;
bool logged(const std::string& s) { return g_log.find(s) != std::string::npos; }

using quor_test::add_identity;
using quor_test::Pipe;
using quor_test::pipe_send;

class Link : public ::testing::Test {
 protected:
  // The cores save their identity files relative to the working directory:
  // one temporary directory holds them for the whole suite.
  static void SetUpTestSuite() {
    suite_dir = quor_test::make_temp_dir("link_test_");
    ASSERT_FALSE(suite_dir.empty());
    ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
    ASSERT_EQ(chdir(suite_dir.c_str()), 0);
  }
  static void TearDownTestSuite() {
    if (old_cwd[0]) (void)!chdir(old_cwd);
    quor_test::remove_temp_dir(suite_dir);
  }
  static inline std::string suite_dir;
  static inline char old_cwd[4096] = {0};

  void SetUp() override {
    quor_platform_install_host_hooks();
    quor_platform_set_vprintf(capture);
    g_log.clear();
    quor_test::fill_pipe_uids(uid_a, uid_b, seed_a, seed_b);
    // Both cores hold both identities as local ones.
    for (int i = 0; i < 2; i++) {
      memset(&cores[i], 0, sizeof cores[i]);
      memset(cores[i].host_id, i == 0 ? 0x11 : 0x22, 32);
      add_identity(&cores[i], uid_a, true, seed_a);
      add_identity(&cores[i], uid_b, true, seed_b);
      quor_core_network_init(&cores[i]);
    }
    for (int k = 0; k < 2; k++) {
      up[k] = Pipe{};
      down[k] = Pipe{};
      cli[k] = srv[k] = nullptr;
    }
    for (auto& c : cores)
      while (quor_core_event_pop(&c)) {
      }
  }
  void TearDown() override {
    for (auto& c : cores) quor_connection_disconnect_all(&c);
    for (auto& c : cores) {
      while (quor_core_event_pop(&c)) {
      }
      quor_identity_db_clear(&c);
    }
  }

  // Opens link k: client on core `from`, server on the other core.
  void open(int k, int from) {
    int to = 1 - from;
    const uint8_t* luid = from == 0 ? uid_a : uid_b;
    const uint8_t* ruid = from == 0 ? uid_b : uid_a;
    static const uint8_t zero[32] = {0};
    cli[k] = quor_connection_alloc(&cores[from], luid, ruid);
    srv[k] = quor_connection_alloc(&cores[to], zero, zero);
    ASSERT_TRUE(cli[k] && srv[k]);
    quor_connection_set_send(&cores[from], cli[k], pipe_send, &up[k]);
    quor_connection_set_send(&cores[to], srv[k], pipe_send, &down[k]);
    quor_connection_event(&cores[to], srv[k], QUOR_CE_ACCEPTED);
    quor_connection_event(&cores[from], cli[k], QUOR_CE_CONNECTED);
  }

  static void deliver(quor_connection* c, Pipe& p) { quor_test::pipe_deliver(c, p); }

  void dispatch() {
    for (auto& core : cores)
      while (quor_core_event* e = quor_core_event_pop(&core)) {
        quor_connection* c = e->connection;
        quor_core_connection_event_run(c->core, e->kind, c);
      }
  }

  // Moves bytes both ways until nothing moves; hold_up / hold_down keep the
  // pipe's bytes when the receiving side is in that protocol state.
  void pump(int k, uint32_t hold_up = 99, uint32_t hold_down = 99) {
    for (int i = 0; i < 100; i++) {
      bool moved = false;
      if (!up[k].bytes.empty() && srv[k]->protocol_state != hold_up) {
        deliver(srv[k], up[k]);
        moved = true;
      }
      if (!down[k].bytes.empty() && cli[k]->protocol_state != hold_down) {
        deliver(cli[k], down[k]);
        moved = true;
      }
      dispatch();
      if (!moved) return;
    }
  }

  // Link k as a contact-request link (hello 0x13) from core `from`.
  void open_contact(int k, int from) {
    int to = 1 - from;
    const uint8_t* luid = from == 0 ? uid_a : uid_b;
    const uint8_t* ruid = from == 0 ? uid_b : uid_a;
    static const uint8_t zero[32] = {0};
    cli[k] = quor_connection_alloc(&cores[from], luid, ruid);
    srv[k] = quor_connection_alloc(&cores[to], zero, zero);
    ASSERT_TRUE(cli[k] && srv[k]);
    cli[k]->contact_request = 1;
    quor_connection_set_send(&cores[from], cli[k], pipe_send, &up[k]);
    quor_connection_set_send(&cores[to], srv[k], pipe_send, &down[k]);
    quor_connection_event(&cores[to], srv[k], QUOR_CE_ACCEPTED);
    quor_connection_event(&cores[from], cli[k], QUOR_CE_CONNECTED);
  }

  int pending(int core) {
    int n = 0;
    for (quor_contact_request* r = cores[core].contact_requests; r; r = r->next) n++;
    return n;
  }

  Bytes message(const char* key, bool v) {
    uint8_t buf[32];
    quor_cbor_writer w;
    quor_cbor_writer_init(&w, buf, sizeof buf);
    quor_cbor_put_bool(&w, key, v);
    size_t n = quor_cbor_writer_finish(&w);
    return Bytes(buf, buf + n);
  }

  uint8_t uid_a[32], uid_b[32], seed_a[32], seed_b[32];
  quor_core cores[2];
  quor_connection* cli[2] = {};
  quor_connection* srv[2] = {};
  Pipe up[2], down[2];
};

TEST_F(Link, HandshakeConnectsBothSidesWithMirroredKeys) {
  open(0, 0);
  pump(0);
  ASSERT_EQ(cli[0]->state, QUOR_CONN_CONNECTED) << g_log;
  ASSERT_EQ(srv[0]->state, QUOR_CONN_CONNECTED) << g_log;
  EXPECT_EQ(cli[0]->protocol_state, QUOR_PS_RUNNING);
  EXPECT_EQ(srv[0]->protocol_state, QUOR_PS_RUNNING);
  EXPECT_EQ(0, memcmp(cli[0]->rhid, cores[1].host_id, 32));
  EXPECT_EQ(0, memcmp(srv[0]->rhid, cores[0].host_id, 32));
  EXPECT_EQ(0, memcmp(srv[0]->luid, uid_b, 32));
  EXPECT_EQ(0, memcmp(srv[0]->ruid, uid_a, 32));
  EXPECT_EQ(0, memcmp(cli[0]->tx.key, srv[0]->rx.key, 16));
  EXPECT_EQ(0, memcmp(cli[0]->rx.key, srv[0]->tx.key, 16));
  EXPECT_NE(0, memcmp(cli[0]->tx.key, cli[0]->rx.key, 16));
  EXPECT_EQ(0, memcmp(cli[0]->client_hash, srv[0]->client_hash, 32));
  EXPECT_EQ(cli[0]->max_frame, QUOR_MAX_FRAME);

  // ping is answered with pong; anything else is logged, not answered.
  g_log.clear();
  Bytes ping = message("ping", true);
  ASSERT_EQ(quor_core_send_message(&cores[0], cli[0], ping.data(), ping.size()), QUOR_SEND_OK);
  deliver(srv[0], up[0]);
  EXPECT_FALSE(down[0].bytes.empty());
  deliver(cli[0], down[0]);
  EXPECT_FALSE(logged("Unknown message"));
  Bytes no_ping = message("ping", false);
  quor_core_send_message(&cores[0], cli[0], no_ping.data(), no_ping.size());
  deliver(srv[0], up[0]);
  EXPECT_TRUE(down[0].bytes.empty());
  EXPECT_TRUE(logged("Unknown message on wire! First bytes: bf 64 70 69 6e 67 f4 ff"));
}

TEST_F(Link, AFlippedBitAnywhereInAFrameClosesTheLink) {
  // Offsets into a running frame of 29 bytes: ciphertext start, middle, last tag byte.
  for (size_t offset : {size_t{5}, size_t{9}, size_t{28}}) {
    SetUp();
    open(0, 0);
    pump(0);
    ASSERT_EQ(srv[0]->state, QUOR_CONN_CONNECTED);
    Bytes ping = message("ping", true);
    quor_core_send_message(&cores[0], cli[0], ping.data(), ping.size());
    ASSERT_EQ(up[0].bytes.size(), 5 + ping.size() + 16);
    up[0].bytes[offset] ^= 0x01;
    g_log.clear();
    deliver(srv[0], up[0]);
    EXPECT_EQ(srv[0]->state, QUOR_CONN_FREE) << offset;
    EXPECT_TRUE(down[0].bytes.empty()) << "a tampered ping must not be answered";
    TearDown();
  }
}

TEST_F(Link, HellosAreCheckedBeforeAnyKeyWork) {
  quor_signer* sa = quor_identity_local_signer(&cores[0], uid_a);
  uint8_t signer_a[32];
  quor_signer_id(sa->pubkey, signer_a);
  struct Case {
    const char* what;
    uint8_t magic1, version_type;
    const uint8_t* target;
    const uint8_t* signer;
    const char* log;
  } cases[] = {
      {"bad magic", 'X', 0x12, uid_b, signer_a, "Bad connection attempt"},
      {"version 2", '.', 0x22, uid_b, signer_a, "Bad version attempted"},
      {"type 4", '.', 0x14, uid_b, signer_a, "Unknown connection type 0x4"},
      {"unknown target", '.', 0x12, seed_a, signer_a, "Local identity not found"},
      {"unknown signer", '.', 0x12, uid_b, seed_b, "Client signer not found in their identity"},
  };
  for (const auto& c : cases) {
    static const uint8_t zero[32] = {0};
    quor_connection* s = quor_connection_alloc(&cores[1], zero, zero);
    Pipe out;
    quor_connection_set_send(&cores[1], s, pipe_send, &out);
    quor_connection_event(&cores[1], s, QUOR_CE_ACCEPTED);
    Bytes h{'Q', c.magic1, c.version_type};
    h.insert(h.end(), c.target, c.target + 32);
    h.insert(h.end(), 32, 0);
    h.insert(h.end(), uid_a, uid_a + 32);
    h.insert(h.end(), c.signer, c.signer + 32);
    g_log.clear();
    quor_connection_feed(&cores[1], s, h.data(), static_cast<long>(h.size()));
    quor_core_process_data(&cores[1], s);
    EXPECT_EQ(s->state, QUOR_CONN_FREE) << c.what;
    EXPECT_TRUE(out.bytes.empty()) << c.what;
    EXPECT_TRUE(logged(c.log)) << c.what << ": " << g_log;
  }
}

// The server's public value as the client sees it: values that would let the
// server fix the secret, and malformed lengths.
TEST_F(Link, ServerPublicValuesOutsideTheGroupAreRefused) {
  const uint8_t p_bin[] = MBEDTLS_DHM_RFC3526_MODP_3072_P_BIN;
  Bytes p(p_bin, p_bin + sizeof p_bin);
  Bytes p_minus_1 = p;
  p_minus_1.back() -= 1;
  Bytes one(384, 0), zero(384, 0), two(384, 0);
  one.back() = 1;
  two.back() = 2;
  struct Case {
    const char* what;
    Bytes value;
    const char* log;
  } cases[] = {
      {"zero", zero, "Error deriving shared secret"},
      {"one", one, "Error deriving shared secret"},
      {"p - 1", p_minus_1, "Error deriving shared secret"},
      {"p", p, "Error deriving shared secret"},
      {"383 bytes, 415 in all", Bytes(383, 0x33), "DH response too short: 415"},
      {"385 bytes, 417 in all", Bytes(385, 0x33), "Error reading DHM peer public "},
  };
  quor_signer* sb = quor_identity_local_signer(&cores[1], uid_b);
  uint8_t signer_b[32];
  quor_signer_id(sb->pubkey, signer_b);
  for (const auto& c : cases) {
    Pipe out;
    quor_connection* k = quor_connection_alloc(&cores[0], uid_a, uid_b);
    quor_connection_set_send(&cores[0], k, pipe_send, &out);
    quor_connection_event(&cores[0], k, QUOR_CE_CONNECTED);
    size_t len = 32 + c.value.size();
    Bytes reply{static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
    reply.insert(reply.end(), signer_b, signer_b + 32);
    reply.insert(reply.end(), c.value.begin(), c.value.end());
    g_log.clear();
    quor_connection_feed(&cores[0], k, reply.data(), static_cast<long>(reply.size()));
    quor_core_process_data(&cores[0], k);
    EXPECT_EQ(k->state, QUOR_CONN_FREE) << c.what;
    EXPECT_TRUE(logged(c.log)) << c.what << ": " << g_log;
  }
  // The smallest value inside the group is taken.
  Pipe out;
  quor_connection* k = quor_connection_alloc(&cores[0], uid_a, uid_b);
  quor_connection_set_send(&cores[0], k, pipe_send, &out);
  quor_connection_event(&cores[0], k, QUOR_CE_CONNECTED);
  Bytes reply{0x01, 0xA0};
  reply.insert(reply.end(), signer_b, signer_b + 32);
  reply.insert(reply.end(), two.begin(), two.end());
  quor_connection_feed(&cores[0], k, reply.data(), static_cast<long>(reply.size()));
  quor_core_process_data(&cores[0], k);
  EXPECT_EQ(k->protocol_state, QUOR_PS_ID_VERIFY_SEND_CLIENT_HASH) << g_log;
  EXPECT_EQ(out.bytes.size(), 131u + 386u);
}

// The server's handshake message, replaced by one of our making.
TEST_F(Link, MaxFrameKbIsClampedAndRequired) {
  struct Case {
    const char* what;
    bool present;
    int32_t kb;
    uint32_t max_frame;  // 0: the link closes
  } cases[] = {
      {"1", true, 1, 1024}, {"4096", true, 4096, QUOR_MAX_FRAME}, {"5000", true, 5000, QUOR_MAX_FRAME},
      {"0", true, 0, 1024}, {"negative", true, -4, 1024},       {"missing", false, 0, 0},
  };
  for (const auto& c : cases) {
    SetUp();
    open(0, 0);
    pump(0, 99, QUOR_PS_QUOR_HANDSHAKE);  // the server's handshake stays in its pipe
    ASSERT_EQ(cli[0]->protocol_state, QUOR_PS_QUOR_HANDSHAKE) << g_log;
    down[0].bytes.clear();
    uint8_t msg[128];
    quor_cbor_writer w;
    quor_cbor_writer_init(&w, msg, sizeof msg);
    quor_cbor_put_bytes(&w, "host", cores[1].host_id, 32);
    if (c.present) quor_cbor_put_int(&w, "max_frame_kb", c.kb);
    size_t n = quor_cbor_writer_finish(&w);
    // Sealed as the server's real message was: its key, the nonce the client expects.
    quor_frame_cipher forge{};
    quor_frame_cipher_init(&forge, srv[0]->tx.key, cli[0]->rx.nonce);
    Bytes f(2 + n + 16);
    f[0] = static_cast<uint8_t>((n + 16) >> 8);
    f[1] = static_cast<uint8_t>(n + 16);
    ASSERT_EQ(quor_frame_seal(&forge, msg, n, f.data() + 2, f.data() + 2 + n), QUOR_FRAME_OK);
    quor_frame_cipher_free(&forge);
    down[0].bytes = f;
    g_log.clear();
    deliver(cli[0], down[0]);
    dispatch();
    if (c.max_frame == 0) {
      EXPECT_EQ(cli[0]->state, QUOR_CONN_FREE) << c.what;
      EXPECT_TRUE(logged("Peer doesn't support max_frame_kb negotiation, closing connection")) << c.what;
    } else {
      EXPECT_EQ(cli[0]->state, QUOR_CONN_CONNECTED) << c.what << g_log;
      EXPECT_EQ(cli[0]->max_frame, c.max_frame) << c.what;
    }
    TearDown();
  }
}

TEST_F(Link, NoncesCountFramesAndCarryWithoutTouchingTheFixedPart) {
  uint8_t n[12] = {1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0xFE};
  quor_nonce_increment(n);
  EXPECT_EQ(n[11], 0xFF);
  quor_nonce_increment(n);
  EXPECT_EQ(n[11], 0x00);
  EXPECT_EQ(n[10], 0x01);
  uint8_t full[12] = {9, 9, 9, 9, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  quor_nonce_increment(full);
  const uint8_t wrapped[12] = {9, 9, 9, 9, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(0, memcmp(full, wrapped, 12));

  // Each sealed frame takes the next nonce; the same plaintext never repeats.
  uint8_t key[16] = {7};
  uint8_t iv[12] = {0};
  quor_frame_cipher a{}, b{};
  quor_frame_cipher_init(&a, key, iv);
  quor_frame_cipher_init(&b, key, iv);
  uint8_t p[4] = {1, 2, 3, 4}, c1[4], c2[4], t1[16], t2[16], out[4];
  ASSERT_EQ(quor_frame_seal(&a, p, 4, c1, t1), QUOR_FRAME_OK);
  EXPECT_EQ(a.nonce[11], 1);
  ASSERT_EQ(quor_frame_seal(&a, p, 4, c2, t2), QUOR_FRAME_OK);
  EXPECT_NE(0, memcmp(c1, c2, 4));
  // Out of order: the second frame does not open with the first nonce.
  EXPECT_EQ(quor_frame_open(&b, c2, 4, t2, out), QUOR_FRAME_CRYPTO_FAILED);
  EXPECT_EQ(quor_frame_open(&b, c1, 4, t1, out), QUOR_FRAME_OK);
  EXPECT_EQ(quor_frame_open(&b, c2, 4, t2, out), QUOR_FRAME_OK);
  EXPECT_EQ(0, memcmp(out, p, 4));
  // A counter with no fresh value left refuses to seal.
  a.frames = UINT64_MAX;
  EXPECT_EQ(quor_frame_seal(&a, p, 4, c1, t1), QUOR_FRAME_EXHAUSTED);
  quor_frame_cipher_free(&a);
  quor_frame_cipher_free(&b);
  EXPECT_EQ(quor_frame_seal(&a, p, 4, c1, t1), QUOR_FRAME_NOT_KEYED);
}

// Messages sent while a frame is partly written queue behind it, sealed in
// order, up to the queue's bound; past it the link is busy and nothing more is
// taken. A flush writes them all, in order, and the peer opens every one.
TEST_F(Link, PendingOutputQueuesMessagesUpToTheBoundAndFlushesThemInOrder) {
  open(0, 0);
  pump(0);
  ASSERT_EQ(cli[0]->state, QUOR_CONN_CONNECTED);
  Bytes big(3000, 0x42);
  up[0].room = 1000;
  EXPECT_EQ(quor_core_send_message(&cores[0], cli[0], big.data(), big.size()), QUOR_SEND_PARTIAL);
  EXPECT_EQ(cli[0]->out_pending, 1);
  size_t before = up[0].bytes.size();
  Bytes small(1, 1);
  for (uint32_t i = 0; i < QUOR_LINK_QUEUE_FRAMES; i++)
    EXPECT_EQ(quor_core_send_message(&cores[0], cli[0], small.data(), small.size()), QUOR_SEND_PARTIAL) << i;
  EXPECT_EQ(cli[0]->out_queued, QUOR_LINK_QUEUE_FRAMES);
  EXPECT_EQ(quor_core_send_message(&cores[0], cli[0], small.data(), small.size()), QUOR_SEND_BUSY);
  EXPECT_EQ(up[0].bytes.size(), before);
  up[0].room = SIZE_MAX;
  quor_connection_flush(&cores[0], cli[0]);
  EXPECT_EQ(cli[0]->out_pending, 0);
  EXPECT_EQ(cli[0]->out_buf, nullptr);
  EXPECT_EQ(cli[0]->out_queued, 0u);
  EXPECT_EQ(up[0].bytes.size(), 5 + big.size() + 16 + QUOR_LINK_QUEUE_FRAMES * (5 + small.size() + 16));
  // The server opens every frame in turn (none is a valid message: logged, link kept).
  deliver(srv[0], up[0]);
  EXPECT_EQ(srv[0]->state, QUOR_CONN_CONNECTED);
  // A dead transport gives -4 and leaves nothing pending.
  up[0].dead = true;
  EXPECT_EQ(quor_core_send_message(&cores[0], cli[0], small.data(), small.size()), QUOR_SEND_DEAD);
  EXPECT_EQ(cli[0]->out_buf, nullptr);
}

// The bytes of the path that takes over after a relay's last frame.
Pipe g_next_path;

// What the hand-over does: the next path's bytes go into the link and its
// frame loop runs again, from within the last frame's handler.
void feed_next_path(quor_core* core, quor_connection* c) {
  quor_connection_feed(core, c, g_next_path.bytes.data(), static_cast<long>(g_next_path.bytes.size()));
  g_next_path.bytes.clear();
  if (c->state != QUOR_CONN_FREE) quor_core_process_data(core, c);
}

// Frames that follow the last frame on the next path are read from their
// start, however many of them arrived before the last frame was handled
// (one of 29 bytes is longer than the last frame's 16, which must not be
// taken as its length).
TEST_F(Link, FramesOfTheNextPathAreReadWhenTheLastFrameHandsOverWithinTheFrameLoop) {
  for (size_t pings : {size_t{0}, size_t{1}, size_t{3}}) {
    SetUp();
    open(0, 0);
    pump(0);
    ASSERT_EQ(srv[0]->state, QUOR_CONN_CONNECTED);
    cores[1].hooks.relay_last_frame = feed_next_path;
    g_next_path = Pipe{};
    ASSERT_EQ(quor_link_send_last_frame(&cores[0], cli[0]), 0);
    quor_connection_set_send(&cores[0], cli[0], pipe_send, &g_next_path);
    Bytes ping = message("ping", true);
    for (size_t i = 0; i < pings; i++)
      ASSERT_EQ(quor_core_send_message(&cores[0], cli[0], ping.data(), ping.size()), QUOR_SEND_OK);
    g_log.clear();
    deliver(srv[0], up[0]);
    EXPECT_EQ(srv[0]->state, QUOR_CONN_CONNECTED) << pings << " " << g_log;
    EXPECT_FALSE(logged("Decrypting failed")) << pings;
    // Every ping is answered, each with a pong frame of 5 + 8 + 16 bytes.
    EXPECT_EQ(down[0].bytes.size(), pings * 29) << pings;
    cores[1].hooks.relay_last_frame = nullptr;
    TearDown();
  }
}

TEST_F(Link, FramesUpToTheMaximumAreTakenOneByteMoreCloses) {
  for (uint32_t extra : {0u, 1u}) {
    SetUp();
    open(0, 0);
    pump(0);
    ASSERT_EQ(srv[0]->state, QUOR_CONN_CONNECTED);
    srv[0]->max_frame = 2048;
    uint32_t len = 2048 + extra;
    Bytes h{0x20, 0, 0, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
    quor_connection_feed(&cores[1], srv[0], h.data(), 5);
    quor_core_process_data(&cores[1], srv[0]);
    if (extra == 0) {
      EXPECT_EQ(srv[0]->state, QUOR_CONN_CONNECTED);
      EXPECT_EQ(srv[0]->transport_state, QUOR_TS_WAIT_PAYLOAD);
    } else {
      EXPECT_EQ(srv[0]->state, QUOR_CONN_FREE);
    }
    TearDown();
  }
}

TEST_F(Link, PoolOfAHundredReusesItsStorage) {
  static const uint8_t zero[32] = {0};
  std::vector<quor_connection*> all;
  for (int i = 0; i < QUOR_POOL_SIZE; i++) all.push_back(quor_connection_alloc(&cores[0], zero, zero));
  for (auto* c : all) ASSERT_NE(c, nullptr);
  g_log.clear();
  EXPECT_EQ(quor_connection_alloc(&cores[0], zero, zero), nullptr);
  EXPECT_TRUE(logged("No vacant quor context found"));
  uint8_t* storage = all[7]->rx_storage;
  uint32_t id = all[7]->id;
  quor_host_connection_close(&cores[0], all[7]);
  EXPECT_EQ(all[7]->state, QUOR_CONN_FREE);
  EXPECT_EQ(all[7]->transport_state, QUOR_TS_WAIT_FRAME_LEN);
  EXPECT_EQ(all[7]->protocol_state, QUOR_PS_INITIAL);
  // Closing a free slot again changes nothing.
  quor_host_connection_close(&cores[0], all[7]);
  EXPECT_EQ(all[7]->state, QUOR_CONN_FREE);
  quor_connection* again = quor_connection_alloc(&cores[0], uid_a, uid_b);
  EXPECT_EQ(again, all[7]);
  EXPECT_EQ(again->rx_storage, storage);
  EXPECT_GT(again->id, id);
  EXPECT_EQ(again->transport_state, QUOR_TS_INITIAL);
  EXPECT_EQ(0, memcmp(again->luid, uid_a, 32));
}

TEST_F(Link, FindLatestPrefersTheFreshestInputAndTheLaterSlotOnATie) {
  open(0, 0);
  pump(0);
  open(1, 0);
  pump(1);
  // The second link between the same hosts and identities is a duplicate.
  ASSERT_EQ(cli[0]->state, QUOR_CONN_CONNECTED);
  ASSERT_EQ(cli[1]->state, QUOR_CONN_FREE);
  // Two connected matches made by hand.
  quor_connection* x = quor_connection_alloc(&cores[0], uid_a, uid_b);
  quor_connection* y = quor_connection_alloc(&cores[0], uid_a, uid_b);
  memcpy(x->rhid, cores[1].host_id, 32);
  memcpy(y->rhid, cores[1].host_id, 32);
  x->state = y->state = QUOR_CONN_CONNECTED;
  cli[0]->last_input = x->last_input = y->last_input = 5;
  EXPECT_EQ(quor_connection_find_latest(&cores[0], uid_a, uid_b, cores[1].host_id), y);
  x->last_input = 6;
  EXPECT_EQ(quor_connection_find_latest(&cores[0], uid_a, uid_b, cores[1].host_id), x);
}

TEST_F(Link, SilentLinksArePingedThenClosed) {
  open(0, 0);
  pump(0);
  ASSERT_EQ(cli[0]->state, QUOR_CONN_CONNECTED);
  quor_core& a = cores[0];
  cli[0]->last_input = 100;
  struct Step {
    uint32_t clock;
    bool ping_sent;
    bool open;
  } steps[] = {{110, false, true}, {111, true, true}, {125, false, true}, {140, false, true}, {141, false, false}};
  for (const auto& s : steps) {
    a.clock = s.clock;
    up[0].bytes.clear();
    quor_connection_ping_tick(&a, nullptr);
    EXPECT_EQ(!up[0].bytes.empty(), s.ping_sent) << s.clock;
    EXPECT_EQ(cli[0]->state == QUOR_CONN_CONNECTED, s.open) << s.clock;
  }
  // A link still in its handshake is closed 40 seconds after its last input.
  open(1, 0);
  cli[1]->last_input = a.clock = 200;
  quor_connection_ping_tick(&a, nullptr);
  EXPECT_EQ(cli[1]->state, QUOR_CONN_CONNECTING);
  a.clock = 241;
  quor_connection_ping_tick(&a, nullptr);
  EXPECT_EQ(cli[1]->state, QUOR_CONN_FREE);
}

// Two cores dial each other at once and each sees a different link first:
// both must keep the same link, not each close the one the other kept.
TEST_F(Link, CrossedDialsKeepTheSameLinkOnBothSides) {
  open(0, 0);  // dialled by core 0 (the smaller host id)
  open(1, 1);  // dialled by core 1
  // Link 0 completes on the client (core 0) but its last frame waits.
  pump(0, QUOR_PS_SERVER_READ_REPLY);
  // Link 1 completes on its client (core 1) likewise.
  pump(1, QUOR_PS_SERVER_READ_REPLY);
  ASSERT_EQ(cli[0]->state, QUOR_CONN_CONNECTED);
  ASSERT_EQ(cli[1]->state, QUOR_CONN_CONNECTED);
  // Now each server side completes: every core has a duplicate to settle.
  deliver(srv[0], up[0]);
  deliver(srv[1], up[1]);
  dispatch();
  bool kept0 = cli[0]->state == QUOR_CONN_CONNECTED && srv[0]->state == QUOR_CONN_CONNECTED;
  bool kept1 = cli[1]->state == QUOR_CONN_CONNECTED && srv[1]->state == QUOR_CONN_CONNECTED;
  EXPECT_TRUE(kept0) << "the link dialled by the smaller host id survives on both sides";
  EXPECT_FALSE(kept1);
  // The other is drained on both sides; the two close frames end it.
  EXPECT_EQ(cli[1]->state, QUOR_CONN_DRAINING);
  EXPECT_EQ(srv[1]->state, QUOR_CONN_DRAINING);
  pump(1);
  EXPECT_EQ(cli[1]->state, QUOR_CONN_FREE);
  EXPECT_EQ(srv[1]->state, QUOR_CONN_FREE);
}

// The {req} messages the link layer passed up, by core and link id.
struct Heard {
  quor_core* core;
  uint32_t link;
  uint8_t n;
};
std::vector<Heard> g_heard;

// Requests of these tests are {req: h'D7 nn'}; the "peers" calls of new links are left out.
void keep_request(quor_core* core, quor_connection* c, const uint8_t* b, size_t len) {
  if (len == 2 && b[0] == 0xD7) g_heard.push_back({core, c->id, b[1]});
}

std::vector<int> heard(quor_core* core, uint32_t link) {
  std::vector<int> out;
  for (const Heard& h : g_heard)
    if (h.core == core && h.link == link) out.push_back(h.n);
  return out;
}

int send_numbered(quor_core* core, quor_connection* c, uint8_t n) {
  const uint8_t body[2] = {0xD7, n};
  uint8_t buf[32];
  quor_cbor_writer w;
  quor_cbor_writer_init(&w, buf, sizeof buf);
  quor_cbor_put_bytes(&w, "req", body, sizeof body);
  size_t len = quor_cbor_writer_finish(&w);
  return quor_core_send_message(core, c, buf, len);
}

// Core 1 dialled link 1 and uses it; core 0 dials link 0, the one both keep,
// and has it up first. What either side sent on link 1, written or still
// queued, reaches the other: link 1 is read on both sides until the other's
// close frame, whichever order the two closes and link 0 take.
TEST_F(Link, FramesOnADroppedDuplicateAreAllReadBeforeItCloses) {
  struct Case {
    const char* what;
    bool heard_first;  // core 1 hears core 0's close before its own side of link 0 is up
    bool flush_late;   // core 0's frames on link 1 are still being written when core 1's close comes
  } cases[] = {
      {"core 1 hears the close first", true, false},
      {"core 1 drops link 1 itself first", false, false},
      {"core 1's close comes while core 0 still writes", false, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    SetUp();
    g_heard.clear();
    open(1, 1);
    pump(1);
    ASSERT_EQ(cli[1]->state, QUOR_CONN_CONNECTED);
    ASSERT_EQ(srv[1]->state, QUOR_CONN_CONNECTED);
    for (auto& core : cores) core.link_hooks.request = keep_request;
    const uint32_t link1_at_0 = srv[1]->id, link1_at_1 = cli[1]->id;
    // Core 0's frames wait in its queue; core 1's are on the wire.
    down[1].room = 3;
    for (uint8_t n = 0; n < 3; n++) ASSERT_EQ(send_numbered(&cores[0], srv[1], n), QUOR_SEND_PARTIAL);
    for (uint8_t n = 10; n < 13; n++) ASSERT_EQ(send_numbered(&cores[1], cli[1], n), QUOR_SEND_OK);

    open(0, 0);
    pump(0, QUOR_PS_SERVER_READ_REPLY);
    ASSERT_EQ(cli[0]->state, QUOR_CONN_CONNECTED) << g_log;
    ASSERT_EQ(srv[0]->state, QUOR_CONN_CONNECTING);
    EXPECT_NE(srv[1]->state, QUOR_CONN_FREE) << "core 0 cut link 1 with core 1's frames unread";
    EXPECT_EQ(quor_connection_find_latest(&cores[0], uid_a, uid_b, cores[1].host_id), cli[0]);
    EXPECT_EQ(send_numbered(&cores[0], srv[1], 3), QUOR_SEND_FAILED) << "a new frame went on the dropped link";
    // Core 1 knows of no other link yet.
    ASSERT_EQ(send_numbered(&cores[1], cli[1], 13), QUOR_SEND_OK);
    if (!k.flush_late) {
      down[1].room = SIZE_MAX;
      quor_connection_flush(&cores[0], srv[1]);
    }
    std::vector<int> from_1 = {10, 11, 12, 13};
    if (k.heard_first) {
      pump(1);
      EXPECT_EQ(cli[1]->state, QUOR_CONN_CONNECTED) << "core 1 lost its only link on the peer's word";
      EXPECT_NE(srv[1]->state, QUOR_CONN_FREE);
      ASSERT_EQ(send_numbered(&cores[1], cli[1], 14), QUOR_SEND_OK);
      from_1.push_back(14);
    }
    pump(0);
    ASSERT_EQ(srv[0]->state, QUOR_CONN_CONNECTED) << g_log;
    pump(1);
    if (k.flush_late) {
      EXPECT_NE(srv[1]->state, QUOR_CONN_FREE) << "closed with its own frames unwritten";
      down[1].room = SIZE_MAX;
      quor_connection_flush(&cores[0], srv[1]);
      EXPECT_EQ(srv[1]->state, QUOR_CONN_FREE);
      pump(1);
    }
    EXPECT_EQ(heard(&cores[0], link1_at_0), from_1);
    EXPECT_EQ(heard(&cores[1], link1_at_1), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(srv[1]->state, QUOR_CONN_FREE);
    EXPECT_EQ(cli[1]->state, QUOR_CONN_FREE);
    EXPECT_EQ(cli[0]->state, QUOR_CONN_CONNECTED);
    EXPECT_EQ(srv[0]->state, QUOR_CONN_CONNECTED);
    TearDown();
  }
}

// A peer that never sends its close frame (an older core, a half-dead link)
// holds the slot of a drained link for QUOR_LINK_DRAIN seconds, no longer;
// the link kept is not touched.
TEST_F(Link, ADrainedDuplicateClosesAfterItsTimeWithoutThePeersClose) {
  open(1, 1);
  pump(1);
  open(0, 0);
  pump(0, QUOR_PS_SERVER_READ_REPLY);
  ASSERT_EQ(srv[1]->state, QUOR_CONN_DRAINING) << g_log;
  quor_core& a = cores[0];
  const uint32_t t0 = srv[1]->drain_started;
  struct Step {
    uint32_t clock;
    bool draining;
  } steps[] = {{t0 + 1, true}, {t0 + QUOR_LINK_DRAIN, true}, {t0 + QUOR_LINK_DRAIN + 1, false}};
  for (const Step& s : steps) {
    a.clock = s.clock;
    quor_connection_ping_tick(&a, nullptr);
    EXPECT_EQ(srv[1]->state == QUOR_CONN_DRAINING, s.draining) << s.clock;
  }
  EXPECT_EQ(srv[1]->state, QUOR_CONN_FREE);
  EXPECT_EQ(cli[0]->state, QUOR_CONN_CONNECTED);
}

}  // namespace

namespace {

std::vector<Bytes> g_replies;
void keep_reply(quor_rpc_client_entry*, void*, const uint8_t* reply, size_t len) {
  g_replies.emplace_back(reply, reply + len);
}

// The arguments of a contactRequest: [certificate].
Bytes contact_args(const Bytes& cert) {
  Bytes a{0x81};
  a.insert(a.end(), cert.begin(), cert.end());
  return a;
}

Bytes cert_of(quor_core* core, const uint8_t uid[32], const Bytes& meta = {}) {
  uint8_t buf[QUOR_CONTACT_CERT_MAX];
  size_t n = 0;
  EXPECT_EQ(quor_identity_sign_document(core, uid, meta.empty() ? nullptr : meta.data(), meta.size(), buf, sizeof buf, &n),
            QUOR_OK);
  return Bytes(buf, buf + n);
}

}  // namespace

// A request is kept only when its certificate verifies and names the key that
// opened the link: a certificate copied from another identity is refused.
TEST_F(Link, ContactRequestCertificatesMustVerifyAndBelongToTheLinksKey) {
  open_contact(0, 0);
  pump(0);
  ASSERT_EQ(cli[0]->state, QUOR_CONN_CONNECTED) << g_log;
  ASSERT_EQ(pending(1), 1) << g_log;  // A's own, well-formed request
  EXPECT_EQ(0, memcmp(cores[1].contact_requests->identity.uid, uid_a, 32));
  EXPECT_EQ(0, memcmp(cores[1].contact_requests->luid, uid_b, 32));
  EXPECT_EQ(0, memcmp(srv[0]->ruid, uid_a, 32));

  Bytes forged = cert_of(&cores[0], uid_a);
  forged[forged.size() - 5] ^= 1;  // inside the signature, before the three closing 0xFF
  const Bytes join{0xA1, 0x64, 't', 'y', 'p', 'e', 0x6D, 'j', 'o', 'i', 'n', '-', 'i', 'd', 'e', 'n', 't', 'i', 't', 'y'};
  struct Case {
    const char* what;
    Bytes args;
    const char* log;
    int64_t code;  // 0: no answer at all
  } cases[] = {
      {"B's certificate on A's link", contact_args(cert_of(&cores[0], uid_b)), "not of the key that opened the link", 0},
      {"a signature that does not verify", contact_args(forged), "cert signature does not verify", 0},
      {"arguments that are not a map", Bytes{0x81, 0x01}, "Cannot get the object '0'", 501},
      {"no signatures", contact_args(Bytes{0xA2, 0x64, 'd', 'a', 't', 'a', 0x41, 0xA0, 0x64, 'm', 'e', 't', 'a', 0x41, 0xA0}),
       "0.signatures not array", 503},
      {"a join request without join mode", contact_args(cert_of(&cores[0], uid_a, join)),
       "join mode not enabled for", 403},
  };
  for (const Case& c : cases) {
    g_log.clear();
    g_replies.clear();
    ASSERT_TRUE(quor_rpc_client_request(&cli[0]->rpc_client, "contactRequest", c.args.data(), c.args.size(), keep_reply,
                                        cli[0]))
        << c.what;
    pump(0);
    EXPECT_TRUE(logged(c.log)) << c.what << ": " << g_log;
    EXPECT_EQ(pending(1), 1) << c.what;
    int open_calls = 0;
    for (quor_rpc_request* q = cores[1].c2c_insecure_rpc->requests; q; q = q->next) open_calls++;
    EXPECT_EQ(open_calls, 1) << c.what << ": only the kept request's call stays open";
    if (c.code == 0) {
      EXPECT_TRUE(g_replies.empty()) << c.what;
    } else {
      ASSERT_EQ(g_replies.size(), 1u) << c.what;
      quor_cbor_reader r;
      quor_cbor_value v;
      int64_t code = 0;
      ASSERT_EQ(quor_cbor_find_path(&r, g_replies[0].data(), g_replies[0].size(), "data.code", &v), 0) << c.what;
      quor_cbor_get_int64(&v, &code);
      EXPECT_EQ(code, c.code) << c.what;
    }
  }
  // A second good request on the same link replaces the first: one per link.
  g_log.clear();
  Bytes again = contact_args(cert_of(&cores[0], uid_a));
  ASSERT_TRUE(quor_rpc_client_request(&cli[0]->rpc_client, "contactRequest", again.data(), again.size(), keep_reply, cli[0]));
  pump(0);
  EXPECT_EQ(pending(1), 1) << g_log;
}

// A request goes out only when the side that answered the link proved a key
// this core holds for the identity asked: one of the card's, or of the record
// it already has.
TEST_F(Link, ContactRequestsGoOnlyToAHolderOfTheCardsKeys) {
  uint8_t b_pub[32], b_priv[64], other_pub[32], other_priv[64], other_seed[32];
  quor_ed25519_keypair(b_pub, b_priv, seed_b);
  memset(other_seed, 0x5C, 32);
  quor_ed25519_keypair(other_pub, other_priv, other_seed);
  struct Case {
    const char* what;
    const uint8_t* card_key;
    bool record;  // A already holds B's identity
    bool sent;
  } cases[] = {
      {"B's own key on the card", b_pub, false, true},
      {"another key on the card", other_pub, false, false},
      {"another key on the card, B's in the record", other_pub, true, true},
      // A card cannot add keys to an identity held here: only the record's count.
      {"B's key on the card, another in the record", b_pub, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    if (!c.record) {
      ASSERT_EQ(quor_identity_remove(&cores[0], uid_b), QUOR_OK);
    } else if (c.card_key == b_pub) {
      ASSERT_EQ(quor_identity_remove(&cores[0], uid_b), QUOR_OK);
      add_identity(&cores[0], uid_b, false, other_seed);
    }
    g_log.clear();
    open_contact(0, 0);
    memcpy(cli[0]->contact_keys[0], c.card_key, 32);
    cli[0]->contact_num_keys = 1;
    pump(0);
    EXPECT_EQ(pending(1), c.sent ? 1 : 0) << g_log;
    EXPECT_EQ(logged("The side that answered holds no key of the card."), !c.sent) << g_log;
    EXPECT_EQ(cli[0]->state != QUOR_CONN_FREE, c.sent) << "a refused link is closed";
  }
}

// Contact-request links are few at a time, fewer from one address, and end
// with their time, and their pending request with them.
TEST_F(Link, ContactRequestLinksAreBoundedAndExpire) {
  open_contact(0, 0);
  pump(0);
  ASSERT_EQ(pending(1), 1) << g_log;
  // A stranger's hellos beyond the bounds are refused before any key work,
  // with the frame that tells the requester why.
  struct Case {
    const char* what;
    bool own_address;  // each hello from an address of its own, else all from the first link's
    int admitted;      // the first link holds one place of the whole and of its address
  } cases[] = {
      {"all from one address", false, QUOR_CONTACT_LINKS_PER_SOURCE - 1},
      {"each from its own address", true, QUOR_CONTACT_LINKS_MAX - 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    std::vector<quor_connection*> kept;
    int admitted = 0;
    for (int i = 0; i < QUOR_CONTACT_LINKS_MAX + 2; i++) {
      static const uint8_t zero[32] = {0};
      quor_connection* s = quor_connection_alloc(&cores[1], zero, zero);
      ASSERT_TRUE(s);
      Pipe sink;
      quor_connection_set_send(&cores[1], s, pipe_send, &sink);
      if (k.own_address) {
        const uint8_t ip[4] = {10, 0, 1, static_cast<uint8_t>(i + 1)};
        memcpy(s->remote_ip, ip, 4);
      }
      quor_connection_event(&cores[1], s, QUOR_CE_ACCEPTED);
      uint8_t hello[QUOR_HELLO_LEN] = {'Q', '.', QUOR_HELLO_CONTACT};
      memcpy(hello + 3, uid_b, 32);
      g_log.clear();
      quor_connection_feed(&cores[1], s, hello, sizeof hello);
      quor_core_process_data(&cores[1], s);
      if (s->state != QUOR_CONN_FREE) {
        admitted++;
        s->send = nullptr;  // the sink goes out of scope
        kept.push_back(s);
      } else {
        EXPECT_TRUE(logged("Too many contact requests at once")) << g_log;
        EXPECT_EQ(sink.bytes, Bytes(QUOR_CONTACT_BUSY, QUOR_CONTACT_BUSY + sizeof QUOR_CONTACT_BUSY));
      }
    }
    EXPECT_EQ(admitted, k.admitted);
    for (quor_connection* s : kept) quor_host_connection_close(&cores[1], s);
  }

  // A requesting core that is refused so closes the link and says why.
  for (int i = 0; i < QUOR_CONTACT_LINKS_PER_SOURCE - 1; i++) {
    static const uint8_t zero[32] = {0};
    quor_connection* s = quor_connection_alloc(&cores[1], zero, zero);
    ASSERT_TRUE(s);
    quor_connection_event(&cores[1], s, QUOR_CE_ACCEPTED);
    s->contact_request = 1;
  }
  g_log.clear();
  open_contact(1, 0);
  uint8_t b_pub[32], b_priv[64];
  quor_ed25519_keypair(b_pub, b_priv, seed_b);
  memcpy(cli[1]->contact_keys[0], b_pub, 32);
  cli[1]->contact_num_keys = 1;  // a request of this core's own, with the card's key
  pump(1);
  EXPECT_EQ(cli[1]->state, QUOR_CONN_FREE);
  EXPECT_TRUE(logged("The asked core holds too many contact requests at once")) << g_log;
  EXPECT_TRUE(logged("Too many pending requests at that installation.")) << g_log;

  // Kept alive by input, the link still ends with its time.
  uint32_t born = srv[0]->created_at;
  cores[1].clock = born + QUOR_CONTACT_REQUEST_TTL;
  srv[0]->last_input = cores[1].clock;
  quor_timers_run(&cores[1]);
  EXPECT_EQ(pending(1), 1);
  cores[1].clock++;
  srv[0]->last_input = cores[1].clock;
  g_log.clear();
  quor_timers_run(&cores[1]);
  EXPECT_TRUE(logged("ends unanswered")) << g_log;
  EXPECT_EQ(pending(1), 0);
}

// A request that names an identity held here but was proved by another key
// is kept apart: it closes neither that identity's link nor its request, and
// the identity's own request is the one found for its uid.
TEST_F(Link, RequestOfAnUnknownKeyForAHeldUidDisplacesNothing) {
  // The real A, linked with B.
  open(0, 0);
  pump(0);
  ASSERT_EQ(srv[0]->protocol_state, QUOR_PS_RUNNING) << g_log;
  // A third core that holds A's uid with a key of its own.
  quor_core stranger;
  memset(&stranger, 0, sizeof stranger);
  memset(stranger.host_id, 0x33, 32);
  uint8_t seed_x[32];
  memset(seed_x, 0x77, 32);
  add_identity(&stranger, uid_a, true, seed_x);
  add_identity(&stranger, uid_b, false, seed_b);
  quor_core_network_init(&stranger);
  static const uint8_t zero[32] = {0};
  Pipe s_up, s_down;
  quor_connection* s_cli = quor_connection_alloc(&stranger, uid_a, uid_b);
  quor_connection* s_srv = quor_connection_alloc(&cores[1], zero, zero);
  ASSERT_TRUE(s_cli && s_srv);
  s_cli->contact_request = 1;
  quor_connection_set_send(&stranger, s_cli, pipe_send, &s_up);
  quor_connection_set_send(&cores[1], s_srv, pipe_send, &s_down);
  const uint8_t other_ip[4] = {10, 0, 9, 9};
  memcpy(s_srv->remote_ip, other_ip, 4);
  quor_connection_event(&cores[1], s_srv, QUOR_CE_ACCEPTED);
  quor_connection_event(&stranger, s_cli, QUOR_CE_CONNECTED);
  for (int i = 0; i < 50 && (!s_up.bytes.empty() || !s_down.bytes.empty()); i++) {
    quor_test::pipe_deliver(s_srv, s_up);
    quor_test::pipe_deliver(s_cli, s_down);
    dispatch();
    while (quor_core_event* e = quor_core_event_pop(&stranger)) quor_core_connection_event_run(&stranger, e->kind, e->connection);
  }
  ASSERT_EQ(pending(1), 1) << g_log;
  EXPECT_TRUE(logged("names an identity held here but not one of its keys")) << g_log;
  EXPECT_EQ(cores[1].contact_requests->unknown_key, 1);
  EXPECT_EQ(srv[0]->state, QUOR_CONN_CONNECTED) << "the stranger cut A's link";

  // A's own request: the link gives way to it as before, the stranger's stays.
  open_contact(1, 0);
  pump(1);
  ASSERT_EQ(pending(1), 2) << g_log;
  quor_contact_request* found = quor_contact_request_find(&cores[1], uid_b, uid_a);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->unknown_key, 0);
  uint8_t x_pub[32], x_priv[64];
  quor_ed25519_keypair(x_pub, x_priv, seed_x);
  quor_contact_request* theirs = quor_contact_request_find(&cores[1], uid_b, uid_a, x_pub);
  ASSERT_TRUE(theirs);
  EXPECT_EQ(theirs->unknown_key, 1);

  quor_connection_disconnect_all(&stranger);
  while (quor_core_event_pop(&stranger)) {
  }
  quor_identity_db_clear(&stranger);
}
