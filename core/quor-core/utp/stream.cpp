#include "quor-core/utp/stream.h"

#include <cmath>
#include <cstring>

#include <sys/mman.h>

#include "quor-core/base/platform.h"

namespace {

constexpr uint8_t kVersion = 1;
constexpr uint32_t kReorder = 3;             // later-sent packets that arrived before one counts as lost
constexpr uint32_t kMaxReorder = 1024;       // the most the count learnt from a reordering path grows to
constexpr double kMinCwnd = 4;
constexpr double kBackOff = 0.7;             // window kept after a loss round that was congestion
constexpr double kInitialCwnd = 10;
constexpr uint32_t kFirstSlots = 128;        // ring size a new stream starts with; doubles on demand
constexpr uint32_t kFirstPeerRoom = 1024;    // packets every version buffers (earlier ones: no more)
constexpr uint8_t kOptionLongAcks = 0x01;    // in a SYN's bitmap: this end reads long bitmaps
constexpr uint64_t kMinRttEpoch = 10000000;  // the path's base delay is learnt again this often
constexpr double kLossGain = 1.0 / 1024;     // weight of one packet in the loss-rate average
constexpr double kGrowth = 16;               // past slow start the window grows by 1/kGrowth a round trip
constexpr double kCongestedLoss = 0.2;       // a loss rate above this is congestion whatever the delay
// Round trips this far above the base delay (or the base delay itself, if
// longer) mean a queue on the path that more window would only lengthen.
constexpr uint64_t kQueueDelay = 250;         // microseconds
constexpr double kQueueHoldFrom = 256;       // smaller windows grow whatever the delay
constexpr uint64_t kInitialRto = 500000;
constexpr uint64_t kMinRto = 100000;
constexpr uint64_t kMaxRto = 3000000;
constexpr uint64_t kDeadAfter = 30000000;    // outstanding data without any progress
constexpr uint64_t kLinger = 10000000;       // after our FIN is acked, silence before we give up on theirs
constexpr uint32_t kAckEvery = 16;           // in-order packets per immediate ack

int32_t seq_diff(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// What the sender knows of a packet; its bytes sit in a ring of their own,
// so the scans of the acks touch only these. Each slot there has room for
// the header in front, so a datagram leaves from its slot without a copy.
struct out_packet {
  uint8_t type;
  uint8_t sacked;
  uint8_t lost;  // waits for retransmission
  uint16_t len;
  uint32_t transmissions;
  uint64_t sent_us;
  uint64_t first_sent_us;  // of its first sending: grows with the number
  uint64_t order;  // transmission number of its latest sending
  uint64_t first_order;  // and of its first
};

using packet_bytes = uint8_t[QUOR_STREAM_MTU];

struct in_packet {
  uint8_t type;
  uint16_t len;
  uint8_t data[QUOR_STREAM_PAYLOAD];
};

}  // namespace

struct quor_stream {
  uint32_t id;
  uint8_t state;
  bool opener;
  bool long_acks;          // both ends offered long bitmaps in their SYNs
  quor_stream_callbacks cb;
  void* ctx;

  // Sending: [una, sent) went out at least once, [sent, next) waits. The
  // rings hold a power of two of slots, grown up to QUOR_STREAM_WINDOW.
  out_packet* out;
  packet_bytes* out_data;
  uint32_t out_cap;
  uint32_t una, sent, next;
  uint32_t sacked_count, lost_count;  // of [una, sent)
  uint64_t order;          // transmissions so far
  uint64_t acked_order;    // the latest transmission known to have arrived
  uint32_t reorder;        // later-sent packets that may arrive before one that is not lost
  double cwnd, ssthresh;
  bool recovering;
  bool backed_off;         // this loss round shrank the window
  uint32_t recover_to;
  uint16_t peer_window;
  uint32_t peer_edge;      // first number past what the peer has room for
  uint64_t srtt, rttvar, rto;
  bool have_rtt;
  uint64_t min_rtt, min_rtt_next, min_rtt_epoch;  // base delay: this epoch's least and the one being learnt
  uint64_t round_min_rtt, last_round_min_rtt;  // least sample of this round trip and of the one before
  uint32_t round_end;      // this round ends once the peer acks past it
  uint64_t last_ack_at;    // when the latest ack arrived
  uint64_t probe_at;       // when the latest tail probe went out
  uint32_t probes;         // tail probes since the latest ack
  double loss_rate;        // lost among packets whose fate is known, averaged
  uint64_t rto_from;       // start of the running retransmission timer
  uint64_t progress_at;    // last time the peer acked something new
  bool writer_blocked;
  bool fin_wanted, fin_queued, fin_acked;

  // Receiving: rcv_next is the next number wanted in order; [rcv_read,
  // rcv_next) arrived in order and waits for the reader, who is not reading.
  in_packet* in;
  uint8_t* in_present;  // apart from the packets, so a scan touches none of them
  uint32_t in_cap;
  uint32_t rcv_next;
  uint32_t rcv_read;
  bool reading_paused;
  bool rcv_started;        // rcv_next known (the opener learns it from the answer)
  bool fin_received;
  uint32_t rcv_top;        // the highest number that arrived
  bool end_when_read;      // ended while a paused reader still had bytes here
  uint32_t acks_owed;
  bool ack_now;
  uint64_t heard_at;  // last datagram from the peer

  quor_stream_stats stats;
};

int quor_stream_parse(const uint8_t* d, size_t len, quor_stream_header* h) {
  if (!d || len < QUOR_STREAM_HEADER || len > QUOR_STREAM_MTU) return -1;
  if ((d[0] >> 4) != kVersion) return -1;
  uint8_t type = d[0] & 0x0F;
  if (type > QUOR_STREAM_SYN) return -1;
  size_t n = d[1];
  if (n > QUOR_STREAM_SACK_LONG || QUOR_STREAM_HEADER + n > len) return -1;
  size_t payload = len - QUOR_STREAM_HEADER - n;
  if (payload > 0 && type != QUOR_STREAM_DATA) return -1;
  h->type = type;
  h->window = get16(d + 2);
  h->id = get32(d + 4);
  h->seq = get32(d + 8);
  h->ack = get32(d + 12);
  h->sack = n ? d + QUOR_STREAM_HEADER : nullptr;
  h->sack_len = n;
  h->payload = payload ? d + QUOR_STREAM_HEADER + n : nullptr;
  h->payload_len = payload;
  return 0;
}

size_t quor_stream_header_write(const quor_stream_header& h, uint8_t* out) {
  size_t n = h.sack_len > QUOR_STREAM_SACK_LONG ? QUOR_STREAM_SACK_LONG : h.sack_len;
  out[0] = static_cast<uint8_t>(kVersion << 4 | (h.type & 0x0F));
  out[1] = static_cast<uint8_t>(n);
  put16(out + 2, h.window);
  put32(out + 4, h.id);
  put32(out + 8, h.seq);
  put32(out + 12, h.ack);
  if (n) memcpy(out + QUOR_STREAM_HEADER, h.sack, n);
  return QUOR_STREAM_HEADER + n;
}

size_t quor_stream_reset_for(uint32_t id, uint8_t* out) {
  quor_stream_header h{};
  h.type = QUOR_STREAM_RESET;
  h.id = id;
  return quor_stream_header_write(h, out);
}

namespace {

// Packets past the cumulative ack that the selective-ack bitmap can tell of:
// only there can a packet be known to be missing.
uint32_t sack_span(const quor_stream* s) {
  return static_cast<uint32_t>((s->long_acks ? QUOR_STREAM_SACK_LONG : QUOR_STREAM_SACK_MAX) * 8 + 1);
}

out_packet& slot_out(quor_stream* s, uint32_t seq) { return s->out[seq & (s->out_cap - 1)]; }
uint8_t* slot_packet(quor_stream* s, uint32_t seq) { return s->out_data[seq & (s->out_cap - 1)]; }
uint8_t* slot_data(quor_stream* s, uint32_t seq) { return slot_packet(s, seq) + QUOR_STREAM_HEADER; }
in_packet& slot_in(quor_stream* s, uint32_t seq) { return s->in[seq & (s->in_cap - 1)]; }
// Whether seq arrived and waits here; numbers past the ring are not here.
bool is_present(const quor_stream* s, uint32_t seq) {
  return static_cast<uint32_t>(seq - s->rcv_read) < s->in_cap && s->in_present[seq & (s->in_cap - 1)];
}
void set_present(quor_stream* s, uint32_t seq, uint8_t v) { s->in_present[seq & (s->in_cap - 1)] = v; }

// The two packet rings come straight from the system in whole 2 MiB extents,
// aligned, and ask for huge pages: faulting a ring in 4 KiB at a time cost a
// bulk stream about a fifth of its throughput. A ring is used from its start,
// so a stream that never needs more than about 1,700 slots takes one extent.
constexpr size_t kHugePage = size_t(2) << 20;

size_t ring_bytes(size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

void* ring_alloc(size_t bytes) {
  bytes = ring_bytes(bytes);
  void* p = mmap(nullptr, bytes + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  uintptr_t from = reinterpret_cast<uintptr_t>(p);
  uintptr_t ring = (from + kHugePage - 1) & ~(kHugePage - 1);
  if (ring > from) munmap(p, ring - from);
  munmap(reinterpret_cast<void*>(ring + bytes), from + kHugePage - ring);
  // Where the system has no huge pages to give, 4 KiB pages serve.
  (void)madvise(reinterpret_cast<void*>(ring), bytes, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(ring);
}

void ring_free(void* ring, size_t bytes) {
  if (ring) munmap(ring, ring_bytes(bytes));
}

uint32_t ring_size_for(uint32_t need, uint32_t cap) {
  while (cap < need && cap < QUOR_STREAM_WINDOW) cap *= 2;
  return cap;
}

// The rings are allocated at their bound once and grow in place: memory
// is only made real where a slot is first used (a 2 MiB extent at a time),
// so a stream uses what its window needed, and growing neither copies the
// ring nor hands pages back.
// Growing from cap to a multiple of it moves each packet from seq & (cap - 1)
// to seq & (new - 1), which is its old slot or one in the part not used
// before: no move lands on a packet still to move.

// Room in the send ring for `need` packets from una; false past the bound.
bool grow_out(quor_stream* s, uint32_t need) {
  if (need <= s->out_cap) return true;
  uint32_t cap = ring_size_for(need, s->out_cap);
  if (need > cap) return false;
  for (uint32_t seq = s->una; seq != s->next; seq++) {
    uint32_t from = seq & (s->out_cap - 1), to = seq & (cap - 1);
    if (from == to) continue;
    s->out[to] = s->out[from];
    memcpy(s->out_data[to] + QUOR_STREAM_HEADER, s->out_data[from] + QUOR_STREAM_HEADER, s->out[from].len);
  }
  s->out_cap = cap;
  return true;
}

// Room in the receive ring for `need` packets from rcv_read.
bool grow_in(quor_stream* s, uint32_t need) {
  if (need <= s->in_cap) return true;
  uint32_t cap = ring_size_for(need, s->in_cap);
  if (need > cap) return false;
  memset(s->in_present + s->in_cap, 0, cap - s->in_cap);
  for (uint32_t i = 0; i < s->in_cap; i++) {
    uint32_t seq = s->rcv_read + i;
    uint32_t from = seq & (s->in_cap - 1), to = seq & (cap - 1);
    if (from == to || !s->in_present[from]) continue;
    s->in_present[to] = 1;
    s->in_present[from] = 0;
    s->in[to].type = s->in[from].type;
    s->in[to].len = s->in[from].len;
    memcpy(s->in[to].data, s->in[from].data, s->in[from].len);
  }
  s->in_cap = cap;
  return true;
}

// Slots not held for the reader; the sender keeps what it sends below
// rcv_next plus this, so every packet held fits its own slot.
uint16_t free_in_slots(const quor_stream* s) {
  if (!s->rcv_started) return static_cast<uint16_t>(QUOR_STREAM_WINDOW);
  return static_cast<uint16_t>(QUOR_STREAM_WINDOW - (s->rcv_next - s->rcv_read));
}

void send_raw(quor_stream* s, const uint8_t* d, size_t len) {
  if (s->cb.send) s->cb.send(s->ctx, d, len);
}

// The header every packet carries: our window and the cumulative ack.
quor_stream_header base_header(quor_stream* s, uint8_t type, uint32_t seq) {
  quor_stream_header h{};
  h.type = type;
  h.window = free_in_slots(s);
  h.id = s->id;
  h.seq = seq;
  h.ack = s->rcv_next - 1;
  return h;
}

void send_state(quor_stream* s) {
  uint8_t bitmap[QUOR_STREAM_SACK_LONG] = {0};
  size_t n = 0;
  if (s->rcv_started) {
    // Bit i: rcv_next + 1 + i arrived (rcv_next itself is the hole).
    uint32_t bits = sack_span(s) - 1;
    for (uint32_t i = 0; i < bits; i++) {
      uint32_t seq = s->rcv_next + 1 + i;
      if (seq_diff(seq, s->rcv_top) > 0) break;
      if (seq_diff(seq, s->rcv_read) >= static_cast<int32_t>(QUOR_STREAM_WINDOW)) break;
      if (is_present(s, seq)) {
        bitmap[i / 8] = static_cast<uint8_t>(bitmap[i / 8] | 1u << (i % 8));
        n = i / 8 + 1;
      }
    }
  }
  quor_stream_header h = base_header(s, QUOR_STREAM_STATE, s->next);
  h.sack = bitmap;
  h.sack_len = n;
  uint8_t d[QUOR_STREAM_HEADER + QUOR_STREAM_SACK_LONG];
  send_raw(s, d, quor_stream_header_write(h, d));
  s->acks_owed = 0;
  s->ack_now = false;
}

void transmit(quor_stream* s, uint32_t seq, uint64_t now) {
  out_packet& p = slot_out(s, seq);
  // A header without a bitmap: it fills the room in front of the payload.
  // A SYN has no payload; its bitmap holds the options.
  uint8_t* d = slot_packet(s, seq);
  quor_stream_header h = base_header(s, p.type, seq);
  uint8_t options = kOptionLongAcks;
  if (p.type == QUOR_STREAM_SYN && (s->opener || s->long_acks)) {
    h.sack = &options;
    h.sack_len = 1;
  }
  size_t n = quor_stream_header_write(h, d);
  if (p.transmissions > 0) s->stats.retransmitted++;
  s->stats.sent++;
  p.transmissions++;
  p.sent_us = now;
  if (p.transmissions == 1) p.first_sent_us = now;
  p.order = ++s->order;
  if (p.transmissions == 1) p.first_order = p.order;
  if (p.lost) {
    p.lost = 0;
    s->lost_count--;
  }
  // Nothing was outstanding: the timer starts with this packet.
  if (s->una == s->sent) s->rto_from = now;
  send_raw(s, d, n + p.len);
  // Our data carries the cumulative ack; only holes still need a STATE.
  if (!s->ack_now) s->acks_owed = 0;
}

uint32_t in_flight(const quor_stream* s) { return (s->sent - s->una) - s->sacked_count - s->lost_count; }

void mark_lost(quor_stream* s, out_packet& p) {
  if (p.lost || p.sacked) return;
  p.lost = 1;
  s->lost_count++;
  s->loss_rate += (1 - s->loss_rate) * kLossGain;
}

void count_arrived(quor_stream* s, uint32_t n) {
  if (n && s->loss_rate > 0) s->loss_rate *= pow(1 - kLossGain, n);
}

// The end of what the bitmap can report, and of the peer's room: past it a
// missing ack tells nothing.
uint32_t loss_scan_end(const quor_stream* s) {
  uint32_t end = s->una + sack_span(s);
  if (seq_diff(end, s->sent) > 0) end = s->sent;
  if (seq_diff(end, s->peer_edge) > 0 && seq_diff(s->peer_edge, s->una) >= 0) end = s->peer_edge;
  return end;
}

uint64_t late_margin(const quor_stream* s) {
  uint64_t margin = s->srtt / 4;
  if (margin < 2 * s->rttvar) margin = 2 * s->rttvar;
  return margin < 1000 ? 1000 : margin;
}

// The packets still on the path. Past the bitmap's reach the acks cannot
// tell what arrived; a packet there sent a round trip and a margin before
// the latest ack has left the path either way (arrived and waiting behind a
// hole, or lost), and counting it would hold the window shut while holes
// are repaired.
uint32_t flight_on_path(quor_stream* s) {
  uint32_t flight = in_flight(s);
  if (flight < s->cwnd || !s->have_rtt || !s->last_ack_at) return flight;
  uint64_t wait = s->srtt + late_margin(s);
  if (s->last_ack_at <= wait) return flight;
  uint64_t gone_before = s->last_ack_at - wait;
  // First numbers sent after gone_before, found by halving (first sendings
  // go out in order).
  uint32_t lo = s->una, hi = s->sent;
  while (lo != hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    if (slot_out(s, mid).first_sent_us > gone_before) hi = mid;
    else lo = mid + 1;
  }
  uint32_t recent = s->sent - lo;
  uint32_t end = loss_scan_end(s);
  for (uint32_t seq = s->una; seq != end && seq != lo; seq++) {
    const out_packet& p = slot_out(s, seq);
    if (!p.sacked && !p.lost && p.sent_us > gone_before) recent++;
  }
  return recent < flight ? recent : flight;
}

// Sends what the windows allow: retransmissions first, then new packets.
void pump(quor_stream* s, uint64_t now) {
  if (s->state == QUOR_STREAM_DEAD) return;
  uint32_t flight = flight_on_path(s);
  uint32_t cwnd = static_cast<uint32_t>(s->cwnd);
  uint32_t left = s->lost_count;
  for (uint32_t seq = s->una; left && seq != s->sent && flight < cwnd; seq++) {
    out_packet& p = slot_out(s, seq);
    if (p.lost) {
      left--;
      transmit(s, seq, now);
      flight++;
    }
  }
  // Before the answer to our SYN only the SYN goes out.
  if (s->state == QUOR_STREAM_SYN_SENT) return;
  // Within the room the peer last told of; with nothing outstanding one
  // packet goes past it, so a shut window is probed (and its answer, our
  // timer's retransmissions, tell when it opens).
  while (s->sent != s->next && flight < cwnd && (seq_diff(s->sent, s->peer_edge) < 0 || s->una == s->sent)) {
    transmit(s, s->sent, now);
    s->sent++;
    flight++;
  }
}

void update_rtt(quor_stream* s, uint64_t sample, uint64_t now) {
  if (!s->min_rtt || sample < s->min_rtt) s->min_rtt = sample;
  if (!s->round_min_rtt || sample < s->round_min_rtt) s->round_min_rtt = sample;
  if (!s->min_rtt_next || sample < s->min_rtt_next) s->min_rtt_next = sample;
  if (now - s->min_rtt_epoch > kMinRttEpoch) {
    // A path whose base delay grew is believed after one epoch.
    s->min_rtt = s->min_rtt_next;
    s->min_rtt_next = 0;
    s->min_rtt_epoch = now;
  }
  if (!s->have_rtt) {
    s->srtt = sample;
    s->rttvar = sample / 2;
    s->have_rtt = true;
  } else {
    uint64_t diff = s->srtt > sample ? s->srtt - sample : sample - s->srtt;
    s->rttvar = (3 * s->rttvar + diff) / 4;
    s->srtt = (7 * s->srtt + sample) / 8;
  }
  uint64_t rto = s->srtt + (4 * s->rttvar > 1000 ? 4 * s->rttvar : 1000);
  s->rto = rto < kMinRto ? kMinRto : rto > kMaxRto ? kMaxRto : rto;
}

void die(quor_stream* s) {
  s->state = QUOR_STREAM_DEAD;
  s->writer_blocked = false;
}

void fail(quor_stream* s, int code) {
  if (s->state == QUOR_STREAM_DEAD) return;
  die(s);
  if (s->cb.on_error) s->cb.on_error(s->ctx, code);
}

void maybe_finish(quor_stream* s) {
  if (s->state != QUOR_STREAM_CLOSING || !s->fin_acked || !s->fin_received) return;
  // The ack of their FIN goes out before we forget the stream.
  if (s->acks_owed || s->ack_now) send_state(s);
  die(s);
}

// The caller made room (grow_out).
void queue_packet(quor_stream* s, uint8_t type, const uint8_t* bytes, size_t len) {
  out_packet& p = slot_out(s, s->next);
  p.type = type;
  p.sacked = 0;
  p.lost = 0;
  p.order = 0;
  p.len = static_cast<uint16_t>(len);
  p.transmissions = 0;
  if (len) memcpy(slot_data(s, s->next), bytes, len);
  s->next++;
}

uint32_t out_room(const quor_stream* s) { return QUOR_STREAM_WINDOW - static_cast<uint32_t>(s->next - s->una); }

// The FIN follows the queued data as soon as it has a slot.
void queue_fin(quor_stream* s) {
  if (!s->fin_wanted || s->fin_queued || out_room(s) == 0 || !grow_out(s, s->next - s->una + 1)) return;
  queue_packet(s, QUOR_STREAM_FIN, nullptr, 0);
  s->fin_queued = true;
}

// A queue on the path shows as delay above the base delay; a loss without it
// is taken for a random drop, which a smaller window would not prevent. The
// delay is the least of the latest round: late samples alone (a busy host
// running the ends late) are no queue.
bool congested(const quor_stream* s) {
  if (s->loss_rate > kCongestedLoss) return true;
  if (!s->have_rtt || !s->min_rtt) return false;
  uint64_t slack = s->min_rtt > 2000 ? s->min_rtt : 2000;
  uint64_t rtt = s->last_round_min_rtt ? s->last_round_min_rtt : s->srtt;
  return rtt > s->min_rtt + slack;
}

// A standing queue: even the least round trip of the latest round is well
// above the base delay. The window then stops growing (it does not shrink:
// a queue alone loses nothing), which keeps the round trips, and so the time
// a repair takes, short.
bool queue_standing(const quor_stream* s) {
  if (s->cwnd < kQueueHoldFrom || !s->min_rtt || !s->last_round_min_rtt) return false;
  uint64_t slack = s->min_rtt > kQueueDelay ? s->min_rtt : kQueueDelay;
  return s->last_round_min_rtt > s->min_rtt + slack;
}

// One loss round: the window shrinks only when the path is congested, and
// stops growing until the round's packets are acked.
void enter_recovery(quor_stream* s) {
  if (s->recovering) return;
  s->recovering = true;
  s->recover_to = s->sent;
  if (!congested(s)) return;
  s->ssthresh = s->cwnd * kBackOff > kMinCwnd ? s->cwnd * kBackOff : kMinCwnd;
  s->cwnd = s->ssthresh;
  s->backed_off = true;
  s->stats.backoffs++;
}

// A packet the acks could report on counts as lost once an ack came a round
// trip and a margin after its sending without it, while one sent after it
// arrived: small windows have too few later packets for the count rule. (An
// ack read late, behind others, says nothing of what was sent after what it
// reports.) A retransmission has no later packets within the bitmap's reach,
// and while the peer's room is used up nothing new goes out to bring acks: it
// counts as lost a round trip and a margin after its sending once the peer
// was heard from since. Both would otherwise wait for a probe or the time-out.
bool mark_late_lost(quor_stream* s, uint64_t now) {
  if (!s->sacked_count || !s->have_rtt) return false;
  uint64_t margin = late_margin(s);
  bool loss = false;
  uint32_t end = loss_scan_end(s);
  for (uint32_t seq = s->una; seq != end; seq++) {
    out_packet& p = slot_out(s, seq);
    if (p.sacked || p.lost) continue;
    uint64_t late = p.sent_us + s->srtt + margin;
    if ((s->last_ack_at >= late && p.order < s->acked_order) ||
        (p.transmissions > 1 && now >= late && s->last_ack_at > p.sent_us)) {
      mark_lost(s, p);
      loss = true;
    }
  }
  return loss;
}

// A packet taken for lost that arrived all the same: while it still waits
// to go again, or sooner after going again than any round trip (so an
// earlier sending arrived). As many packets sent after it arrived first:
// the path reorders that far, and the count rule waits for more from now on.
void learn_reorder(quor_stream* s, const out_packet& p, uint64_t acked_before, uint64_t now) {
  uint64_t from;
  if (p.lost) from = p.order;
  else if (p.transmissions > 1 && s->min_rtt && now - p.sent_us < s->min_rtt / 2) from = p.first_order;
  else return;
  uint64_t passed = acked_before > from ? acked_before - from : 0;
  if (passed < s->reorder) return;
  s->reorder = passed + 1 < kMaxReorder ? static_cast<uint32_t>(passed + 1) : kMaxReorder;
}

// Everything the peer tells us of what it received.
void take_ack(quor_stream* s, const quor_stream_header& h, uint64_t now) {
  s->last_ack_at = now;
  s->probes = 0;
  uint32_t newly = 0;
  // The round trip is sampled from the latest-sent packet this ack newly
  // reports, and only when it is newer than any known to have arrived: an
  // ack that closes a hole also reports packets that arrived long before.
  uint64_t before = s->acked_order;
  uint64_t newest_order = 0, newest_sent = 0;
  bool newest_first = false;
  auto consider = [&](const out_packet& p) {
    if (p.order <= newest_order) return;
    newest_order = p.order;
    newest_sent = p.sent_us;
    newest_first = p.transmissions == 1;
  };
  bool progress = false;
  // Cumulative part: only numbers that went out count.
  if (seq_diff(h.ack, s->una) >= 0 && seq_diff(h.ack, s->sent) < 0) {
    for (uint32_t seq = s->una; seq_diff(seq, h.ack) <= 0; seq++) {
      out_packet& p = slot_out(s, seq);
      if (p.sacked) {
        s->sacked_count--;
      } else {
        newly++;
        consider(p);
        learn_reorder(s, p, before, now);
      }
      if (p.lost) s->lost_count--;
      p.sacked = p.lost = 0;
      if (p.order > s->acked_order) s->acked_order = p.order;
      if (p.type == QUOR_STREAM_FIN) s->fin_acked = true;
    }
    s->una = h.ack + 1;
    progress = true;
    queue_fin(s);
  }
  // A SYN's bitmap holds options, not acks.
  for (size_t i = 0; h.sack && h.type != QUOR_STREAM_SYN && i < h.sack_len * 8; i++) {
    if (!(h.sack[i / 8] & (1u << (i % 8)))) continue;
    uint32_t seq = h.ack + 2 + static_cast<uint32_t>(i);
    if (seq_diff(seq, s->una) < 0 || seq_diff(seq, s->sent) >= 0) continue;
    out_packet& p = slot_out(s, seq);
    if (p.sacked) continue;
    learn_reorder(s, p, before, now);
    if (p.lost) {
      // The first sending arrived after all.
      p.lost = 0;
      s->lost_count--;
    }
    p.sacked = 1;
    s->sacked_count++;
    newly++;
    if (p.order > s->acked_order) s->acked_order = p.order;
    consider(p);
  }
  s->peer_window = h.window;
  // Only an ack of what went out places the edge; a late one never pulls it
  // back. More room is progress: the time a shut window took does not count
  // against the stream.
  if (seq_diff(h.ack + 1, s->una) >= 0 && seq_diff(h.ack, s->sent) < 0) {
    uint32_t edge = h.ack + 1 + h.window;
    if (seq_diff(edge, s->peer_edge) > 0) {
      s->peer_edge = edge;
      progress = true;
    }
  }
  if (newest_first && newest_order > before) update_rtt(s, now - newest_sent, now);
  if (seq_diff(s->una, s->round_end) > 0 && s->round_min_rtt) {
    s->last_round_min_rtt = s->round_min_rtt;
    s->round_min_rtt = 0;
    s->round_end = s->sent;
  }
  count_arrived(s, newly);
  if (progress) {
    s->rto_from = now;
    s->progress_at = now;
  }
  if (s->recovering && seq_diff(s->una, s->recover_to) >= 0) s->recovering = s->backed_off = false;

  bool loss = false;
  uint32_t end = s->sacked_count ? loss_scan_end(s) : s->una;
  for (uint32_t seq = s->una; seq != end; seq++) {
    out_packet& p = slot_out(s, seq);
    if (p.sacked || p.lost) continue;
    if (p.order + s->reorder < s->acked_order) {
      mark_lost(s, p);
      loss = true;
    }
  }
  if (mark_late_lost(s, now)) loss = true;
  if (loss) enter_recovery(s);
  else if (newly && !s->backed_off && !queue_standing(s)) {
    if (s->cwnd < s->ssthresh) {
      s->cwnd += newly;
    } else {
      // In proportion to the window, so that a window shrunk on a fast path
      // regains its size in tens of round trips, not thousands.
      s->cwnd += static_cast<double>(newly) / kGrowth;
    }
    if (s->cwnd > QUOR_STREAM_WINDOW) s->cwnd = QUOR_STREAM_WINDOW;
  }
}

// When acks stop while packets are outstanding (the last ones of a burst, or
// a lone retransmission, were lost, so nothing later can report them), the
// first packet not known to have arrived goes again after two round trips,
// the window untouched: its ack brings the selective acks that repair the
// rest, long before the time-out would. Successive probes back off.
uint64_t tail_probe_due(const quor_stream* s) {
  if (!s->have_rtt || s->una == s->sent || s->state == QUOR_STREAM_SYN_SENT) return 0;
  if (seq_diff(s->una, s->peer_edge) >= 0) return 0;  // a shut window has its own probe
  uint64_t pto = 2 * s->srtt + 4 * s->rttvar;
  if (pto < 2000) pto = 2000;
  pto <<= s->probes < 4 ? s->probes : 4;
  uint64_t from = s->last_ack_at > s->probe_at ? s->last_ack_at : s->probe_at;
  if (s->rto_from > from) from = s->rto_from;
  return from + pto;
}

void send_tail_probe(quor_stream* s, uint64_t now) {
  uint32_t end = loss_scan_end(s);
  for (uint32_t seq = s->una; seq != end; seq++) {
    if (slot_out(s, seq).sacked) continue;
    transmit(s, seq, now);
    break;
  }
  s->probe_at = now;
  s->probes++;
  s->stats.probes++;
}

// Takes the in-order run in, and hands it to the reader unless reading is paused.
void deliver(quor_stream* s) {
  while (is_present(s, s->rcv_next)) s->rcv_next++;
  while (s->state != QUOR_STREAM_DEAD && !s->reading_paused && s->rcv_read != s->rcv_next) {
    set_present(s, s->rcv_read, 0);
    in_packet& p = slot_in(s, s->rcv_read);
    s->rcv_read++;
    if (p.type == QUOR_STREAM_FIN) {
      if (s->fin_received) continue;
      s->fin_received = true;
      s->ack_now = true;
      if (s->cb.on_eof) s->cb.on_eof(s->ctx);
      maybe_finish(s);
      break;
    }
    if (s->fin_received || !p.len) continue;
    if (s->cb.on_read) s->cb.on_read(s->ctx, p.data, p.len);
  }
  if (s->end_when_read && s->state != QUOR_STREAM_DEAD && (s->rcv_read == s->rcv_next || s->fin_received)) die(s);
}

// The end of a stream this side closed: at once, or once the reader has
// taken what arrived in order for it (which dying now would throw away).
void end_after_reader(quor_stream* s) {
  if (s->rcv_read == s->rcv_next || s->fin_received) return die(s);
  s->end_when_read = true;
}

void take_sequenced(quor_stream* s, const quor_stream_header& h) {
  int32_t d = seq_diff(h.seq, s->rcv_next);
  if (d < 0) {
    // Already delivered: our ack was lost.
    s->stats.duplicates++;
    s->ack_now = true;
    return;
  }
  if (seq_diff(h.seq, s->rcv_read) >= static_cast<int32_t>(QUOR_STREAM_WINDOW) ||
      !grow_in(s, h.seq - s->rcv_read + 1)) {
    // No room while the reader is behind: the answer tells the sender so.
    s->ack_now = true;
    return;
  }
  if (is_present(s, h.seq)) {
    s->stats.duplicates++;
    s->ack_now = true;
    return;
  }
  s->stats.received++;
  s->acks_owed++;
  if (seq_diff(h.seq, s->rcv_top) > 0) s->rcv_top = h.seq;
  if (d == 0 && s->rcv_read == s->rcv_next && !s->reading_paused && h.type == QUOR_STREAM_DATA && !s->fin_received) {
    // The next in order while nothing waits for the reader: handed over
    // straight from the datagram.
    s->rcv_next++;
    s->rcv_read++;
    if (h.payload_len && s->cb.on_read) s->cb.on_read(s->ctx, h.payload, h.payload_len);
    return deliver(s);
  }
  set_present(s, h.seq, 1);
  in_packet& p = slot_in(s, h.seq);
  p.type = h.type;
  p.len = static_cast<uint16_t>(h.payload_len);
  if (h.payload_len) memcpy(p.data, h.payload, h.payload_len);
  // A hole before it: the sender learns of it at once, while the bitmap can
  // tell of it; past its reach an ack tells nothing new and waits its turn.
  // Long bitmaps reach most packets while holes are repaired: there only the
  // first past each new hole is acked at once, the others every kAckEvery.
  bool new_hole = !is_present(s, h.seq - 1);
  if (d > 0 && static_cast<uint32_t>(d) < sack_span(s) && (!s->long_acks || new_hole)) s->ack_now = true;
  deliver(s);
}

quor_stream* stream_new(uint32_t id, uint32_t first_seq, const quor_stream_callbacks& cb, void* ctx, uint64_t now) {
  auto* s = static_cast<quor_stream*>(quor_platform_malloc(sizeof(quor_stream)));
  if (!s) return nullptr;
  memset(s, 0, sizeof *s);
  s->out_cap = s->in_cap = kFirstSlots;
  s->out = static_cast<out_packet*>(quor_platform_malloc(sizeof(out_packet) * QUOR_STREAM_WINDOW));
  s->out_data = static_cast<packet_bytes*>(ring_alloc(sizeof(packet_bytes) * QUOR_STREAM_WINDOW));
  s->in = static_cast<in_packet*>(ring_alloc(sizeof(in_packet) * QUOR_STREAM_WINDOW));
  s->in_present = static_cast<uint8_t*>(quor_platform_malloc(QUOR_STREAM_WINDOW));
  if (!s->out || !s->out_data || !s->in || !s->in_present) {
    quor_stream_free(s);
    return nullptr;
  }
  s->id = id;
  s->cb = cb;
  s->ctx = ctx;
  s->una = s->sent = s->next = first_seq;
  s->cwnd = kInitialCwnd;
  s->reorder = kReorder;
  s->ssthresh = QUOR_STREAM_WINDOW;
  s->peer_window = static_cast<uint16_t>(QUOR_STREAM_WINDOW);
  // Until its first ack the peer is taken to have the room every version of
  // the stream has; the edge only ever moves forward from there.
  s->peer_edge = first_seq + kFirstPeerRoom;
  s->rto = kInitialRto;
  memset(s->in_present, 0, kFirstSlots);
  s->rto_from = s->progress_at = s->heard_at = s->min_rtt_epoch = now;
  return s;
}

}  // namespace

quor_stream* quor_stream_connect(uint32_t id, uint32_t first_seq, const quor_stream_callbacks& cb, void* ctx,
                                 uint64_t now_us) {
  quor_stream* s = stream_new(id, first_seq, cb, ctx, now_us);
  if (!s) return nullptr;
  s->opener = true;
  s->state = QUOR_STREAM_SYN_SENT;
  queue_packet(s, QUOR_STREAM_SYN, nullptr, 0);
  transmit(s, s->sent, now_us);
  s->sent++;
  return s;
}

quor_stream* quor_stream_accept(const quor_stream_header& syn, uint32_t first_seq, const quor_stream_callbacks& cb,
                                void* ctx, uint64_t now_us) {
  if (syn.type != QUOR_STREAM_SYN) return nullptr;
  quor_stream* s = stream_new(syn.id, first_seq, cb, ctx, now_us);
  if (!s) return nullptr;
  s->state = QUOR_STREAM_CONNECTED;
  s->rcv_next = s->rcv_read = syn.seq + 1;
  s->rcv_top = syn.seq;
  s->rcv_started = true;
  s->peer_window = syn.window;
  // Long bitmaps only to an opener that offered them; our answer offers back.
  s->long_acks = syn.sack_len && (syn.sack[0] & kOptionLongAcks);
  // Our answering SYN acks theirs and carries our first number.
  queue_packet(s, QUOR_STREAM_SYN, nullptr, 0);
  transmit(s, s->sent, now_us);
  s->sent++;
  return s;
}

void quor_stream_free(quor_stream* s) {
  if (!s) return;
  quor_platform_free(s->out);
  ring_free(s->out_data, sizeof(packet_bytes) * QUOR_STREAM_WINDOW);
  ring_free(s->in, sizeof(in_packet) * QUOR_STREAM_WINDOW);
  quor_platform_free(s->in_present);
  quor_platform_free(s);
}

uint32_t quor_stream_id(const quor_stream* s) { return s->id; }
uint8_t quor_stream_state_of(const quor_stream* s) { return s->state; }
bool quor_stream_dead(const quor_stream* s) { return s->state == QUOR_STREAM_DEAD; }

void quor_stream_input(quor_stream* s, const quor_stream_header& h, uint64_t now_us) {
  if (s->state == QUOR_STREAM_DEAD || h.id != s->id) return;
  s->heard_at = now_us;
  if (h.type == QUOR_STREAM_RESET) {
    // After our own close a reset only ends the wait for the FINs.
    if (s->state == QUOR_STREAM_CLOSING) return end_after_reader(s);
    return fail(s, s->state == QUOR_STREAM_SYN_SENT ? QUOR_STREAM_REFUSED : QUOR_STREAM_RESET_BY_PEER);
  }
  if (h.type == QUOR_STREAM_SYN && !s->opener) {
    // The opener's SYN again: our answer was lost; it goes out once more.
    if (s->una != s->sent && slot_out(s, s->una).type == QUOR_STREAM_SYN) mark_lost(s, slot_out(s, s->una));
    return pump(s, now_us);
  }
  if (s->state == QUOR_STREAM_SYN_SENT) {
    // Only the answer that acks our SYN opens the stream; anything sent
    // after it comes again once we ack.
    if (h.type != QUOR_STREAM_SYN || h.ack != s->una) return;
    s->rcv_next = s->rcv_read = h.seq;
    s->rcv_top = h.seq - 1;
    s->rcv_started = true;
    s->long_acks = h.sack_len && (h.sack[0] & kOptionLongAcks);
    take_ack(s, h, now_us);
    s->state = QUOR_STREAM_CONNECTED;
    take_sequenced(s, h);
    s->ack_now = true;
    quor_stream_flush_acks(s, now_us);
    if (s->cb.on_connect) s->cb.on_connect(s->ctx);
    if (s->state != QUOR_STREAM_DEAD) pump(s, now_us);
    return;
  }
  uint32_t room_before = out_room(s);
  take_ack(s, h, now_us);
  // Their answering SYN again means our ack of it was lost: it counts as a duplicate.
  if (h.type != QUOR_STREAM_STATE) take_sequenced(s, h);
  if (s->state == QUOR_STREAM_DEAD) return;
  maybe_finish(s);
  if (s->ack_now || s->acks_owed >= kAckEvery) quor_stream_flush_acks(s, now_us);
  if (s->state == QUOR_STREAM_DEAD) return;
  pump(s, now_us);
  if (s->writer_blocked && out_room(s) > room_before && out_room(s) > 0 && s->state == QUOR_STREAM_CONNECTED) {
    s->writer_blocked = false;
    if (s->cb.on_writable) s->cb.on_writable(s->ctx);
  }
}

long quor_stream_write(quor_stream* s, const uint8_t* bytes, size_t len, uint64_t now_us) {
  if (s->state != QUOR_STREAM_CONNECTED) return -1;
  size_t taken = 0;
  // Small writes share a packet while it waits to go out.
  if (len && s->sent != s->next) {
    out_packet& last = slot_out(s, s->next - 1);
    if (last.type == QUOR_STREAM_DATA && last.len < QUOR_STREAM_PAYLOAD) {
      size_t n = QUOR_STREAM_PAYLOAD - last.len < len ? QUOR_STREAM_PAYLOAD - last.len : len;
      memcpy(slot_data(s, s->next - 1) + last.len, bytes, n);
      last.len = static_cast<uint16_t>(last.len + n);
      taken = n;
    }
  }
  while (taken < len && out_room(s) > 0 && grow_out(s, s->next - s->una + 1)) {
    size_t n = len - taken < QUOR_STREAM_PAYLOAD ? len - taken : QUOR_STREAM_PAYLOAD;
    queue_packet(s, QUOR_STREAM_DATA, bytes + taken, n);
    taken += n;
  }
  if (taken < len) s->writer_blocked = true;
  pump(s, now_us);
  return static_cast<long>(taken);
}

void quor_stream_close(quor_stream* s, uint64_t now_us) {
  if (s->state == QUOR_STREAM_DEAD || s->state == QUOR_STREAM_CLOSING) return;
  if (s->state == QUOR_STREAM_SYN_SENT) return quor_stream_reset(s);
  s->state = QUOR_STREAM_CLOSING;
  s->writer_blocked = false;
  s->fin_wanted = true;
  queue_fin(s);
  pump(s, now_us);
}

void quor_stream_reset(quor_stream* s) {
  if (s->state == QUOR_STREAM_DEAD) return;
  uint8_t d[QUOR_STREAM_HEADER];
  quor_stream_header h = base_header(s, QUOR_STREAM_RESET, s->next);
  send_raw(s, d, quor_stream_header_write(h, d));
  die(s);
}

void quor_stream_set_reading(quor_stream* s, bool reading, uint64_t now_us) {
  if (s->reading_paused == !reading) return;
  s->reading_paused = !reading;
  if (!reading || s->state == QUOR_STREAM_DEAD) return;
  bool held = s->rcv_read != s->rcv_next;
  deliver(s);
  // The window opened: the sender hears of it now, not at its next probe.
  if (held && s->state != QUOR_STREAM_DEAD) {
    s->ack_now = true;
    quor_stream_flush_acks(s, now_us);
  }
}

bool quor_stream_reading(const quor_stream* s) { return !s->reading_paused; }

void quor_stream_flush_acks(quor_stream* s, uint64_t) {
  if (s->state == QUOR_STREAM_DEAD || !s->rcv_started) return;
  if (s->acks_owed || s->ack_now) send_state(s);
}

void quor_stream_tick(quor_stream* s, uint64_t now_us, uint64_t* next_us) {
  if (s->state == QUOR_STREAM_DEAD) return;
  quor_stream_flush_acks(s, now_us);
  if (s->state == QUOR_STREAM_CLOSING && s->fin_acked && now_us - s->heard_at > kLinger) return end_after_reader(s);
  if (s->una != s->sent) {
    // While the peer's window is shut only its answers to our probes count.
    bool shut = seq_diff(s->una, s->peer_edge) >= 0;
    if (now_us - (shut ? s->heard_at : s->progress_at) > kDeadAfter) {
      // Both sides said all they had; only the ack of our FIN went missing.
      bool only_fin = s->sent - s->una == 1 && slot_out(s, s->una).type == QUOR_STREAM_FIN;
      if (s->state == QUOR_STREAM_CLOSING && s->fin_received && only_fin) return die(s);
      return fail(s, QUOR_STREAM_TIMED_OUT);
    }
    if (mark_late_lost(s, now_us)) {
      enter_recovery(s);
      pump(s, now_us);
    }
    uint64_t probe_due = tail_probe_due(s);
    if (probe_due && now_us >= probe_due) send_tail_probe(s, now_us);
    if (now_us - s->rto_from >= s->rto) {
      // Time-out: every packet not known to have arrived goes again, from a
      // small window that grows back while they do.
      for (uint32_t seq = s->una; seq != s->sent; seq++) mark_lost(s, slot_out(s, seq));
      s->ssthresh = s->cwnd * kBackOff > kMinCwnd ? s->cwnd * kBackOff : kMinCwnd;
      s->cwnd = kMinCwnd;
      s->recovering = true;
      s->backed_off = false;
      s->stats.timeouts++;
      s->recover_to = s->sent;
      s->rto = s->rto * 2 > kMaxRto ? kMaxRto : s->rto * 2;
      s->rto_from = now_us;
      pump(s, now_us);
    }
    uint64_t due = s->rto_from + s->rto;
    probe_due = tail_probe_due(s);
    if (probe_due && probe_due < due) due = probe_due;
    if (next_us && (*next_us == 0 || due < *next_us)) *next_us = due;
  } else {
    pump(s, now_us);
  }
}

quor_stream_stats quor_stream_stats_of(const quor_stream* s) {
  quor_stream_stats st = s->stats;
  st.cwnd = static_cast<uint32_t>(s->cwnd);
  st.rto_ms = static_cast<uint32_t>(s->rto / 1000);
  st.in_flight = in_flight(s);
  st.srtt_us = static_cast<uint32_t>(s->srtt);
  st.min_rtt_us = static_cast<uint32_t>(s->min_rtt);
  return st;
}
