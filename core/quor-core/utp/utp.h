// The core's uTP sockets: a pool of 32 streams (stream.h), each carried by the
// ICE agent of the slot that owns it; none has a socket of its own. The
// streams are driven by datagrams handed in from the agents and by
// quor_utp_tick on every loop pass. A peer connection that runs over uTP
// sends through write_to_utp.
//
// A socket is freed once its stream is dead and its owner has closed it, so
// an owner never holds a pointer to a reused slot.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quor-core/utp/impair.h"
#include "quor-core/utp/stream.h"

struct quor_core;
struct quor_connection;
struct quor_ice_agent;

constexpr int QUOR_UTP_SOCKETS_MAX = 32;

enum quor_utp_state : uint32_t {
  QUOR_UTP_CONNECTING = 1,
  QUOR_UTP_CONNECTED = 2,
  QUOR_UTP_CLOSING = 3,  // end of stream, or closed by this core
  QUOR_UTP_DESTROYED = 4,
  QUOR_UTP_FAILED = 5,
};

struct quor_utp_socket {
  uint8_t in_use;
  uint32_t index;
  quor_stream* utp;
  uint32_t utp_state;
  uint8_t peer_addr[4];  // the made-up loopback address and port naming this stream
  uint16_t peer_port;
  void* ice_slot;        // the owner's slot
  quor_ice_agent* agent;  // whose pair carries the datagrams
  void (*on_connect)(quor_utp_socket* s, void* ctx);
  void (*on_read)(quor_utp_socket* s, const uint8_t* bytes, size_t len, void* ctx);
  void (*on_writable)(quor_utp_socket* s, void* ctx);
  void (*on_error)(quor_utp_socket* s, int code, void* ctx);
  void (*on_eof)(quor_utp_socket* s, void* ctx);
  void* cb_ctx;
  uint64_t bytes;
  bool released;  // the owner closed it
  quor_impairer impairer;
  const struct quor_utp_context* pool;
};

struct quor_utp_context {
  bool initialised;
  quor_utp_socket sockets[QUOR_UTP_SOCKETS_MAX];
  bool impaired;
  quor_impairment impairment;
  uint64_t next_due_us;  // the earliest time a stream has timer work, 0: none
};

// QUOR_OK, QUOR_ERR ("uTP already initialized") or QUOR_ERR_NO_MEMORY.
int quor_utp_init(quor_core* core);
// Loss, reordering and duplication on every stream's send path from now on
// (tests only); null turns it off.
void quor_utp_set_impairment(quor_core* core, const quor_impairment* cfg);

// An outgoing stream over the agent's pair; null ("uTP: No free sockets in pool").
// Outgoing socket i is named 127.0.0.(1 + i), port 10000 + i.
quor_utp_socket* quor_utp_connect(quor_core* core, quor_ice_agent* agent, void* ice_slot);
void quor_utp_socket_set_callbacks(quor_utp_socket* s, void (*on_connect)(quor_utp_socket*, void*),
                                   void (*on_read)(quor_utp_socket*, const uint8_t*, size_t, void*),
                                   void (*on_writable)(quor_utp_socket*, void*),
                                   void (*on_error)(quor_utp_socket*, int, void*), void (*on_eof)(quor_utp_socket*, void*),
                                   void* ctx);
// The count taken (added to bytes) while connected, else -1.
long quor_utp_socket_write(quor_utp_socket* s, const uint8_t* bytes, size_t len);
// Pauses (false) or resumes handing received bytes to on_read; while paused
// the stream holds one window and the peer waits (stream.h).
void quor_utp_socket_set_reading(quor_utp_socket* s, bool reading);
// Orderly close (FIN after what is queued); the socket is freed once the stream ends.
void quor_utp_socket_close(quor_utp_socket* s);
// Abort: the peer is told at once (RESET, sent twice past the test
// impairment, on the agent's path before the agent goes), nothing queued is
// sent, and the socket no longer uses its agent. For an owner about to release
// the agent, so that the peer learns of the close now, not at its time-out.
void quor_utp_socket_abort(quor_utp_socket* s);

// A datagram that arrived on the socket's ICE path.
void quor_utp_ice_input(quor_core* core, quor_utp_socket* s, const uint8_t* d, size_t len);
// A datagram on an ICE path that has no stream yet: a SYN opens one (named
// 127.0.1.n, port 20000 + n for ICE slot number n), anything else is dropped.
quor_utp_socket* quor_utp_ice_accept_input(quor_core* core, quor_ice_agent* agent, void* ice_slot, uint32_t slot_number,
                                           const uint8_t* d, size_t len);
// Deferred acks, time-outs, and freeing of ended sockets; every loop pass.
void quor_utp_tick(quor_core* core);
// How long the loop may wait, at most limit_ms, before a stream's timers
// (probes, retransmissions) need a tick.
int quor_utp_wait_ms(const quor_core* core, int limit_ms);

// The send function of a peer connection that runs over uTP: the socket is the
// connection's utp_sock (or send_ctx). A partial write sets out_pending; a dead
// socket clears the connection's send function ("write_to_utp: socket dead").
int write_to_utp(quor_connection* c, const uint8_t* bytes, size_t len);
