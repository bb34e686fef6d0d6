// The upgrade's offer exchange between two cores of this process, over an
// in-memory link marked as relayed: A offers, B gathers against a STUN server
// that never answers (and B's agents are never run), so B's answer stays
// pending while the test acts.
#include "quor-core/connect/ice_upgrade.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <string>

#include "quor-core/base/core.h"
#include "quor-core/base/event_queue.h"
#include "quor-core/base/platform.h"
#include "quor-core/ice/ice.h"
#include "quor-core/link/c2c_rpc.h"
#include "quor-core/link/contact_request.h"
#include "quor-core/link/link.h"
#include "quor-core/link/network.h"
#include "quor-core/relay/relay.h"
#include "quor-core/rpc/rpc.h"
#include "quor-core/state/identity_db.h"
#include "quor-core/testing/link_pipes.h"
#include "quor-core/testing/memfs.h"
#include "quor-core/testing/log_capture.h"

namespace {

using quor_test::Pipe;

using quor_test::capture;
using quor_test::g_log;

quor_rpc_op g_ice_offer = {"iceOffer", nullptr, nullptr, quor_ice_offer_op, nullptr};

class IceOffer : public ::testing::Test {
 protected:
  void SetUp() override {
    identity_memfs::install();
    identity_memfs::reset();
    quor_platform_set_vprintf(capture);
    g_log.clear();
    quor_test::fill_pipe_uids(uid_a_, uid_b_, seed_a_, seed_b_);
    // A STUN server that takes requests and answers none.
    stun_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(stun_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t alen = sizeof a;
    getsockname(stun_, reinterpret_cast<sockaddr*>(&a), &alen);
    for (int i = 0; i < 2; i++) {
      memset(&cores_[i], 0, sizeof cores_[i]);
      memset(cores_[i].host_id, i == 0 ? 0x11 : 0x22, 32);
      quor_test::add_identity(&cores_[i], uid_a_, true, seed_a_);
      quor_test::add_identity(&cores_[i], uid_b_, true, seed_b_);
      quor_core_network_init(&cores_[i]);
      ASSERT_EQ(quor_ice_init(&cores_[i], i == 0 ? "" : "127.0.0.1", i == 0 ? 0 : ntohs(a.sin_port)), QUOR_OK);
      ASSERT_EQ(quor_ice_slots_init(&cores_[i]), QUOR_OK);
    }
    quor_rpc_server_register_op(cores_[1].c2c_rpc, &g_ice_offer);
    cores_[1].hooks.relay_closed = quor_ice_fail_pending_offers;

    static const uint8_t zero[32] = {0};
    cli_ = quor_connection_alloc(&cores_[0], uid_a_, uid_b_);
    srv_ = quor_connection_alloc(&cores_[1], zero, zero);
    ASSERT_TRUE(cli_ && srv_);
    quor_connection_set_send(&cores_[0], cli_, quor_test::pipe_send, &up_);
    quor_connection_set_send(&cores_[1], srv_, quor_test::pipe_send, &down_);
    quor_connection_event(&cores_[1], srv_, QUOR_CE_ACCEPTED);
    quor_connection_event(&cores_[0], cli_, QUOR_CE_CONNECTED);
    pump();
    ASSERT_EQ(cli_->state, QUOR_CONN_CONNECTED) << g_log;
    ASSERT_EQ(srv_->state, QUOR_CONN_CONNECTED) << g_log;
    cli_->via_relay = srv_->via_relay = 1;
  }

  void TearDown() override {
    for (auto& core : cores_) {
      for (int i = 0; i < QUOR_ICE_SLOTS_MAX; i++) quor_ice_slot_reset(&core, &core.ice_slots[i]);
      quor_connection_disconnect_all(&core);
      while (quor_core_event_pop(&core)) {
      }
      while (quor_relay* r = core.relays) {
        core.relays = r->next;
        if (r->fd >= 0) close(r->fd);
        quor_platform_free(r);
      }
      quor_platform_free(core.ice_slots);
      quor_platform_free(core.ice_retries);
      quor_platform_free(core.ice);
      quor_identity_db_clear(&core);
    }
    close(stun_);
  }

  void pump() {
    for (int i = 0; i < 100 && (!up_.bytes.empty() || !down_.bytes.empty()); i++) {
      quor_test::pipe_deliver(srv_, up_);
      quor_test::pipe_deliver(cli_, down_);
      for (auto& core : cores_)
        while (quor_core_event* e = quor_core_event_pop(&core))
          quor_core_connection_event_run(e->connection->core, e->kind, e->connection);
    }
  }

  quor_ice_slot* slot(int core) { return quor_ice_slot_find(&cores_[core], core == 0 ? uid_a_ : uid_b_, core == 0 ? uid_b_ : uid_a_); }

  uint8_t uid_a_[32], uid_b_[32], seed_a_[32], seed_b_[32];
  quor_core cores_[2];
  quor_connection* cli_ = nullptr;
  quor_connection* srv_ = nullptr;
  Pipe up_, down_;
  int stun_ = -1;
};

}  // namespace

// B's relay control connection ends while B still gathers for A's offer: B
// answers the offer with its failure at once, and A's attempt fails on that
// answer instead of waiting out its own time-out.
TEST_F(IceOffer, ClosedRelayControlConnectionFailsThePendingOfferAndTellsTheOfferer) {
  ASSERT_EQ(quor_ice_upgrade_start(&cores_[0], cli_), 0) << g_log;
  quor_ice_slot* a = slot(0);
  ASSERT_TRUE(a);
  // A has host candidates only: its gathering ends on the first pass of its agents.
  quor_ice_loop_work(&cores_[0], nullptr);
  EXPECT_EQ(a->ice_state, QUOR_ICE_POLLING_ANSWER) << g_log;
  pump();
  quor_ice_slot* b = slot(1);
  ASSERT_TRUE(b) << g_log;
  EXPECT_EQ(b->ice_state, QUOR_ICE_GATHERING);
  ASSERT_TRUE(b->offer_request);
  pump();
  EXPECT_EQ(a->ice_state, QUOR_ICE_POLLING_ANSWER) << "nothing answers before the relay closes";

  // The relay's end of B's control connection goes away; the loop reads the end.
  quor_relay_add(&cores_[1], "127.0.0.1:1", uid_b_);
  quor_relay* r = cores_[1].relays;
  ASSERT_TRUE(r);
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  r->fd = sv[0];
  r->relay_state = QUOR_RELAY_CONNECTED;
  close(sv[1]);
  fd_set rd, wr;
  FD_ZERO(&rd);
  FD_ZERO(&wr);
  int maxfd = -1;
  quor_relay_loop_fill(&cores_[1], &rd, &wr, &maxfd);
  ASSERT_TRUE(FD_ISSET(sv[0], &rd));
  quor_relay_loop_serve(&cores_[1], &rd, &wr);
  EXPECT_NE(g_log.find("Relay control connection disconnected"), std::string::npos) << g_log;
  EXPECT_EQ(r->relay_state, QUOR_RELAY_WAIT_RECONNECT);

  EXPECT_EQ(b->ice_state, QUOR_ICE_FAILED);
  EXPECT_FALSE(b->offer_request);
  pump();
  EXPECT_EQ(a->ice_state, QUOR_ICE_FAILED) << g_log;
  EXPECT_FALSE(a->offer_entry);
  // Both core clocks stood still: no time-out did this.
  EXPECT_EQ(cores_[0].clock, 0u);
  EXPECT_EQ(cores_[1].clock, 0u);
}
