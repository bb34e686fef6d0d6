// The core's pool of uTP sockets, without a network: the pool's bounds, the
// made-up names of streams, and a dead socket under a link.
#include "quor-core/utp/utp.h"

#include <cstring>

#include <gtest/gtest.h>

#include "quor-core/base/core.h"
#include "quor-core/base/platform.h"
#include "quor-core/link/link.h"

namespace {

// The fixture's core is zeroed memory with just the socket pool set up, so a test here can use
// only what the pool and its streams need.
class UtpPool : public ::testing::Test {
 protected:
  void SetUp() override {
    quor_platform_install_host_hooks();
    memset(&core_, 0, sizeof core_);
    ASSERT_EQ(quor_utp_init(&core_), 0);
  }
  void TearDown() override {
    // Sockets are closed before the tick because the tick is what frees a closed one. The pool's
    // memory goes last, since both steps still use it.
    for (quor_utp_socket& s : core_.utp->sockets) {
      if (s.in_use) quor_utp_socket_close(&s);
    }
    quor_utp_tick(&core_);
    quor_platform_free(core_.utp);
  }
  quor_core core_;
};

TEST_F(UtpPool, ThirtyTwoStreamsWithTheirNamesAndNoMore) {
  // A core that already has its pool refuses a second init.
  EXPECT_NE(quor_utp_init(&core_), 0);
  quor_utp_socket* all[QUOR_UTP_SOCKETS_MAX];
  for (int i = 0; i < QUOR_UTP_SOCKETS_MAX; i++) {
    all[i] = quor_utp_connect(&core_, nullptr, nullptr);
    ASSERT_NE(all[i], nullptr) << i;
    EXPECT_EQ(all[i]->utp_state, QUOR_UTP_CONNECTING);
  }
  EXPECT_EQ(quor_utp_connect(&core_, nullptr, nullptr), nullptr);
  const uint8_t first[4] = {127, 0, 0, 1}, last[4] = {127, 0, 0, 32};
  EXPECT_EQ(memcmp(all[0]->peer_addr, first, 4), 0);
  EXPECT_EQ(all[0]->peer_port, 10000);
  EXPECT_EQ(memcmp(all[31]->peer_addr, last, 4), 0);
  EXPECT_EQ(all[31]->peer_port, 10031);

  // A closed socket is free again after the tick; the pool takes a new stream.
  quor_utp_socket_close(all[5]);
  quor_utp_tick(&core_);
  EXPECT_FALSE(all[5]->in_use);
  EXPECT_NE(quor_utp_connect(&core_, nullptr, nullptr), nullptr);
}

TEST_F(UtpPool, OnlyASynOpensAnIncomingStream) {
  uint8_t d[QUOR_STREAM_MTU];
  quor_stream_header h{};
  h.type = QUOR_STREAM_DATA;
  h.id = 9;
  size_t n = quor_stream_header_write(h, d);
  // Data for a stream nobody opened gives null. The same id sent with a SYN opens one below.
  EXPECT_EQ(quor_utp_ice_accept_input(&core_, nullptr, nullptr, 3, d, n), nullptr);
  h.type = QUOR_STREAM_SYN;
  n = quor_stream_header_write(h, d);
  quor_utp_socket* s = quor_utp_ice_accept_input(&core_, nullptr, nullptr, 3, d, n);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->utp_state, QUOR_UTP_CONNECTED);
  const uint8_t name[4] = {127, 0, 1, 3};
  EXPECT_EQ(memcmp(s->peer_addr, name, 4), 0);
  EXPECT_EQ(s->peer_port, 20003);
}

TEST_F(UtpPool, WritingToAFailedSocketClearsTheLinksSendFunction) {
  quor_utp_socket* s = quor_utp_connect(&core_, nullptr, nullptr);
  ASSERT_NE(s, nullptr);
  quor_connection c;
  memset(&c, 0, sizeof c);
  c.utp_sock = s;
  c.send = write_to_utp;
  // Not yet connected: nothing is taken, the rest waits as pending output.
  EXPECT_EQ(write_to_utp(&c, reinterpret_cast<const uint8_t*>("abc"), 3), 0);
  EXPECT_EQ(c.out_pending, 1);
  s->utp_state = QUOR_UTP_FAILED;
  EXPECT_EQ(write_to_utp(&c, reinterpret_cast<const uint8_t*>("abc"), 3), -1);
  EXPECT_EQ(c.send, nullptr);
  EXPECT_EQ(c.utp_sock, nullptr);
  c.send_ctx = nullptr;
  // The link has lost its socket by now, so a further write must fail as well and not reach
  // through the null pointer.
  EXPECT_EQ(write_to_utp(&c, reinterpret_cast<const uint8_t*>("abc"), 3), -1);
}

}  // namespace
