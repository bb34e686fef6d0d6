// How much a stream (stream.h) may have in flight, and when a packet counts
// as lost: the congestion window with its loss rounds, the round-trip
// estimate and retransmission time-out, the path's base delay, the loss
// rate and how far the path reorders. Plain data and arithmetic; the stream
// tells it what the acks said and asks it what to do. Times in microseconds.
//
// The window grows until loss: by each packet acked in slow start, past it by
// 1/16 of a packet per packet acked, so that a window shrunk on a fast path
// regains its size in tens of round trips. It holds while even the least
// round trip of a round stays well above the base delay (a standing queue).
// A loss round shrinks it (to 0.7) only when the path shows congestion (a
// round whose least round trip is above the base delay, or a loss rate over
// 20%): random drops are repaired at the full window. A time-out restarts it
// from four packets.
#pragma once

#include <cstdint>

#include "quor-core/utp/ring.h"

struct quor_stream_congestion {
  double cwnd, ssthresh;
  bool recovering;
  bool backed_off;      // this loss round shrank the window
  uint32_t recover_to;  // the round ends once the peer acks this far
  uint64_t srtt, rttvar, rto;
  bool have_rtt;
  uint64_t min_rtt, min_rtt_next, min_rtt_epoch;  // base delay: this epoch's least and the one being learnt
  uint64_t round_min_rtt, last_round_min_rtt;     // least sample of this round trip and of the one before
  uint32_t round_end;   // this round trip ends once the peer acks past it
  double loss_rate;     // lost among packets whose fate is known, averaged
  uint32_t reorder;     // later-sent packets that may arrive before one that is not lost
};

// A window of 10 packets, a time-out of 500 ms, no samples yet.
void quor_stream_cc_init(quor_stream_congestion* c, uint64_t now);

// A round-trip sample: the estimate, the time-out (100 ms to 3 s), the base
// delay (learnt again every 10 s, so a path whose delay grew is believed).
void quor_stream_cc_rtt_sample(quor_stream_congestion* c, uint64_t sample, uint64_t now);
// The peer acked up to una with sent numbers out: a round trip that ended
// keeps its least sample and the next one ends past sent.
void quor_stream_cc_acked_to(quor_stream_congestion* c, uint32_t una, uint32_t sent);
// A packet known to have arrived (n of them) or taken for lost, for the loss rate.
void quor_stream_cc_arrived(quor_stream_congestion* c, uint32_t n);
void quor_stream_cc_lost(quor_stream_congestion* c);

// Congestion: a loss rate over 20%, or the latest round's least round trip
// above the base delay by the base delay (at least 2 ms).
bool quor_stream_cc_congested(const quor_stream_congestion* c);
// A standing queue, from a window of 256 on: the latest round's least round
// trip above the base delay by the base delay (at least 250 us).
bool quor_stream_cc_queue_standing(const quor_stream_congestion* c);

// A loss was found with sent numbers out: a loss round starts unless one
// runs, and the window shrinks when the path is congested. True when it shrank.
bool quor_stream_cc_loss(quor_stream_congestion* c, uint32_t sent);
// Packets newly acked (newly, 0 or more) by an ack that found no loss: the
// window grows unless this loss round shrank it or a queue stands.
void quor_stream_cc_grow(quor_stream_congestion* c, uint32_t newly);
// The loss round ends once the peer acked past its end.
void quor_stream_cc_recovered(quor_stream_congestion* c, uint32_t una);
// The retransmission time-out fired with sent numbers out: four packets,
// a loss round to sent, the time-out doubled (at most 3 s).
void quor_stream_cc_timeout(quor_stream_congestion* c, uint32_t sent);

// How late past a round trip an ack may come before its silence counts.
uint64_t quor_stream_cc_late_margin(const quor_stream_congestion* c);
// The count rule: more packets sent after p arrived than the path reorders.
inline bool quor_stream_cc_passed(const quor_stream_congestion* c, const quor_stream_out_packet& p,
                                  uint64_t acked_order) {
  return p.order + c->reorder < acked_order;
}
// The time rule (margin from quor_stream_cc_late_margin): an ack came a round
// trip and a margin after p's sending without it, while one sent after it
// arrived; or p is a retransmission that long out and the peer was heard from
// since its sending.
inline bool quor_stream_cc_late(const quor_stream_congestion* c, const quor_stream_out_packet& p, uint64_t margin,
                                uint64_t last_ack_at, uint64_t acked_order, uint64_t now) {
  uint64_t late = p.sent_us + c->srtt + margin;
  return (last_ack_at >= late && p.order < acked_order) ||
         (p.transmissions > 1 && now >= late && last_ack_at > p.sent_us);
}
// A packet taken for lost that arrived all the same (acked_before: the
// latest transmission known to have arrived before this ack): the path
// reorders as far as the packets sent after it that arrived first.
void quor_stream_cc_learn_reorder(quor_stream_congestion* c, const quor_stream_out_packet& p, uint64_t acked_before,
                                  uint64_t now);
