// The relay client on an in-memory core: address parsing, the record list, and
// the control state machine over a real socket pair.
#include "quor-core/relay/relay.h"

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
#include "quor-core/cbor/cbor.h"
#include "quor-core/link/handshake.h"
#include "quor-core/link/link.h"
#include "quor-core/state/identity_db.h"
#include "quor-core/testing/memfs.h"
#include "quor-core/testing/log_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

using quor_test::capture;
using quor_test::g_log;

// Fixture for driving the relay client by hand. Tests set a record's state, feed it bytes with
// quor_relay_on_data and quor_relay_process, move core_.clock and call the tick themselves, so no
// select loop runs and no test has to wait for real time to pass.
class Relay : public ::testing::Test {
 protected:
  void SetUp() override {
    identity_memfs::install();
    identity_memfs::reset();
    quor_platform_set_vprintf(capture);
    g_log.clear();
    // Everything starts at zero: no relay records, clock 0, hooks unset. The host id and the
    // connection pool must be set up after this line, since the memset would wipe them.
    memset(&core_, 0, sizeof core_);
    core_.host_id[0] = 0x42;
    quor_connection_pool_init(&core_);
    // Sessions connect here: a listener that never accepts keeps them in their handshake.
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0 so that the kernel picks a free one at bind; getsockname then reads it back
    // for address_.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener_, 64), 0);
    socklen_t len = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    address_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }
  void TearDown() override {
    // The head is unlinked and its next pointer read before the record is freed. A test that has
    // swapped in a socket of its own need not close it if the record still holds it.
    while (core_.relays) {
      quor_relay* r = core_.relays;
      core_.relays = r->next;
      if (r->fd >= 0) close(r->fd);
      quor_platform_free(r);
    }
    for (int i = 0; i < QUOR_POOL_SIZE; i++) quor_host_connection_close(&core_, &core_.connections[i]);
    quor_identity_db_clear(&core_);
    close(listener_);
  }

  // The tag fills both the uid and the key seed, so the same tag always gives the same identity
  // and different tags give distinct ones. The uid comes back for use in quor_relay_add. A failed
  // save is reported with EXPECT because ASSERT cannot be used in a function that returns a value.
  Bytes add_local(uint8_t tag) {
    quor_identity rec;
    memset(&rec, 0, sizeof rec);
    memset(rec.uid, tag, 32);
    uint8_t seed[32];
    memset(seed, tag, 32);
    quor_ed25519_keypair(rec.signers[0].pubkey, rec.signers[0].privkey, seed);
    rec.signers[0].has_privkey = 1;
    rec.num_signers = 1;
    rec.has_privkey = 1;
    snprintf(rec.name, sizeof rec.name, "id%d", tag);
    EXPECT_EQ(quor_identity_save(&core_, &rec), 0);
    return Bytes(32, tag);
  }

  quor_core core_;
  int listener_ = -1;
  std::string address_;
};

// Each row starts from a zeroed address and port, so a zero in the expected columns also means the
// parser left that field alone. The "1.2.3.x4:9" row expects {1, 2, 3, 0}: octets read before the
// error are already stored, so callers may use the address only when the result is 0.
TEST_F(Relay, AddressTextsParseWithOrWithoutScheme) {
  struct Case {
    const char* text;
    int result;
    uint8_t ip[4];
    uint16_t port;
    const char* log;
  } cases[] = {
      {"10.1.2.3:40000", 0, {10, 1, 2, 3}, 40000, nullptr},
      {"quor://10.1.2.3:40000", 0, {10, 1, 2, 3}, 40000, nullptr},
      {"relay://10.1.2.3:40000", 0, {10, 1, 2, 3}, 40000, nullptr},
      {"10.1.2.3:65536", 0, {10, 1, 2, 3}, 0, nullptr},  // low 16 bits 0: port untouched
      {"1.2.3.4:", 0, {1, 2, 3, 4}, 0, nullptr},
      {"1.2.3:99", 1, {0, 0, 0, 0}, 0, "IP part seems too short"},  // 5 characters
      {"1.2.34:99", 1, {0, 0, 0, 0}, 0, "IP part seems too short"},  // 6 characters
      {"1.2.3.4", 1, {0, 0, 0, 0}, 0, "IP addr parse error"},
      {"1111.2222.3333.4:9", 1, {0, 0, 0, 0}, 0, "IP part seems too long"},
      {"1.2.3.x4:9", 1, {1, 2, 3, 0}, 0, "IP addr parse error"},
  };
  for (const Case& c : cases) {
    // Cleared for each row, or a message logged by an earlier row could satisfy this row's search.
    g_log.clear();
    uint8_t ip[4] = {0};
    uint16_t port = 0;
    EXPECT_EQ(quor_parse_url(c.text, strlen(c.text), ip, &port), c.result) << c.text;
    EXPECT_EQ(Bytes(ip, ip + 4), Bytes(c.ip, c.ip + 4)) << c.text;
    EXPECT_EQ(port, c.port) << c.text;
    if (c.log) {
      EXPECT_NE(g_log.find(c.log), std::string::npos) << c.text << ": " << g_log;
    }
  }
  EXPECT_TRUE(quor_is_relay_url("relay://1", 9));
  EXPECT_FALSE(quor_is_relay_url("relay:/", 7));
}

TEST_F(Relay, RecordsOnePerLocalIdentityAndAddressWithoutDuplicates) {
  quor_relay_add(&core_, "10.0.0.1:40000", nullptr);  // no local identity: nothing
  EXPECT_EQ(quor_relay_count(&core_), 0);
  Bytes a = add_local(1), b = add_local(2), c = add_local(3);
  quor_relay_add_for_local(&core_, "10.0.0.1:40000");
  quor_relay_add_for_local(&core_, "10.0.0.2:40000");
  quor_relay_add_for_local(&core_, "10.0.0.1:40000");  // the same again
  // Three identities times two addresses make 6 records; the repeated third call adds none.
  EXPECT_EQ(quor_relay_count(&core_), 6);
  EXPECT_EQ(Bytes(core_.relays->uid, core_.relays->uid + 32), a);

  Bytes d = add_local(4);
  quor_relay_add_for_local(&core_, "10.0.0.3:40000");  // four local identities: nothing
  EXPECT_EQ(quor_relay_count(&core_), 6);
  quor_relay_add_for_identity(&core_, d.data());  // a new identity joins each relay address once
  EXPECT_EQ(quor_relay_count(&core_), 8);

  // The records were added without a scheme and are removed with one, so matching goes by the
  // parsed address and port. All four identities had a record for this relay.
  EXPECT_EQ(quor_relay_remove(&core_, "relay://10.0.0.1:40000"), 4);
  EXPECT_EQ(quor_relay_remove(&core_, "10.0.0.9:40000"), 0);
  quor_relay_save_config(&core_);
  // The four records left share one address, so the saved count follows records, not distinct
  // relays.
  EXPECT_EQ(core_.relay_count, 4);
  EXPECT_STREQ(core_.relay_texts[0], "10.0.0.2:40000");
  (void)b;
  (void)c;
}

TEST_F(Relay, ControlConnectionAnnouncesGetsItsSessionInPartsAndOpensOneSessionPerColon) {
  Bytes uid = add_local(5);
  quor_relay_add(&core_, address_.c_str(), uid.data());
  quor_relay* r = core_.relays;
  ASSERT_TRUE(r);
  int sv[2];
  // The pair stands in for the network: sv[0] is the record's control socket and sv[1] plays the
  // relay.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // What quor_relay_client_connect leaves once the connect completed.
  r->fd = sv[0];
  r->relay_state = QUOR_RELAY_CONNECTING;
  // A lambda without captures converts to the plain function pointer the field needs; it takes the
  // socket from the record it is handed.
  r->relay_send = [](quor_relay* rr, const uint8_t* d, size_t n) { return static_cast<int>(write(rr->fd, d, n)); };
  quor_relay_on_connected(&core_, r);
  quor_relay_process(&core_, r);
  uint8_t hello[67];
  ASSERT_EQ(read(sv[1], hello, sizeof hello), 67);
  // The 67 bytes are 3 of prefix, 32 of uid at offset 3 and 32 of host id at offset 35, whose
  // first byte is the 0x42 from SetUp.
  EXPECT_EQ(Bytes(hello, hello + 3), (Bytes{'Q', '.', 0x16}));
  EXPECT_EQ(Bytes(hello + 3, hello + 35), uid);
  EXPECT_EQ(hello[35], 0x42);
  EXPECT_EQ(r->relay_state, QUOR_RELAY_READ_SESSION_ID);

  const uint8_t sid[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  // Six of the ten id bytes are not enough: they wait in the ring and the state must not move
  // until the other four arrive.
  quor_relay_on_data(&core_, r, sid, 6);
  quor_relay_process(&core_, r);
  EXPECT_EQ(r->relay_state, QUOR_RELAY_READ_SESSION_ID);
  // The rest of the id with keep-alives and two peers in one read.
  const uint8_t rest[] = {7, 8, 9, 10, '.', ':', '.', ':'};
  // Of these 8 bytes the first four complete the id. The rest, ".:.:", must be handled in the same
  // pass and yields two sessions, one per colon.
  quor_relay_on_data(&core_, r, rest, sizeof rest);
  quor_relay_process(&core_, r);
  EXPECT_EQ(r->relay_state, QUOR_RELAY_CONNECTED);
  EXPECT_EQ(Bytes(r->session_id, r->session_id + 10), Bytes(sid, sid + 10));
  int sessions = 0;
  for (int i = 0; i < QUOR_POOL_SIZE; i++) {
    const quor_connection& c = core_.connections[i];
    if (c.state == QUOR_CONN_FREE) continue;
    sessions++;
    EXPECT_TRUE(c.via_relay);
    EXPECT_EQ(c.relay, r);
    EXPECT_EQ(Bytes(c.relay_session, c.relay_session + 10), Bytes(sid, sid + 10));
  }
  EXPECT_EQ(sessions, 2);
  // The identity's own host now names the relay.
  quor_host* h = quor_identity_host_find(&core_, uid.data(), core_.host_id);
  ASSERT_TRUE(h);
  EXPECT_EQ(std::string(h->transports[0]), "relay://" + address_);
  EXPECT_STREQ(h->role, "desktop");

  // A byte the protocol does not have ends the control connection.
  const uint8_t junk = 'x';
  // The record closes its own socket here and sets fd to -1, so afterwards only the relay's end is
  // left for the test to close.
  quor_relay_on_data(&core_, r, &junk, 1);
  quor_relay_process(&core_, r);
  EXPECT_EQ(r->relay_state, QUOR_RELAY_WAIT_RECONNECT);
  EXPECT_EQ(r->fd, -1);
  EXPECT_NE(g_log.find("Relay error: Unexepected data"), std::string::npos);
  close(sv[1]);
}

// The hook receives only the core, so the count has to live outside the fixture. It outlasts a
// test and is therefore reset at the start of the one that uses it.
int g_relay_closed = 0;
void count_relay_closed(quor_core*) { g_relay_closed++; }

TEST_F(Relay, TicksTimeOutSilenceAndReconnectAfterTenSeconds) {
  g_relay_closed = 0;
  core_.hooks.relay_closed = count_relay_closed;
  Bytes uid = add_local(6);
  quor_relay_add(&core_, address_.c_str(), uid.data());
  quor_relay* r = core_.relays;
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  r->fd = sv[0];
  r->relay_state = QUOR_RELAY_CONNECTED;
  r->activity = 0;
  // The limits are exclusive: 45 s of silence is still allowed and 46 closes. Closing restarts the
  // record's activity at 46, so at 56 exactly 10 s have passed and it keeps waiting; at 57 it
  // returns to the initial state.
  core_.clock = 45;
  quor_relay_tick(&core_, nullptr);
  EXPECT_EQ(r->relay_state, QUOR_RELAY_CONNECTED);
  core_.clock = 46;
  quor_relay_tick(&core_, nullptr);
  EXPECT_EQ(r->relay_state, QUOR_RELAY_WAIT_RECONNECT);
  EXPECT_NE(g_log.find("Relay control connection time-out"), std::string::npos);
  EXPECT_EQ(g_relay_closed, 1);  // pending ICE offers are failed through this hook
  core_.clock = 56;
  quor_relay_tick(&core_, nullptr);
  EXPECT_EQ(r->relay_state, QUOR_RELAY_WAIT_RECONNECT);
  core_.clock = 57;
  quor_relay_tick(&core_, nullptr);
  EXPECT_EQ(r->relay_state, QUOR_RELAY_INITIAL);
  close(sv[1]);

  // Connected but never given a session id: closed like a connect that hangs.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  r->fd = sv[0];
  r->relay_state = QUOR_RELAY_READ_SESSION_ID;
  // The same record gets a fresh socket at clock 57. Before a session id arrives the shorter 30 s
  // limit applies: the record survives at 87 and is closed at 88.
  r->activity = core_.clock;
  core_.clock += 30;
  quor_relay_tick(&core_, nullptr);
  EXPECT_EQ(r->relay_state, QUOR_RELAY_READ_SESSION_ID);
  core_.clock++;
  quor_relay_tick(&core_, nullptr);
  EXPECT_EQ(r->relay_state, QUOR_RELAY_WAIT_RECONNECT);
  EXPECT_EQ(r->fd, -1);
  EXPECT_EQ(g_relay_closed, 2);
  close(sv[1]);
}

TEST_F(Relay, RelayedSessionsInTheirHandshakeAreBounded) {
  Bytes uid = add_local(7);
  quor_relay_add(&core_, address_.c_str(), uid.data());
  quor_relay* r = core_.relays;
  r->relay_state = QUOR_RELAY_CONNECTED;
  std::vector<uint8_t> colons(40, ':');
  // Each lot of 20 is processed before the next is fed, which keeps well within the 64-byte ring.
  for (size_t i = 0; i < colons.size(); i += 20) {
    quor_relay_on_data(&core_, r, colons.data() + i, 20);
    quor_relay_process(&core_, r);
  }
  int sessions = 0;
  for (int i = 0; i < QUOR_POOL_SIZE; i++) sessions += core_.connections[i].state != QUOR_CONN_FREE;
  // Of 40 colons only the first 16 get a session; the other 24 open nothing.
  EXPECT_EQ(sessions, QUOR_RELAY_SESSIONS_MAX);
  // However their bytes trickle in, their handshake has a fixed time.
  core_.clock = core_.connections[0].created_at + QUOR_HANDSHAKE_DEADLINE;
  // Input is made to look fresh in every slot, so silence cannot be what closes a session; only
  // its age since created_at can. At exactly the deadline it stays, one second later it goes.
  for (int i = 0; i < QUOR_POOL_SIZE; i++) core_.connections[i].last_input = core_.clock;
  quor_connection_ping_tick(&core_, nullptr);
  EXPECT_EQ(core_.connections[0].state, QUOR_CONN_CONNECTING);
  core_.clock = core_.connections[0].created_at + QUOR_HANDSHAKE_DEADLINE + 1;
  for (int i = 0; i < QUOR_POOL_SIZE; i++) core_.connections[i].last_input = core_.clock;
  quor_connection_ping_tick(&core_, nullptr);
  sessions = 0;
  for (int i = 0; i < QUOR_POOL_SIZE; i++) sessions += core_.connections[i].state != QUOR_CONN_FREE;
  EXPECT_EQ(sessions, 0);
}

// Relayed sessions never take the slots kept for the core's own dials.
TEST_F(Relay, RelayedSessionsLeaveTheReservedSlotsFree) {
  Bytes uid = add_local(7);
  quor_relay_add(&core_, address_.c_str(), uid.data());
  quor_relay* r = core_.relays;
  r->relay_state = QUOR_RELAY_CONNECTED;
  // Links of the core's own fill the pool up to three slots above the reserve.
  const int busy = QUOR_POOL_SIZE - QUOR_POOL_RESERVED - 3;
  // Only the state is set; these slots have no socket behind them. That leaves QUOR_POOL_RESERVED
  // + 3 free, so 20 colons may open just 3 sessions, far below the handshake limit of 16, and the
  // reserve is what stops the rest.
  for (int i = 0; i < busy; i++) core_.connections[i].state = QUOR_CONN_CONNECTED;
  std::vector<uint8_t> colons(20, ':');
  quor_relay_on_data(&core_, r, colons.data(), colons.size());
  quor_relay_process(&core_, r);
  int sessions = 0, free_slots = 0;
  for (int i = 0; i < QUOR_POOL_SIZE; i++) {
    sessions += core_.connections[i].via_relay;
    free_slots += core_.connections[i].state == QUOR_CONN_FREE;
  }
  EXPECT_EQ(sessions, 3);
  EXPECT_EQ(free_slots, QUOR_POOL_RESERVED);
  // The faked links are handed back before TearDown, which would otherwise close them as if they
  // were real.
  for (int i = 0; i < busy; i++) core_.connections[i].state = QUOR_CONN_FREE;
}

// Of the sessions in their handshake, only a share may claim one identity:
// the extras close at the next tick, the others stay.
TEST_F(Relay, RelayedSessionsHaveASharePerClaimedIdentity) {
  Bytes uid = add_local(7);
  quor_relay_add(&core_, address_.c_str(), uid.data());
  quor_relay* r = core_.relays;
  r->relay_state = QUOR_RELAY_CONNECTED;
  // Marks the control connection as just heard from, so the tick below judges the sessions and
  // does not time out the record itself.
  r->activity = quor_core_now(&core_);
  // Twelve is below QUOR_RELAY_SESSIONS_MAX, so all of them open and only the share per identity
  // can reduce them later.
  std::vector<uint8_t> colons(12, ':');
  quor_relay_on_data(&core_, r, colons.data(), colons.size());
  quor_relay_process(&core_, r);
  std::vector<quor_connection*> open;
  for (int i = 0; i < QUOR_POOL_SIZE; i++)
    if (core_.connections[i].via_relay) open.push_back(&core_.connections[i]);
  ASSERT_EQ(open.size(), 12u);
  // Hellos claim: eight name one contact, two another, two name none yet.
  for (int i = 0; i < 8; i++) memset(open[static_cast<size_t>(i)]->ruid, 0xC1, 32);
  for (int i = 8; i < 10; i++) memset(open[static_cast<size_t>(i)]->ruid, 0xC2, 32);
  quor_relay_tick(&core_, nullptr);
  int first = 0, second = 0, unclaimed = 0;
  for (int i = 0; i < QUOR_POOL_SIZE; i++) {
    const quor_connection& c = core_.connections[i];
    if (c.state != QUOR_CONN_CONNECTING || !c.via_relay) continue;
    if (c.ruid[0] == 0xC1) first++;
    else if (c.ruid[0] == 0xC2) second++;
    else unclaimed++;
  }
  // Four of the eight sessions claiming the first contact are closed, which leaves 4 + 2 + 2 = 8
  // of the 12.
  EXPECT_EQ(first, QUOR_RELAY_SESSIONS_PER_IDENTITY);
  EXPECT_EQ(second, 2);
  EXPECT_EQ(unclaimed, 2);
}

}  // namespace

// The handshake tells the peer every relay this core sits on, in list order,
// and never outgrows its 500 bytes however many relays there are.
TEST_F(Relay, HandshakeAnnouncesTheRelayRecordsAsTransports) {
  // The handshake builder reaches the relay list through this hook, which SetUp left unset.
  core_.hooks.relay_transports = quor_relay_transports;
  Bytes uid = add_local(7);
  quor_connection* c = &core_.connections[0];
  // Builds a handshake and reads back "transports.0", "transports.1" and so on until an index is
  // absent, so the result has the order and number the peer would see.
  auto transports = [&]() {
    uint8_t buf[QUOR_HANDSHAKE_MAX];
    size_t n = quor_core_handshake_build(&core_, c, buf, sizeof buf);
    std::vector<std::string> out;
    EXPECT_GT(n, 0u);
    for (int i = 0; n > 0; i++) {
      quor_cbor_reader r;
      quor_cbor_value v;
      std::string path = "transports." + std::to_string(i);
      if (quor_cbor_find_path(&r, buf, n, path.c_str(), &v) != 0) break;
      char text[64];
      size_t len = 0;
      EXPECT_EQ(quor_cbor_get_text(&v, text, sizeof text, &len), 0);
      out.emplace_back(text, len);
    }
    return out;
  };
  EXPECT_TRUE(transports().empty());
  quor_relay_add(&core_, "10.0.0.2:40000", uid.data());
  quor_relay_add(&core_, "relay://255.255.255.255:65535", uid.data());
  EXPECT_EQ(transports(), (std::vector<std::string>{"quor://10.0.0.2:40000", "quor://255.255.255.255:65535"}));
  // With these there are 32 records. The list is cut at its end, so the two earlier ones stay in
  // front and the first added here comes out at index 2.
  for (int i = 0; i < 30; i++) quor_relay_add(&core_, ("10.0.1." + std::to_string(i) + ":65535").c_str(), uid.data());
  c->via_relay = 1;
  auto many = transports();
  ASSERT_EQ(many.size(), static_cast<size_t>(QUOR_HANDSHAKE_TRANSPORTS_MAX));
  EXPECT_EQ(many[0], "quor://10.0.0.2:40000");
  EXPECT_EQ(many[2], "quor://10.0.1.0:65535");
  c->via_relay = 0;
}
