// Whom the core dials and at which address: one core in this process, real
// listening sockets on loopback as the addresses, identities in a temporary
// working directory.
#include "quor-core/connect/strategy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <mbedtls/sha256.h>

#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "quor-core/base/core.h"
#include "quor-core/base/platform.h"
#include "quor-core/crypto/ed25519/ed25519.h"
#include "quor-core/link/c2c_rpc.h"
#include "quor-core/link/link.h"
#include "quor-core/nearby/nearby.h"
#include "quor-core/state/apps_db.h"
#include "quor-core/state/identity_db.h"
#include "quor-core/testing/core_fixture.h"
#include "quor-core/testing/quor_test_client.h"

namespace {

// Drops all log output; these tests read the connection pool instead.
int quiet(const char*, va_list) { return 0; }

// The address is bound with port 0, so the kernel picks a free port and getsockname reads it back.
// Nothing accepts on the socket; listening is enough for a dial to find an open port.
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

// Sets up one local identity a_, two remote ones b_ and c_, and three listening ports. Each
// address a test hands out uses a different port, so the ports found in the pool show which
// address was chosen.
class Strategy : public quor_test::CoreFixture {
 protected:
  void SetUp() override {
    // A fatal assertion inside a helper only leaves that helper; the wrapper makes SetUp stop as
    // well.
    ASSERT_NO_FATAL_FAILURE(open_core("quor-strategy-", quiet, 0x33));
    quor_connection_pool_init(&core_);
    quor_nearby_init(&core_);
    // The four ids fill separate ranges, 0x10 to 0x2F, 0x50 to 0x6F, 0x90 to 0xAF and 0xC0 to
    // 0xDF, so no two of them share a byte value.
    for (int i = 0; i < 32; i++) {
      a_[i] = static_cast<uint8_t>(0x10 + i);
      b_[i] = static_cast<uint8_t>(0x50 + i);
      c_[i] = static_cast<uint8_t>(0x90 + i);
      hid_[i] = static_cast<uint8_t>(0xC0 + i);
    }
    add(a_, true);
    add(b_, false);
    add(c_, false);
    // The address of p minus the start of the array is its index, which keeps each socket and its
    // port at the same position.
    for (auto& p : ports_) p = listening_port(&fds_[&p - ports_]);
  }
  void TearDown() override {
    // Connections go first and the core last, since the steps before close_core still work on it.
    quor_connection_disconnect_all(&core_);
    quor_nearby_clear(&core_);
    for (int fd : fds_) close(fd);
    quor_apps_db_clear(&core_);
    close_core();
  }

  void add(const uint8_t uid[32], bool local) {
    quor_identity rec;
    memset(&rec, 0, sizeof rec);
    memcpy(rec.uid, uid, 32);
    uint8_t seed[32];
    // The uid doubles as the key seed, so nearby() can derive the same public key again without
    // any stored state.
    memcpy(seed, uid, 32);
    quor_ed25519_keypair(rec.signers[0].pubkey, rec.signers[0].privkey, seed);
    rec.signers[0].has_privkey = local;
    rec.num_signers = 1;
    // This flag is what makes an identity local for the code under test. The private key bytes are
    // filled in for remote identities too.
    rec.has_privkey = local;
    ASSERT_NE(quor_identity_db_put(&core_, &rec), nullptr);
  }

  void host(const uint8_t uid[32], const uint8_t hid[32], std::vector<std::string> transports) {
    quor_host h;
    memset(&h, 0, sizeof h);
    memcpy(h.host_id, hid, 32);
    for (const auto& t : transports) strcpy(h.transports[h.num_transports++], t.c_str());
    ASSERT_GE(quor_identity_host_put(&core_, uid, &h), 0);
  }

  // Remote ports of the contexts that are dialling, in slot order.
  std::vector<uint16_t> dialled() {
    // Each slot that is not free is listed, so comparing the whole vector also catches an attempt
    // too many.
    std::vector<uint16_t> out;
    quor_connection* pool = quor_connection_pool(&core_);
    for (int i = 0; i < QUOR_POOL_SIZE; i++)
      if (pool[i].state != QUOR_CONN_FREE) out.push_back(pool[i].remote_port);
    return out;
  }

  std::string at(int i) { return "127.0.0.1:" + std::to_string(ports_[i]); }

  // uid heard by local discovery from host hid at 127.0.0.1 and port ports_[i],
  // announced with its signer's key (as add() makes it): a row of another key
  // is never dialled.
  void nearby(const uint8_t uid[32], const uint8_t hid[32], int i) {
    quor_nearby_entry e{};
    e.kind = QUOR_NEARBY_LOCAL;
    memcpy(e.uid, uid, 32);
    uint8_t seed[32], priv[64];
    memcpy(seed, uid, 32);
    quor_ed25519_keypair(e.pubkey, priv, seed);
    mbedtls_sha256_ret(e.pubkey, 32, e.signer_id, 0);  // the signer id: SHA-256 of the key
    memcpy(e.host_id, hid, 32);
    const uint8_t lo[4] = {127, 0, 0, 1};
    memcpy(e.ip, lo, 4);
    e.port = ports_[i];
    ASSERT_EQ(quor_nearby_add(&core_, &e), QUOR_OK);
  }

  uint8_t a_[32], b_[32], c_[32], hid_[32];
  uint16_t ports_[3];
  int fds_[3];
};

TEST_F(Strategy, EachHostIsDialledOnceDirectBeforeRelay) {
  struct Case {
    const char* what;
    std::vector<std::string> transports;
    std::vector<int> expect;  // indexes into ports_
  } cases[] = {
      {"relay listed first", {"relay://" + at(0), "quor://" + at(1)}, {1}},
      {"only a relay", {"relay://" + at(0)}, {0}},
      {"port 0 skipped", {"quor://127.0.0.1:0", "quor://" + at(2)}, {2}},
      {"unparsable skipped", {"quor://localhost:80", "quor://" + at(2)}, {2}},
      {"bare address", {at(1)}, {1}},
      {"no transports", {}, {}},
  };
  for (const auto& c : cases) {
    // Connections left from the previous case would show up in dialled() and could block a new
    // attempt to the same host, so the pool is emptied before the records are.
    quor_connection_disconnect_all(&core_);
    quor_identity_db_clear(&core_);
    add(a_, true);
    add(b_, false);
    ASSERT_EQ(quor_identity_contact_add(&core_, a_, b_), 0);
    host(b_, hid_, c.transports);
    // No pin and no local discovery entry exists here, so the contact is reached by its host
    // record alone. A record without transports still counts as a record, and the pass dials
    // nothing for it.
    quor_core_connect_all(&core_);
    std::vector<uint16_t> want;
    for (int i : c.expect) want.push_back(ports_[i]);
    EXPECT_EQ(dialled(), want) << c.what;
    // A second pass while that attempt is under way starts nothing new.
    quor_core_connect_all(&core_);
    EXPECT_EQ(dialled(), want) << c.what << " (second pass)";
  }
}

TEST_F(Strategy, ConnectIdentityOnlyForTheLocalIdentityItselfOrItsContacts) {
  ASSERT_EQ(quor_identity_contact_add(&core_, a_, b_), 0);
  host(b_, hid_, {"quor://" + at(0)});
  // Both contacts use the same host id on purpose or not at all alike in effect: host records are
  // looked up per identity, so b_ and c_ keep their own transports.
  host(c_, hid_, {"quor://" + at(1)});
  EXPECT_EQ(quor_core_connect_identity(&core_, a_, c_, nullptr), 0) << "not a contact";
  EXPECT_EQ(quor_core_connect_identity(&core_, b_, a_, nullptr), 0) << "not local";
  uint8_t other[32];
  memset(other, 0x77, 32);
  EXPECT_EQ(quor_core_connect_identity(&core_, a_, b_, other), 0) << "no such host";
  // Checked after the three refusals together: none of them may have taken a slot.
  EXPECT_EQ(dialled(), std::vector<uint16_t>{});
  EXPECT_EQ(quor_core_connect_identity(&core_, a_, b_, hid_), 1);
  EXPECT_EQ(dialled(), std::vector<uint16_t>{ports_[0]});
  // The literal is the four bytes of 127.0.0.1. The uid other is unknown to the core, so the call
  // fails before the address matters.
  EXPECT_EQ(quor_core_connect_addr(&core_, a_, other, nullptr, reinterpret_cast<const uint8_t*>("\x7f\0\0\1"), ports_[1]), QUOR_ERR_NOT_FOUND);
}

TEST_F(Strategy, WithAnyPinUnpinnedContactsWaitForLocalDiscovery) {
  ASSERT_EQ(quor_identity_contact_add(&core_, a_, b_), 0);
  ASSERT_EQ(quor_identity_contact_add(&core_, a_, c_), 0);
  host(b_, hid_, {"quor://" + at(0)});
  uint8_t hid_c[32];
  memset(hid_c, 0x44, 32);
  host(c_, hid_c, {"quor://" + at(1)});
  uint8_t wsid[32];
  memset(wsid, 0x99, 32);
  ASSERT_NE(quor_app_get_or_create(&core_, wsid, "pinner", false), nullptr);
  ASSERT_EQ(quor_app_pin(&core_, wsid, a_, c_, hid_c, 0, 0), 0);
  // c_ is dialled through its pin and the matching host record. For b_ has_pin finds nothing, and
  // without a local discovery entry its recorded transport on ports_[0] stays unused.
  quor_core_connect_all(&core_);
  // Only the pinned contact is dialled; b has hosts but no pin.
  EXPECT_EQ(dialled(), std::vector<uint16_t>{ports_[1]});
}

TEST_F(Strategy, LocalDiscoveryAddressWinsAndReachesWhatNothingElseDoes) {
  ASSERT_EQ(quor_identity_contact_add(&core_, a_, b_), 0);
  host(b_, hid_, {"quor://" + at(0)});
  // The same host is now known at two addresses, ports_[0] by record and ports_[1] by discovery,
  // so the port dialled tells which source won.
  nearby(b_, hid_, 1);
  quor_core_connect_all(&core_);
  EXPECT_EQ(dialled(), std::vector<uint16_t>{ports_[1]}) << "the nearby address before the host's transport";

  // With a pin anywhere, an unpinned contact is reached through local discovery only.
  quor_connection_disconnect_all(&core_);
  uint8_t wsid[32], other[32];
  memset(wsid, 0x99, 32);
  memset(other, 0x45, 32);
  ASSERT_NE(quor_app_get_or_create(&core_, wsid, "pinner", false), nullptr);
  // The pin concerns a_ itself on a host that has no record, so it dials nothing. Its mere
  // presence switches b_ to local discovery, where the entry added above is still valid.
  ASSERT_EQ(quor_app_pin(&core_, wsid, a_, a_, other, 0, 0), 0);
  quor_core_connect_all(&core_);
  EXPECT_EQ(dialled(), std::vector<uint16_t>{ports_[1]});
}

TEST_F(Strategy, PinsOfAnyHostWithoutHostRecords) {
  ASSERT_EQ(quor_identity_contact_add(&core_, a_, c_), 0);
  uint8_t any[32] = {0}, hid_c[32];
  memset(hid_c, 0x44, 32);
  struct Case {
    const char* what;
    // Passed on as nearby_only. The pool looks the same for both modes, because a DHT lookup is
    // not itself a dial.
    bool eager;
    bool heard;
    std::vector<int> expect;
  } cases[] = {
      {"eager, not heard", true, false, {}},
      {"eager, heard", true, true, {2}},
      {"always, not heard (the DHT would be asked)", false, false, {}},
      {"always, heard", false, true, {2}},
  };
  for (const auto& c : cases) {
    quor_connection_disconnect_all(&core_);
    // Without this, the entry added by a heard case would still be found by the next case that
    // expects none.
    quor_nearby_clear(&core_);
    if (c.heard) nearby(c_, hid_c, 2);
    quor_core_connect_pin(&core_, a_, c_, any, c.eager);
    std::vector<uint16_t> want;
    for (int i : c.expect) want.push_back(ports_[i]);
    EXPECT_EQ(dialled(), want) << c.what;
  }
}

}  // namespace
