// The packet rings of a stream (stream.h): one for what it sends, one for
// what it receives, each indexed by packet number modulo its size, a power
// of two. A ring is allocated at its bound, QUOR_STREAM_WINDOW slots, once;
// its use starts at QUOR_STREAM_RING_FIRST slots and grows in place as the
// path's window needs it, and the system only makes memory real where a
// slot was used (in huge pages of 2 MiB where it gives them). Numbers wrap
// at 2^32; a ring's size divides that, so the slot of a number never jumps
// at the wrap. Plain data; the stream keeps the numbers that bound what
// each ring holds and hands them in.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quor-core/utp/stream.h"

constexpr uint32_t QUOR_STREAM_RING_FIRST = 128;

// What the sender knows of a packet; its bytes sit in a ring of their own,
// so the scans of the acks touch only these.
struct quor_stream_out_packet {
  uint8_t type;
  uint8_t sacked;
  uint8_t lost;  // waits for retransmission
  uint16_t len;
  uint32_t transmissions;
  uint64_t sent_us;
  uint64_t first_sent_us;  // of its first sending: grows with the number
  uint64_t order;          // transmission number of its latest sending
  uint64_t first_order;    // and of its first
};

// Each slot has room for the header in front of the payload, so a datagram
// leaves from its slot without a copy.
using quor_stream_packet_bytes = uint8_t[QUOR_STREAM_MTU];

struct quor_stream_out_ring {
  quor_stream_out_packet* packets;
  quor_stream_packet_bytes* bytes;
  uint32_t cap;  // slots in use
};

struct quor_stream_in_packet {
  uint8_t type;
  uint16_t len;
  uint8_t data[QUOR_STREAM_PAYLOAD];
};

struct quor_stream_in_ring {
  quor_stream_in_packet* packets;
  uint8_t* present;  // apart from the packets, so a scan touches none of them
  uint32_t cap;
};

// Both at QUOR_STREAM_RING_FIRST slots; false when memory runs out (free
// what was made with the _free call, which takes a ring in any state).
bool quor_stream_out_ring_init(quor_stream_out_ring* r);
void quor_stream_out_ring_free(quor_stream_out_ring* r);
bool quor_stream_in_ring_init(quor_stream_in_ring* r);
void quor_stream_in_ring_free(quor_stream_in_ring* r);

inline quor_stream_out_packet& quor_stream_out_slot(quor_stream_out_ring* r, uint32_t seq) {
  return r->packets[seq & (r->cap - 1)];
}
// The slot's datagram: QUOR_STREAM_HEADER bytes of room, then the payload.
inline uint8_t* quor_stream_out_datagram(quor_stream_out_ring* r, uint32_t seq) {
  return r->bytes[seq & (r->cap - 1)];
}
inline uint8_t* quor_stream_out_payload(quor_stream_out_ring* r, uint32_t seq) {
  return quor_stream_out_datagram(r, seq) + QUOR_STREAM_HEADER;
}
// Room for `need` packets from first, keeping the packets [first, end) in
// place for their numbers; false when need is past QUOR_STREAM_WINDOW.
bool quor_stream_out_ring_grow(quor_stream_out_ring* r, uint32_t first, uint32_t end, uint32_t need);

inline quor_stream_in_packet& quor_stream_in_slot(quor_stream_in_ring* r, uint32_t seq) {
  return r->packets[seq & (r->cap - 1)];
}
// Whether seq arrived and waits here, with `first` the oldest number held:
// numbers past the ring are not here.
inline bool quor_stream_in_present(const quor_stream_in_ring* r, uint32_t first, uint32_t seq) {
  return static_cast<uint32_t>(seq - first) < r->cap && r->present[seq & (r->cap - 1)];
}
inline void quor_stream_in_set_present(quor_stream_in_ring* r, uint32_t seq, uint8_t v) {
  r->present[seq & (r->cap - 1)] = v;
}
// Room for `need` packets from first, keeping every packet present in place
// for its number; false when need is past QUOR_STREAM_WINDOW.
bool quor_stream_in_ring_grow(quor_stream_in_ring* r, uint32_t first, uint32_t need);
