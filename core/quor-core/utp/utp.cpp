/*
 * Streams run over ICE agents here, each held in a slot of a fixed pool that hangs off the core.
 * Outgoing bytes go from a write into the stream, which hands datagrams back through a callback
 * table to the agent, with a detour through the impairer when impairment is on. Incoming datagrams
 * are parsed first and then either open a stream or feed the one whose id they carry. Stream
 * events come back through the same table, update the socket's state and reach the owner's
 * callbacks. The pool must be initialised before a stream can open, and the periodic tick runs
 * timers and returns finished slots.
 */
#include "quor-core/utp/utp.h"

#include <ctime>
#include <cstring>

#include "quor-core/base/core.h"
#include "quor-core/base/platform.h"
#include "quor-core/base/status.h"
#include "quor-core/ice/agent.h"
#include "quor-core/link/link.h"

namespace {

// Monotonic time, so a change of the wall clock cannot upset stream timers. For example, 2 s and
// 5,000,000 ns give 2,005,000.
uint64_t now_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

// The last step for stream and impairer alike, so ctx must be the socket. A datagram is dropped
// unless the agent is connected or completed; the stream gets no error and sees it as loss on the
// path.
void agent_out(void* ctx, const uint8_t* d, size_t len) {
  auto* s = static_cast<quor_utp_socket*>(ctx);
  if (!s->agent) return;
  int st = quor_ice_agent_state_of(s->agent);
  if (st != QUOR_ICE_AGENT_CONNECTED && st != QUOR_ICE_AGENT_COMPLETED) return;
  if (quor_ice_agent_send(s->agent, d, len) != 0) quor_platform_log("quor_ice: Send failed: %d", -1);
}

// With impairment on, the impairer takes the datagram and is given agent_out as its way onward;
// what it holds back is flushed by quor_utp_tick.
void stream_send(void* ctx, const uint8_t* d, size_t len) {
  auto* s = static_cast<quor_utp_socket*>(ctx);
  if (s->pool && s->pool->impaired) return quor_impairer_send(&s->impairer, d, len, agent_out, s);
  agent_out(ctx, d, len);
}

void cb_connect(void* ctx) {
  auto* s = static_cast<quor_utp_socket*>(ctx);
  s->utp_state = QUOR_UTP_CONNECTED;
  if (s->on_connect) s->on_connect(s, s->cb_ctx);
}
void cb_read(void* ctx, const uint8_t* b, size_t n) {
  auto* s = static_cast<quor_utp_socket*>(ctx);
  // Counts both directions: quor_utp_socket_write adds to the same field.
  s->bytes += n;
  if (s->on_read) s->on_read(s, b, n, s->cb_ctx);
}
void cb_writable(void* ctx) {
  auto* s = static_cast<quor_utp_socket*>(ctx);
  if (s->on_writable) s->on_writable(s, s->cb_ctx);
}
void cb_eof(void* ctx) {
  auto* s = static_cast<quor_utp_socket*>(ctx);
  // States compare by number, so an end of stream moves a connecting or connected socket forward
  // but cannot turn a failed one back into a closing one.
  if (s->utp_state < QUOR_UTP_CLOSING) s->utp_state = QUOR_UTP_CLOSING;
  if (s->on_eof) s->on_eof(s, s->cb_ctx);
}
void cb_error(void* ctx, int code) {
  auto* s = static_cast<quor_utp_socket*>(ctx);
  s->utp_state = QUOR_UTP_FAILED;
  if (s->on_error) s->on_error(s, code, s->cb_ctx);
}

// Filled by position, so the order must match the fields of quor_stream_callbacks. Every stream
// shares this table; the ctx given at creation tells the sockets apart.
const quor_stream_callbacks kCallbacks = {stream_send, cb_connect, cb_read, cb_writable, cb_eof, cb_error};

quor_utp_socket* take(quor_core* core) {
  quor_utp_context* u = core->utp;
  if (!u) return nullptr;
  for (int i = 0; i < QUOR_UTP_SOCKETS_MAX; i++) {
    quor_utp_socket* s = &u->sockets[i];
    if (s->in_use) continue;
    // Wipes what the previous user left, callbacks and agent included, so the fields set below
    // must come after it.
    memset(s, 0, sizeof *s);
    s->in_use = 1;
    s->index = static_cast<uint32_t>(i);
    s->pool = u;
    quor_impairer_init(&s->impairer, u->impairment);
    // Mixes the slot number into the upper half of the random state, so sockets taken under the
    // same settings do not all lose the same datagrams.
    s->impairer.rng ^= static_cast<uint64_t>(i) << 32;
    return s;
  }
  quor_platform_log_line("uTP: No free sockets in pool");
  return nullptr;
}

// Also serves a socket whose stream could not be created, where utp is null. Clearing in_use lets
// the next take() reuse the slot.
void free_socket(quor_utp_socket* s) {
  quor_stream_free(s->utp);
  s->utp = nullptr;
  s->utp_state = QUOR_UTP_DESTROYED;
  s->in_use = 0;
}

uint32_t random32() {
  uint32_t v = 0;
  quor_platform_random_bytes(nullptr, reinterpret_cast<unsigned char*>(&v), sizeof v);
  return v;
}

}  // namespace

int quor_utp_init(quor_core* core) {
  if (core->utp) return quor_platform_log_line("uTP already initialized"), QUOR_ERR;
  auto* u = static_cast<quor_utp_context*>(quor_platform_malloc(sizeof(quor_utp_context)));
  if (!u) return quor_platform_log_line("Failed to allocate uTP context"), QUOR_ERR_NO_MEMORY;
  // Zeroing marks every slot free, leaves impairment off and sets next_due_us to 0, meaning no
  // timer is due.
  memset(u, 0, sizeof *u);
  u->initialised = true;
  core->utp = u;
  return QUOR_OK;
}

void quor_utp_set_impairment(quor_core* core, const quor_impairment* cfg) {
  quor_utp_context* u = core->utp;
  if (!u) return;
  u->impaired = cfg != nullptr;
  if (cfg) u->impairment = *cfg;
  for (quor_utp_socket& s : u->sockets)
    if (s.in_use && cfg) quor_impairer_init(&s.impairer, *cfg);
}

quor_utp_socket* quor_utp_connect(quor_core* core, quor_ice_agent* agent, void* ice_slot) {
  quor_utp_socket* s = take(core);
  if (!s) return nullptr;
  s->peer_addr[0] = 127;
  s->peer_addr[3] = static_cast<uint8_t>(1 + s->index);
  s->peer_port = static_cast<uint16_t>(10000 + s->index);
  s->ice_slot = ice_slot;
  // Agent and state are in place before the stream is created, since the stream receives this
  // socket as its callback context and sends through its agent.
  s->agent = agent;
  s->utp_state = QUOR_UTP_CONNECTING;
  s->utp = quor_stream_connect(random32(), random32(), kCallbacks, s, now_us());
  if (!s->utp) {
    free_socket(s);
    return nullptr;
  }
  return s;
}

void quor_utp_socket_set_callbacks(quor_utp_socket* s, void (*on_connect)(quor_utp_socket*, void*),
                                   void (*on_read)(quor_utp_socket*, const uint8_t*, size_t, void*),
                                   void (*on_writable)(quor_utp_socket*, void*),
                                   void (*on_error)(quor_utp_socket*, int, void*), void (*on_eof)(quor_utp_socket*, void*),
                                   void* ctx) {
  s->on_connect = on_connect;
  s->on_read = on_read;
  s->on_writable = on_writable;
  s->on_error = on_error;
  s->on_eof = on_eof;
  s->cb_ctx = ctx;
}

long quor_utp_socket_write(quor_utp_socket* s, const uint8_t* bytes, size_t len) {
  if (!s || !s->utp || s->utp_state != QUOR_UTP_CONNECTED) return -1;
  long n = quor_stream_write(s->utp, bytes, len, now_us());
  if (n > 0) s->bytes += static_cast<uint64_t>(n);
  return n;
}

void quor_utp_socket_set_reading(quor_utp_socket* s, bool reading) {
  // The stream is called only when the setting really changes, so repeating a call is harmless.
  if (s && s->in_use && s->utp && quor_stream_reading(s->utp) != reading) quor_stream_set_reading(s->utp, reading, now_us());
}

void quor_utp_socket_close(quor_utp_socket* s) {
  if (!s || !s->in_use) return;
  s->released = true;
  // The callbacks go before the stream is touched, so nothing that happens while it winds down
  // reaches an owner that has let go.
  s->on_connect = nullptr;
  s->on_read = nullptr;
  s->on_writable = nullptr;
  s->on_error = nullptr;
  s->on_eof = nullptr;
  // The stream is closed at most once: a second call finds the state already at QUOR_UTP_CLOSING
  // or beyond.
  if (s->utp_state < QUOR_UTP_CLOSING) {
    s->utp_state = QUOR_UTP_CLOSING;
    if (s->utp) quor_stream_close(s->utp, now_us());
  }
}

void quor_utp_socket_abort(quor_utp_socket* s) {
  if (!s || !s->in_use) return;
  quor_utp_socket_close(s);
  if (s->utp && !quor_stream_dead(s->utp)) {
    uint32_t id = quor_stream_id(s->utp);
    // The stream's own RESET would pass the impairer; these go straight out.
    if (s->agent) {
      uint8_t r[QUOR_STREAM_HEADER];
      size_t n = quor_stream_reset_for(id, r);
      agent_out(s, r, n);
      agent_out(s, r, n);
      // Flushed while the agent is still attached, because the owner may release it as soon as
      // this function returns.
      quor_ice_agent_flush(s->agent);
    }
    // Detached before the stream resets, so anything the reset sends stops at the agent check in
    // agent_out.
    s->agent = nullptr;
    quor_stream_reset(s->utp);
  }
  s->agent = nullptr;
  s->utp_state = QUOR_UTP_CLOSING;
}

void quor_utp_ice_input(quor_core*, quor_utp_socket* s, const uint8_t* d, size_t len) {
  quor_stream_header h;
  if (!s || !s->utp || quor_stream_parse(d, len, &h) != 0) return;
  if (h.id != quor_stream_id(s->utp) || quor_stream_dead(s->utp)) {
    // A stream this path no longer carries: tell the peer, once per datagram.
    if (h.type != QUOR_STREAM_RESET && s->agent) {
      uint8_t r[QUOR_STREAM_HEADER];
      // quor_stream_reset_for fills r and returns its length while the arguments are evaluated, so
      // the buffer is ready when the send begins.
      quor_ice_agent_send(s->agent, r, quor_stream_reset_for(h.id, r));
    }
    return;
  }
  quor_stream_input(s->utp, h, now_us());
}

quor_utp_socket* quor_utp_ice_accept_input(quor_core* core, quor_ice_agent* agent, void* ice_slot, uint32_t slot_number,
                                           const uint8_t* d, size_t len) {
  quor_stream_header h;
  // Checked before a slot is taken, so stray datagrams cannot use up the pool.
  if (quor_stream_parse(d, len, &h) != 0 || h.type != QUOR_STREAM_SYN) return nullptr;
  quor_utp_socket* s = take(core);
  if (!s) return nullptr;
  s->peer_addr[0] = 127;
  s->peer_addr[2] = 1;
  s->peer_addr[3] = static_cast<uint8_t>(slot_number);
  s->peer_port = static_cast<uint16_t>(20000 + slot_number);
  s->ice_slot = ice_slot;
  s->agent = agent;
  s->utp_state = QUOR_UTP_CONNECTED;
  s->utp = quor_stream_accept(h, random32(), kCallbacks, s, now_us());
  if (!s->utp) {
    free_socket(s);
    return nullptr;
  }
  return s;
}

void quor_utp_tick(quor_core* core) {
  quor_utp_context* u = core->utp;
  if (!u) return;
  uint64_t now = now_us();
  // Rebuilt on every pass as the smallest non-zero time the streams report: 0, 9000 and 4000 give
  // 4000.
  u->next_due_us = 0;
  for (quor_utp_socket& s : u->sockets) {
    if (!s.in_use || !s.utp) continue;
    uint64_t next = 0;
    quor_stream_tick(s.utp, now, &next);
    if (next && (!u->next_due_us || next < u->next_due_us)) u->next_due_us = next;
    if (u->impaired) quor_impairer_flush(&s.impairer, agent_out, &s);
    // Both conditions are needed. A dead stream keeps its slot until the owner closes it, and a
    // closed one keeps it until the stream has finished.
    if (quor_stream_dead(s.utp) && s.released) free_socket(&s);
  }
}

int quor_utp_wait_ms(const quor_core* core, int limit_ms) {
  const quor_utp_context* u = core->utp;
  if (!u || !u->next_due_us) return limit_ms;
  uint64_t now = now_us();
  if (u->next_due_us <= now) return 0;
  // Rounds up, so the loop does not wake just before the timer is due: 1500 us left gives 2 ms,
  // where rounding down would give 1.
  uint64_t ms = (u->next_due_us - now + 999) / 1000;
  return ms < static_cast<uint64_t>(limit_ms) ? static_cast<int>(ms) : limit_ms;
}

int write_to_utp(quor_connection* c, const uint8_t* bytes, size_t len) {
  // utp_sock takes precedence; send_ctx is used only when it is null.
  auto* s = static_cast<quor_utp_socket*>(c->utp_sock ? c->utp_sock : c->send_ctx);
  if (!s) return quor_platform_log_line("write_to_utp: no utp_sock!"), -1;
  if (s->in_use && s->utp && s->utp_state != QUOR_UTP_DESTROYED && s->utp_state != QUOR_UTP_FAILED) {
    long n = quor_utp_socket_write(s, bytes, len);
    // A socket still connecting refuses the write with -1. That becomes 0 bytes taken with
    // out_pending set, so the connection keeps its data and is not treated as dead.
    if (n < 0) n = 0;
    // If 600 of 1000 bytes are taken, 600 is returned and the caller still owns the other 400.
    if (static_cast<size_t>(n) < len) c->out_pending = 1;
    return static_cast<int>(n);
  }
  quor_platform_log("write_to_utp: socket dead (luid=%02x%02x)", c->luid[0], c->luid[1]);
  c->send = nullptr;
  c->utp_sock = nullptr;
  return -1;
}
