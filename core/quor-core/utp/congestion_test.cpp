// The window through loss rounds and time-outs, fed round trips and acks as
// the stream feeds them.
#include "quor-core/utp/congestion.h"

#include <gtest/gtest.h>

namespace {

// A path whose round trips have been sampled: `rounds` holds the least round
// trip of each round trip in turn, the first one setting the base delay.
struct Path {
  quor_stream_congestion c{};
  uint64_t now = 1000000;
  uint32_t acked = 1;

  Path(std::initializer_list<uint64_t> rounds, uint32_t window) {
    quor_stream_cc_init(&c, now);
    for (uint64_t rtt : rounds) {
      now += rtt;
      quor_stream_cc_rtt_sample(&c, rtt, now);
      // The ack that ends this round trip, with the next round's packets out.
      acked += 100;
      quor_stream_cc_acked_to(&c, acked, acked + 99);
    }
    c.cwnd = window;
  }
};

struct LossCase {
  const char* what;
  std::initializer_list<uint64_t> rounds;
  uint32_t losses;  // packets taken for lost before, with none arrived
  uint32_t window;
  double after;
};

TEST(StreamCongestion, ALossRoundShrinksTheWindowOnlyOnACongestedPath) {
  const LossCase cases[] = {
      {"a drop at the base delay", {10000, 10000}, 1, 100, 100},
      {"a round above the base delay by less than 2 ms", {1000, 2900}, 1, 100, 100},
      {"the latest round well above the base delay", {10000, 25000}, 1, 100, 70},
      {"a loss rate over 20% at the base delay", {10000, 10000}, 300, 100, 70},
      {"a small window on a congested path", {10000, 25000}, 1, 5, 4},
  };
  for (const LossCase& lc : cases) {
    Path p(lc.rounds, lc.window);
    for (uint32_t i = 0; i < lc.losses; i++) quor_stream_cc_lost(&p.c);
    EXPECT_EQ(quor_stream_cc_loss(&p.c, 500), lc.after < lc.window) << lc.what;
    EXPECT_DOUBLE_EQ(p.c.cwnd, lc.after) << lc.what;
  }
}

TEST(StreamCongestion, OneLossRoundShrinksOnceAndHoldsUntilItIsAcked) {
  Path p({10000, 25000}, 100);
  ASSERT_TRUE(quor_stream_cc_loss(&p.c, 500));
  ASSERT_DOUBLE_EQ(p.c.cwnd, 70);
  // More loss and more acks inside the same round change nothing.
  EXPECT_FALSE(quor_stream_cc_loss(&p.c, 520));
  quor_stream_cc_grow(&p.c, 30);
  quor_stream_cc_recovered(&p.c, 499);
  quor_stream_cc_grow(&p.c, 30);
  EXPECT_DOUBLE_EQ(p.c.cwnd, 70);
  // Once the round is acked the window grows again, past slow start.
  quor_stream_cc_recovered(&p.c, 500);
  quor_stream_cc_grow(&p.c, 32);
  EXPECT_DOUBLE_EQ(p.c.cwnd, 72);
}

TEST(StreamCongestion, TimeOutsRestartFromFourAndBackOffToThreeSeconds) {
  Path p({10000, 10000}, 100);
  ASSERT_EQ(p.c.rto, 100000u);  // the least time-out, over a 10 ms path
  const uint64_t rtos[] = {200000, 400000, 800000, 1600000, 3000000, 3000000};
  for (uint64_t rto : rtos) {
    quor_stream_cc_timeout(&p.c, 500);
    EXPECT_DOUBLE_EQ(p.c.cwnd, 4);
    EXPECT_EQ(p.c.rto, rto);
  }
  EXPECT_DOUBLE_EQ(p.c.ssthresh, 4);  // from the second on, 0.7 of four is below the floor of four
  // A fresh sample sets the time-out from the round trip again.
  quor_stream_cc_rtt_sample(&p.c, 10000, p.now);
  EXPECT_EQ(p.c.rto, 100000u);
}

TEST(StreamCongestion, TheFirstTimeOutRemembersSeventyPercentForSlowStart) {
  Path p({10000, 10000}, 100);
  quor_stream_cc_timeout(&p.c, 500);
  ASSERT_DOUBLE_EQ(p.c.ssthresh, 70);
  quor_stream_cc_recovered(&p.c, 500);
  quor_stream_cc_grow(&p.c, 66);  // slow start from four to 70, then 1/16 a packet per packet
  EXPECT_DOUBLE_EQ(p.c.cwnd, 70);
  quor_stream_cc_grow(&p.c, 16);
  EXPECT_DOUBLE_EQ(p.c.cwnd, 71);
}

}  // namespace
