#include "quor-core/utp/congestion.h"

#include <cmath>
#include <cstring>

namespace {

constexpr uint32_t kReorder = 3;             // later-sent packets that arrived before one counts as lost
constexpr uint32_t kMaxReorder = 1024;       // the most the count learnt from a reordering path grows to
constexpr double kMinCwnd = 4;
constexpr double kBackOff = 0.7;             // window kept after a loss round that was congestion
constexpr double kInitialCwnd = 10;
constexpr uint64_t kMinRttEpoch = 10000000;  // the path's base delay is learnt again this often
constexpr double kLossGain = 1.0 / 1024;     // weight of one packet in the loss-rate average
constexpr double kGrowth = 16;               // past slow start the window grows by 1/kGrowth a round trip
constexpr double kCongestedLoss = 0.2;       // a loss rate above this is congestion whatever the delay
// Round trips this far above the base delay (or the base delay itself, if
// longer) mean a queue on the path that more window would only lengthen.
constexpr uint64_t kQueueDelay = 250;        // microseconds
constexpr double kQueueHoldFrom = 256;       // smaller windows grow whatever the delay
constexpr uint64_t kInitialRto = 500000;
constexpr uint64_t kMinRto = 100000;
constexpr uint64_t kMaxRto = 3000000;

int32_t seq_diff(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }

double backed_off_window(double cwnd) { return cwnd * kBackOff > kMinCwnd ? cwnd * kBackOff : kMinCwnd; }

}  // namespace

void quor_stream_cc_init(quor_stream_congestion* c, uint64_t now) {
  memset(c, 0, sizeof *c);
  c->cwnd = kInitialCwnd;
  c->reorder = kReorder;
  c->ssthresh = QUOR_STREAM_WINDOW;
  c->rto = kInitialRto;
  c->min_rtt_epoch = now;
}

void quor_stream_cc_rtt_sample(quor_stream_congestion* c, uint64_t sample, uint64_t now) {
  if (!c->min_rtt || sample < c->min_rtt) c->min_rtt = sample;
  if (!c->round_min_rtt || sample < c->round_min_rtt) c->round_min_rtt = sample;
  if (!c->min_rtt_next || sample < c->min_rtt_next) c->min_rtt_next = sample;
  if (now - c->min_rtt_epoch > kMinRttEpoch) {
    // A path whose base delay grew is believed after one epoch.
    c->min_rtt = c->min_rtt_next;
    c->min_rtt_next = 0;
    c->min_rtt_epoch = now;
  }
  if (!c->have_rtt) {
    c->srtt = sample;
    c->rttvar = sample / 2;
    c->have_rtt = true;
  } else {
    uint64_t diff = c->srtt > sample ? c->srtt - sample : sample - c->srtt;
    c->rttvar = (3 * c->rttvar + diff) / 4;
    c->srtt = (7 * c->srtt + sample) / 8;
  }
  uint64_t rto = c->srtt + (4 * c->rttvar > 1000 ? 4 * c->rttvar : 1000);
  c->rto = rto < kMinRto ? kMinRto : rto > kMaxRto ? kMaxRto : rto;
}

void quor_stream_cc_acked_to(quor_stream_congestion* c, uint32_t una, uint32_t sent) {
  if (seq_diff(una, c->round_end) > 0 && c->round_min_rtt) {
    c->last_round_min_rtt = c->round_min_rtt;
    c->round_min_rtt = 0;
    c->round_end = sent;
  }
}

void quor_stream_cc_arrived(quor_stream_congestion* c, uint32_t n) {
  if (n && c->loss_rate > 0) c->loss_rate *= pow(1 - kLossGain, n);
}

void quor_stream_cc_lost(quor_stream_congestion* c) { c->loss_rate += (1 - c->loss_rate) * kLossGain; }

// A queue on the path shows as delay above the base delay; a loss without it
// is taken for a random drop, which a smaller window would not prevent. The
// delay is the least of the latest round: late samples alone (a busy host
// running the ends late) are no queue.
bool quor_stream_cc_congested(const quor_stream_congestion* c) {
  if (c->loss_rate > kCongestedLoss) return true;
  if (!c->have_rtt || !c->min_rtt) return false;
  uint64_t slack = c->min_rtt > 2000 ? c->min_rtt : 2000;
  uint64_t rtt = c->last_round_min_rtt ? c->last_round_min_rtt : c->srtt;
  return rtt > c->min_rtt + slack;
}

// The window then stops growing (it does not shrink: a queue alone loses
// nothing), which keeps the round trips, and so the time a repair takes, short.
bool quor_stream_cc_queue_standing(const quor_stream_congestion* c) {
  if (c->cwnd < kQueueHoldFrom || !c->min_rtt || !c->last_round_min_rtt) return false;
  uint64_t slack = c->min_rtt > kQueueDelay ? c->min_rtt : kQueueDelay;
  return c->last_round_min_rtt > c->min_rtt + slack;
}

bool quor_stream_cc_loss(quor_stream_congestion* c, uint32_t sent) {
  if (c->recovering) return false;
  c->recovering = true;
  c->recover_to = sent;
  if (!quor_stream_cc_congested(c)) return false;
  c->ssthresh = backed_off_window(c->cwnd);
  c->cwnd = c->ssthresh;
  c->backed_off = true;
  return true;
}

void quor_stream_cc_grow(quor_stream_congestion* c, uint32_t newly) {
  if (!newly || c->backed_off || quor_stream_cc_queue_standing(c)) return;
  if (c->cwnd < c->ssthresh) {
    c->cwnd += newly;
  } else {
    // In proportion to the window, so that a window shrunk on a fast path
    // regains its size in tens of round trips, not thousands.
    c->cwnd += static_cast<double>(newly) / kGrowth;
  }
  if (c->cwnd > QUOR_STREAM_WINDOW) c->cwnd = QUOR_STREAM_WINDOW;
}

void quor_stream_cc_recovered(quor_stream_congestion* c, uint32_t una) {
  if (c->recovering && seq_diff(una, c->recover_to) >= 0) c->recovering = c->backed_off = false;
}

void quor_stream_cc_timeout(quor_stream_congestion* c, uint32_t sent) {
  c->ssthresh = backed_off_window(c->cwnd);
  c->cwnd = kMinCwnd;
  c->recovering = true;
  c->backed_off = false;
  c->recover_to = sent;
  c->rto = c->rto * 2 > kMaxRto ? kMaxRto : c->rto * 2;
}

uint64_t quor_stream_cc_late_margin(const quor_stream_congestion* c) {
  uint64_t margin = c->srtt / 4;
  if (margin < 2 * c->rttvar) margin = 2 * c->rttvar;
  return margin < 1000 ? 1000 : margin;
}

// While p still waits to go again, or sooner after going again than any
// round trip (so an earlier sending arrived). The count rule waits for more
// from now on.
void quor_stream_cc_learn_reorder(quor_stream_congestion* c, const quor_stream_out_packet& p, uint64_t acked_before,
                                  uint64_t now) {
  uint64_t from;
  if (p.lost) from = p.order;
  else if (p.transmissions > 1 && c->min_rtt && now - p.sent_us < c->min_rtt / 2) from = p.first_order;
  else return;
  uint64_t passed = acked_before > from ? acked_before - from : 0;
  if (passed < c->reorder) return;
  c->reorder = passed + 1 < kMaxReorder ? static_cast<uint32_t>(passed + 1) : kMaxReorder;
}
