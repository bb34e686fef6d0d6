#include "quor-core/utp/stream.h"

#include <cstring>

#include "quor-core/base/platform.h"
#include "quor-core/utp/congestion.h"
#include "quor-core/utp/ring.h"

namespace {

constexpr uint8_t kVersion = 1;
constexpr uint32_t kFirstPeerRoom = 1024;    // packets every version buffers (earlier ones: no more)
constexpr uint8_t kOptionLongAcks = 0x01;    // in a SYN's bitmap: this end reads long bitmaps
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

}  // namespace

struct quor_stream {
  uint32_t id;
  uint8_t state;
  bool opener;
  bool long_acks;          // both ends offered long bitmaps in their SYNs
  quor_stream_callbacks cb;
  void* ctx;

  // Sending: [una, sent) went out at least once, [sent, next) waits.
  quor_stream_out_ring out;
  uint32_t una, sent, next;
  uint32_t sacked_count, lost_count;  // of [una, sent)
  uint64_t order;          // transmissions so far
  uint64_t acked_order;    // the latest transmission known to have arrived
  quor_stream_congestion cc;
  uint16_t peer_window;
  uint32_t peer_edge;      // first number past what the peer has room for
  uint64_t last_ack_at;    // when the latest ack arrived
  uint64_t probe_at;       // when the latest tail probe went out
  uint32_t probes;         // tail probes since the latest ack
  uint64_t rto_from;       // start of the running retransmission timer
  uint64_t progress_at;    // last time the peer acked something new
  bool writer_blocked;
  bool fin_wanted, fin_queued, fin_acked;

  // Receiving: rcv_next is the next number wanted in order; [rcv_read,
  // rcv_next) arrived in order and waits for the reader, who is not reading.
  quor_stream_in_ring in;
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

quor_stream_out_packet& slot_out(quor_stream* s, uint32_t seq) { return quor_stream_out_slot(&s->out, seq); }
uint8_t* slot_packet(quor_stream* s, uint32_t seq) { return quor_stream_out_datagram(&s->out, seq); }
uint8_t* slot_data(quor_stream* s, uint32_t seq) { return quor_stream_out_payload(&s->out, seq); }
quor_stream_in_packet& slot_in(quor_stream* s, uint32_t seq) { return quor_stream_in_slot(&s->in, seq); }
bool is_present(const quor_stream* s, uint32_t seq) { return quor_stream_in_present(&s->in, s->rcv_read, seq); }
void set_present(quor_stream* s, uint32_t seq, uint8_t v) { quor_stream_in_set_present(&s->in, seq, v); }
// Room in the send ring for `need` packets from una; false past the bound.
bool grow_out(quor_stream* s, uint32_t need) { return quor_stream_out_ring_grow(&s->out, s->una, s->next, need); }
// Room in the receive ring for `need` packets from rcv_read.
bool grow_in(quor_stream* s, uint32_t need) { return quor_stream_in_ring_grow(&s->in, s->rcv_read, need); }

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
  quor_stream_out_packet& p = slot_out(s, seq);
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

void mark_lost(quor_stream* s, quor_stream_out_packet& p) {
  if (p.lost || p.sacked) return;
  p.lost = 1;
  s->lost_count++;
  quor_stream_cc_lost(&s->cc);
}

// The end of what the bitmap can report, and of the peer's room: past it a
// missing ack tells nothing.
uint32_t loss_scan_end(const quor_stream* s) {
  uint32_t end = s->una + sack_span(s);
  if (seq_diff(end, s->sent) > 0) end = s->sent;
  if (seq_diff(end, s->peer_edge) > 0 && seq_diff(s->peer_edge, s->una) >= 0) end = s->peer_edge;
  return end;
}

// The packets still on the path. Past the bitmap's reach the acks cannot
// tell what arrived; a packet there sent a round trip and a margin before
// the latest ack has left the path either way (arrived and waiting behind a
// hole, or lost), and counting it would hold the window shut while holes
// are repaired.
uint32_t flight_on_path(quor_stream* s) {
  uint32_t flight = in_flight(s);
  if (flight < s->cc.cwnd || !s->cc.have_rtt || !s->last_ack_at) return flight;
  uint64_t wait = s->cc.srtt + quor_stream_cc_late_margin(&s->cc);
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
    const quor_stream_out_packet& p = slot_out(s, seq);
    if (!p.sacked && !p.lost && p.sent_us > gone_before) recent++;
  }
  return recent < flight ? recent : flight;
}

// Sends what the windows allow: retransmissions first, then new packets.
void pump(quor_stream* s, uint64_t now) {
  if (s->state == QUOR_STREAM_DEAD) return;
  uint32_t flight = flight_on_path(s);
  uint32_t cwnd = static_cast<uint32_t>(s->cc.cwnd);
  uint32_t left = s->lost_count;
  for (uint32_t seq = s->una; left && seq != s->sent && flight < cwnd; seq++) {
    quor_stream_out_packet& p = slot_out(s, seq);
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
  quor_stream_out_packet& p = slot_out(s, s->next);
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

// One loss round: the window shrinks only when the path is congested, and
// stops growing until the round's packets are acked.
void enter_recovery(quor_stream* s) {
  if (quor_stream_cc_loss(&s->cc, s->sent)) s->stats.backoffs++;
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
  if (!s->sacked_count || !s->cc.have_rtt) return false;
  uint64_t margin = quor_stream_cc_late_margin(&s->cc);
  bool loss = false;
  uint32_t end = loss_scan_end(s);
  for (uint32_t seq = s->una; seq != end; seq++) {
    quor_stream_out_packet& p = slot_out(s, seq);
    if (p.sacked || p.lost) continue;
    if (quor_stream_cc_late(&s->cc, p, margin, s->last_ack_at, s->acked_order, now)) {
      mark_lost(s, p);
      loss = true;
    }
  }
  return loss;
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
  auto consider = [&](const quor_stream_out_packet& p) {
    if (p.order <= newest_order) return;
    newest_order = p.order;
    newest_sent = p.sent_us;
    newest_first = p.transmissions == 1;
  };
  bool progress = false;
  // Cumulative part: only numbers that went out count.
  if (seq_diff(h.ack, s->una) >= 0 && seq_diff(h.ack, s->sent) < 0) {
    for (uint32_t seq = s->una; seq_diff(seq, h.ack) <= 0; seq++) {
      quor_stream_out_packet& p = slot_out(s, seq);
      if (p.sacked) {
        s->sacked_count--;
      } else {
        newly++;
        consider(p);
        quor_stream_cc_learn_reorder(&s->cc, p, before, now);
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
    quor_stream_out_packet& p = slot_out(s, seq);
    if (p.sacked) continue;
    quor_stream_cc_learn_reorder(&s->cc, p, before, now);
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
  if (newest_first && newest_order > before) quor_stream_cc_rtt_sample(&s->cc, now - newest_sent, now);
  quor_stream_cc_acked_to(&s->cc, s->una, s->sent);
  quor_stream_cc_arrived(&s->cc, newly);
  if (progress) {
    s->rto_from = now;
    s->progress_at = now;
  }
  quor_stream_cc_recovered(&s->cc, s->una);

  bool loss = false;
  uint32_t end = s->sacked_count ? loss_scan_end(s) : s->una;
  for (uint32_t seq = s->una; seq != end; seq++) {
    quor_stream_out_packet& p = slot_out(s, seq);
    if (p.sacked || p.lost) continue;
    if (quor_stream_cc_passed(&s->cc, p, s->acked_order)) {
      mark_lost(s, p);
      loss = true;
    }
  }
  if (mark_late_lost(s, now)) loss = true;
  if (loss) enter_recovery(s);
  else quor_stream_cc_grow(&s->cc, newly);
}

// When acks stop while packets are outstanding (the last ones of a burst, or
// a lone retransmission, were lost, so nothing later can report them), the
// first packet not known to have arrived goes again after two round trips,
// the window untouched: its ack brings the selective acks that repair the
// rest, long before the time-out would. Successive probes back off.
uint64_t tail_probe_due(const quor_stream* s) {
  if (!s->cc.have_rtt || s->una == s->sent || s->state == QUOR_STREAM_SYN_SENT) return 0;
  if (seq_diff(s->una, s->peer_edge) >= 0) return 0;  // a shut window has its own probe
  uint64_t pto = 2 * s->cc.srtt + 4 * s->cc.rttvar;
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
    quor_stream_in_packet& p = slot_in(s, s->rcv_read);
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
  quor_stream_in_packet& p = slot_in(s, h.seq);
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
  if (!quor_stream_out_ring_init(&s->out) || !quor_stream_in_ring_init(&s->in)) {
    quor_stream_free(s);
    return nullptr;
  }
  s->id = id;
  s->cb = cb;
  s->ctx = ctx;
  s->una = s->sent = s->next = first_seq;
  quor_stream_cc_init(&s->cc, now);
  s->peer_window = static_cast<uint16_t>(QUOR_STREAM_WINDOW);
  // Until its first ack the peer is taken to have the room every version of
  // the stream has; the edge only ever moves forward from there.
  s->peer_edge = first_seq + kFirstPeerRoom;
  s->rto_from = s->progress_at = s->heard_at = now;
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
  quor_stream_out_ring_free(&s->out);
  quor_stream_in_ring_free(&s->in);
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
    quor_stream_out_packet& last = slot_out(s, s->next - 1);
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
    if (now_us - s->rto_from >= s->cc.rto) {
      // Time-out: every packet not known to have arrived goes again, from a
      // small window that grows back while they do.
      for (uint32_t seq = s->una; seq != s->sent; seq++) mark_lost(s, slot_out(s, seq));
      quor_stream_cc_timeout(&s->cc, s->sent);
      s->stats.timeouts++;
      s->rto_from = now_us;
      pump(s, now_us);
    }
    uint64_t due = s->rto_from + s->cc.rto;
    probe_due = tail_probe_due(s);
    if (probe_due && probe_due < due) due = probe_due;
    if (next_us && (*next_us == 0 || due < *next_us)) *next_us = due;
  } else {
    pump(s, now_us);
  }
}

quor_stream_stats quor_stream_stats_of(const quor_stream* s) {
  quor_stream_stats st = s->stats;
  st.cwnd = static_cast<uint32_t>(s->cc.cwnd);
  st.rto_ms = static_cast<uint32_t>(s->cc.rto / 1000);
  st.in_flight = in_flight(s);
  st.srtt_us = static_cast<uint32_t>(s->cc.srtt);
  st.min_rtt_us = static_cast<uint32_t>(s->cc.min_rtt);
  return st;
}
