// One reliable, ordered byte stream over datagrams of at most 1200 bytes,
// spoken only between two Quor cores. The engine owns no socket and no clock:
// datagrams leave through the send callback and arrive through
// quor_stream_input, and every call is given the time in microseconds.
//
// Wire form of a datagram, big-endian:
//   0      version (high nibble, 1) and type (low nibble, quor_stream_type)
//   1      n, the length of the selective-ack bitmap that follows the header
//          (0..32, up to 128 between ends that both offered long bitmaps)
//   2-3    receive window: free packet slots at the sender of this datagram;
//          its peer sends nothing numbered at or past ack + 1 + window, but
//          one packet while nothing is outstanding
//   4-7    stream id, chosen by the side that opened the stream
//   8-11   sequence number (DATA, FIN, SYN); the next one to be used (STATE, RESET)
//   12-15  cumulative ack: the last sequence number received in order
//   16..   n bytes of bitmap: bit i (LSB first) set when ack + 2 + i arrived
//   then   the payload (DATA only)
// A SYN's bitmap, empty by the rule above (nothing past a SYN went out),
// holds options instead: bit 0 of its first byte offers long bitmaps (this
// end reads up to 128 bytes). The opener offers; the answer offers back only
// when the opener did, so an end that predates the option, which ignores a
// SYN's bitmap, never gets one longer than 32.
//
// Packets are numbered, not bytes. The opener's SYN is answered by a SYN that
// acks it and carries the answerer's first number; both are retransmitted
// until acked. Loss is found from the selective acks (a packet sent before
// three later-sent packets that arrived, or more once a packet taken for lost
// turned out to be only passed by that many, or one an ack a round trip after
// its sending did not report), or by the retransmission time-out. The
// congestion window (congestion.h) shrinks on a loss round only when the
// path shows congestion: random drops are repaired from the selective acks
// at the full window. FIN ends a direction in order; RESET ends both at
// once. The wire form is the one every version speaks: a peer with smaller
// buffers says so in its window field. Callbacks may call back into the stream (send
// excepted); none frees it (the owner frees it once quor_stream_dead says so).
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t QUOR_STREAM_MTU = 1200;
constexpr size_t QUOR_STREAM_HEADER = 16;
constexpr size_t QUOR_STREAM_SACK_MAX = 32;    // the bitmap every end reads
constexpr size_t QUOR_STREAM_SACK_LONG = 128;  // once both ends offered it
constexpr size_t QUOR_STREAM_PAYLOAD = QUOR_STREAM_MTU - QUOR_STREAM_HEADER;
// Packets buffered per direction at most (about 4.8 MB, in rings of 6 MiB),
// the memory bound of a stream. Its rings (ring.h) are allocated at that size
// once and only take memory where a slot was used.
constexpr uint32_t QUOR_STREAM_WINDOW = 4096;

enum quor_stream_type : uint8_t {
  QUOR_STREAM_DATA = 0,
  QUOR_STREAM_FIN = 1,
  QUOR_STREAM_STATE = 2,
  QUOR_STREAM_RESET = 3,
  QUOR_STREAM_SYN = 4,
};

struct quor_stream_header {
  uint8_t type;
  uint16_t window;
  uint32_t id;
  uint32_t seq;
  uint32_t ack;
  const uint8_t* sack;
  size_t sack_len;
  const uint8_t* payload;
  size_t payload_len;
};

// Reads one datagram; 0, or -1 when it is not a well-formed stream datagram
// (wrong version or type, short, over 1200 bytes, a bitmap over 128 bytes, a
// payload on a non-DATA).
int quor_stream_parse(const uint8_t* dgram, size_t len, quor_stream_header* out);
// Writes the 16-byte header and the bitmap of h into out (room for
// QUOR_STREAM_HEADER + QUOR_STREAM_SACK_LONG); the count written.
size_t quor_stream_header_write(const quor_stream_header& h, uint8_t* out);

// Error codes handed to on_error.
enum quor_stream_error { QUOR_STREAM_REFUSED = 0, QUOR_STREAM_RESET_BY_PEER = 1, QUOR_STREAM_TIMED_OUT = 2 };

enum quor_stream_state : uint8_t {
  QUOR_STREAM_SYN_SENT = 1,
  QUOR_STREAM_CONNECTED = 2,
  QUOR_STREAM_CLOSING = 3,  // this side closed; its FIN waits for the peer's ack
  QUOR_STREAM_DEAD = 4,     // nothing more goes out or comes in
};

struct quor_stream_callbacks {
  // dgram lies in the stream's own buffers: it is good for this call only,
  // and send does not call back into the stream.
  void (*send)(void* ctx, const uint8_t* dgram, size_t len);
  void (*on_connect)(void* ctx);
  void (*on_read)(void* ctx, const uint8_t* bytes, size_t len);
  void (*on_writable)(void* ctx);
  void (*on_eof)(void* ctx);
  void (*on_error)(void* ctx, int code);  // quor_stream_error
};

struct quor_stream;

// A stream that opens (sends SYN at once). Null when memory runs out.
quor_stream* quor_stream_connect(uint32_t id, uint32_t first_seq, const quor_stream_callbacks& cb, void* ctx,
                                 uint64_t now_us);
// A stream answering the SYN h (which must be a SYN); connected at once.
quor_stream* quor_stream_accept(const quor_stream_header& syn, uint32_t first_seq, const quor_stream_callbacks& cb,
                                void* ctx, uint64_t now_us);
void quor_stream_free(quor_stream* s);

uint32_t quor_stream_id(const quor_stream* s);
uint8_t quor_stream_state_of(const quor_stream* s);
bool quor_stream_dead(const quor_stream* s);

// A datagram for this stream (same id). Acks owed are sent by
// quor_stream_flush_acks, or at once when the peer needs them to recover.
void quor_stream_input(quor_stream* s, const quor_stream_header& h, uint64_t now_us);
// Queues what fits of the bytes; the count taken (0 when full: on_writable
// follows once room frees up), or -1 when the stream does not carry data now.
long quor_stream_write(quor_stream* s, const uint8_t* bytes, size_t len, uint64_t now_us);
// Orderly close: the queued bytes, then FIN. The stream dies once both FINs
// are acked, or after a linger time.
void quor_stream_close(quor_stream* s, uint64_t now_us);
// Abort: RESET to the peer, dead at once.
void quor_stream_reset(quor_stream* s);
// Pauses (false) or resumes handing data to on_read. While paused what
// arrives in order stays here, and the window each datagram carries shrinks
// by it, so the peer stops once the window is full and probes it with one
// packet at its retransmission time; resuming hands over what is held and
// tells the peer the opened window at once. A closed stream that ends (the
// peer's reset, or the linger time) while bytes wait here for the paused
// reader dies once they are read.
void quor_stream_set_reading(quor_stream* s, bool reading, uint64_t now_us);
bool quor_stream_reading(const quor_stream* s);
// Sends the ack owed, if any.
void quor_stream_flush_acks(quor_stream* s, uint64_t now_us);
// Retransmission time-out, connection time-out and linger; call often (every
// loop pass). The earliest time it has work, in microseconds, via *next_us.
void quor_stream_tick(quor_stream* s, uint64_t now_us, uint64_t* next_us);

// Counters for tests and listings.
struct quor_stream_stats {
  uint64_t sent, retransmitted, received, duplicates;
  uint64_t timeouts, backoffs;  // retransmission time-outs; loss rounds that shrank the window
  uint64_t probes;              // tail probes (stream.cpp: when acks stop)
  uint32_t cwnd, rto_ms, in_flight;
  uint32_t srtt_us, min_rtt_us;
};
quor_stream_stats quor_stream_stats_of(const quor_stream* s);

// Datagrams a stream with no owner gets answered with: a RESET for stream id.
size_t quor_stream_reset_for(uint32_t id, uint8_t* out);
