/*
 * Drives the upgrade as a state machine per slot, advanced by ICE agent callbacks, uTP socket
 * callbacks, the iceOffer exchange, last frames from the relay and a periodic tick. Control runs
 * from taking a slot through gathering, the exchange of descriptions, ICE connection and uTP
 * stream to two separate swaps, one for what the link sends and one for what it reads; the slot is
 * READY once both are done. Errors mostly just mark the slot FAILED, and the tick later releases
 * its resources and plans the retry. Connections are held as a pointer with an id, because a pool
 * entry can come to hold another link while a slot waits. quor_ice_slots_init has to run before an
 * upgrade can start.
 */
#include "quor-core/connect/ice_upgrade.h"

#include <cstdlib>
#include <cstring>

#include <mbedtls/sha256.h>

#include "quor-core/base/core.h"
#include "quor-core/base/platform.h"
#include "quor-core/base/status.h"
#include "quor-core/cbor/cbor.h"
#include "quor-core/ice/ice.h"
#include "quor-core/link/c2c_rpc.h"
#include "quor-core/link/frames.h"
#include "quor-core/link/link.h"
#include "quor-core/link/tcp.h"
#include "quor-core/state/config.h"
#include "quor-core/utp/utp.h"

namespace {

constexpr uint32_t kStuck = 10;     // seconds for gathering, or for the peer's answer to the preamble
constexpr uint32_t kGiveUp = 300;   // seconds a slot may take to become READY
constexpr uint32_t kRetryAfter = 5;
// Longest offer text accepted from a peer, not counting the terminating zero.
constexpr size_t kOfferMax = 2048;

quor_ice_slot* slots(quor_core* core) { return core->ice_slots; }
// Lets range-for walk the retry table. It does no null check, so callers must first know that the
// slots exist; quor_ice_slots_init publishes both arrays together.
struct retry_list {
  quor_ice_retry* begin() const { return r; }
  quor_ice_retry* end() const { return r + QUOR_ICE_SLOTS_MAX; }
  quor_ice_retry* r;
};
retry_list retries(quor_core* core) { return {core->ice_retries}; }

// The context when it is still the same link, connected.
quor_connection* live(quor_core* core, quor_connection* c, uint32_t id) {
  // Validity comes first, since the pointer may be stale and must not be read before that. The id
  // then tells the same link from a later one in the same pool entry.
  c = quor_connection_is_valid(core, c);
  return c && c->id == id && c->state == QUOR_CONN_CONNECTED ? c : nullptr;
}

// Only marks the slot, so it can be used in the middle of a callback: agent, stream and buffer
// stay allocated until the slot is reset.
void fail(quor_ice_slot* s) { s->ice_state = QUOR_ICE_FAILED; }

// Both cores must reach opposite answers without talking to each other. With luid starting 0x80
// and ruid 0x7f this side wins; the peer holds the two the other way round and loses. Equal ids
// need a live link for its rhid, and without one this side counts as the loser.
bool this_core_wins(quor_core* core, quor_ice_slot* s) {
  int cmp = memcmp(s->luid, s->ruid, 32);
  if (cmp != 0) return cmp > 0;
  quor_connection* c = live(core, s->upgrade_conn, s->upgrade_conn_id);
  if (!c) c = live(core, s->relay_conn, s->relay_conn_id);
  if (!c) return false;
  uint8_t hid[32];
  quor_core_get_host_id(core, hid);
  return memcmp(hid, c->rhid, 32) > 0;
}

// Claims the first free slot and zeroes it, which also clears flags left by its last use. Returns
// null when all eight are taken. The caller must have checked that the slot array exists and that
// the pair has no slot yet.
quor_ice_slot* slot_take(quor_core* core, quor_connection* c, bool initiator) {
  for (int i = 0; i < QUOR_ICE_SLOTS_MAX; i++) {
    quor_ice_slot* s = &slots(core)[i];
    if (s->in_use) continue;
    memset(s, 0, sizeof *s);
    s->core = core;
    s->in_use = 1;
    s->index = static_cast<uint32_t>(i);
    memcpy(s->luid, c->luid, 32);
    memcpy(s->ruid, c->ruid, 32);
    s->relay_conn = c;
    s->relay_conn_id = c->id;
    s->initiator = initiator ? 1 : 0;
    s->created_at = quor_core_now(core);
    return s;
  }
  return nullptr;
}

// Releases nothing: the caller must already have given back the agent, the stream and the buffer.
void slot_free(quor_ice_slot* s) {
  s->in_use = 0;
  s->ice_state = QUOR_ICE_CLOSED;
}

void agent_state(quor_ice_agent* a, int state, void* user);
void agent_gathered(quor_ice_agent* a, void* user);
void agent_recv(quor_ice_agent* a, const uint8_t* d, size_t len, void* user);
// The slot is passed as the user pointer to these callbacks, so each first checks that the slot is
// in use and still holds the agent that calls.
const quor_ice_agent_callbacks kAgentCallbacks = {agent_state, agent_gathered, agent_recv};

void utp_connected(quor_utp_socket* u, void* ctx);
void utp_read(quor_utp_socket* u, const uint8_t* b, size_t n, void* ctx);
void utp_writable(quor_utp_socket* u, void* ctx);
void utp_error(quor_utp_socket* u, int code, void* ctx);
void utp_eof(quor_utp_socket* u, void* ctx);

void install_utp(quor_ice_slot* s) {
  quor_utp_socket_set_callbacks(s->utp_sock, utp_connected, utp_read, utp_writable, utp_error, utp_eof, s);
}

// Filters late agent callbacks: a slot that was reset, holds another agent or has already failed
// must not be moved on by them.
bool slot_agent(quor_ice_slot* s, quor_ice_agent* a) {
  return s && s->in_use && s->agent == a && s->ice_state != QUOR_ICE_FAILED && s->ice_state != QUOR_ICE_CLOSED;
}

quor_core* core_of(const quor_ice_slot* s) { return s->core; }

// The relay path's last frame: an empty message sealed with the next send nonce.
bool send_last_frame(quor_connection* c) {
  return quor_link_send_last_frame(c->core, c) == 0;
}

// Turns the link's sending side over to uTP, once per slot. This side's last frame must already
// have gone out on the relay, because whatever the link sends after this call goes to the stream.
// If the link is gone, the upgrade state falls back to NONE and the swapped flag stays clear.
void outgoing_swap(quor_core* core, quor_ice_slot* s) {
  if (s->outgoing_swapped) return;
  quor_connection* c = live(core, s->upgrade_conn, s->upgrade_conn_id);
  if (!c) {
    s->upgrade_state = QUOR_UPGRADE_NONE;
    return;
  }
  quor_platform_log("ICE UPGRADE: outgoing-swap relay→uTP (luid=%02x%02x ruid=%02x%02x)", c->luid[0], c->luid[1],
                    c->ruid[0], c->ruid[1]);
  // The relay socket stays open, read until the peer's last frame, closed with the link.
  if (c->send == quor_host_fd_send && c->send_ctx) c->relay_cell = static_cast<int*>(c->send_ctx);
  c->via_relay = 0;
  c->out_pending = 0;
  if (c->out_buf) {
    quor_platform_free(c->out_buf);
    c->out_buf = nullptr;
    c->out_len = c->out_sent = 0;
  }
  c->utp_sock = s->utp_sock;
  quor_connection_set_send(core, c, write_to_utp, nullptr);
  s->outgoing_swapped = 1;
}

// Called after the incoming swap, which can come only after the outgoing one on both sides.
// COMPLETE takes the slot out of the upgrade time-out, and clearing upgrade_conn makes a further
// last frame match no slot. From here swapped_conn alone names the link.
void maybe_ready(quor_ice_slot* s) {
  if (!s->outgoing_swapped || !s->incoming_swapped) return;
  s->ice_state = QUOR_ICE_READY;
  s->upgrade_state = QUOR_UPGRADE_COMPLETE;
  s->upgrade_conn = nullptr;
}

// Turns the link's reading side over to uTP and hands it the bytes that arrived too early. It runs
// only once the peer's last frame was read from the relay, so those bytes continue the frame
// sequence exactly where the relay stopped.
void incoming_swap(quor_core* core, quor_ice_slot* s) {
  if (s->incoming_swapped) return;
  quor_connection* c = live(core, s->upgrade_conn, s->upgrade_conn_id);
  if (!c) {
    s->upgrade_state = QUOR_UPGRADE_NONE;
    return;
  }
  quor_platform_log("ICE UPGRADE: incoming-swap relay→uTP (luid=%02x%02x ruid=%02x%02x)", c->luid[0], c->luid[1],
                    c->ruid[0], c->ruid[1]);
  c->via_utp = 1;
  // Set before maybe_ready clears upgrade_conn and before any data is fed, so that a close during
  // the feed still finds this slot through swapped_conn.
  s->swapped_conn = c;
  s->incoming_swapped = 1;
  // The buffer moves from the slot to this function before the feed. Feeding can end the link and
  // lead to a reset of the slot, which frees pre_swap_buf; with the field already null the buffer
  // is freed just once, below.
  uint8_t* buf = s->pre_swap_buf;
  uint64_t len = s->pre_swap_len;
  s->pre_swap_buf = nullptr;
  s->pre_swap_len = s->pre_swap_cap = 0;
  maybe_ready(s);
  // Feeding may free the context or let it be reused, so the id is kept to check that it is still
  // the same link before its data is processed.
  uint32_t id = c->id;
  if (buf && len) quor_connection_feed(core, c, buf, static_cast<long>(len));
  quor_platform_free(buf);
  if (c->state != QUOR_CONN_FREE && c->id == id) quor_core_process_data(core, c);
}

// Keeps stream bytes that came before the peer's last frame. Capacity starts at 4096 and doubles
// until the data fits: with 3000 bytes held and 6000 more, 9000 are needed and the capacity goes
// 4096, 8192, 16384. If memory runs out the slot fails and the old buffer stays with it until the
// reset.
bool pre_swap_append(quor_ice_slot* s, const uint8_t* b, size_t n) {
  if (s->pre_swap_len + n > s->pre_swap_cap) {
    uint64_t cap = s->pre_swap_cap ? s->pre_swap_cap : 4096;
    while (cap < s->pre_swap_len + n) cap *= 2;
    auto* grown = static_cast<uint8_t*>(quor_platform_realloc(s->pre_swap_buf, cap));
    if (!grown) {
      quor_platform_log_line("ICE UPGRADE: out of memory buffering pre-swap uTP data");
      fail(s);
      return false;
    }
    s->pre_swap_buf = grown;
    s->pre_swap_cap = cap;
  }
  memcpy(s->pre_swap_buf + s->pre_swap_len, b, n);
  s->pre_swap_len += n;
  return true;
}

// The uTP stream is up (either side).
void stream_up(quor_core* core, quor_ice_slot* s) {
  quor_connection* c = live(core, s->relay_conn, s->relay_conn_id);
  if (!c) return fail(s);
  quor_ice_token(c, s->token);
  s->upgrade_conn = c;
  s->upgrade_conn_id = c->id;
  s->upgrade_at = quor_core_now(core);
  // The losing side sends nothing and waits for the preamble. State NONE is what makes utp_read
  // collect preamble bytes, and it also keeps the 10-second upgrade time-out from running, so this
  // wait is bounded by the 300-second limit. The upgrade_conn set above is provisional:
  // take_preamble replaces it with the link the token names.
  if (!this_core_wins(core, s)) {
    s->upgrade_state = QUOR_UPGRADE_NONE;
    s->preamble_len = 0;
    return;
  }
  // Three marker bytes and eight token bytes make up the 11 of the preamble.
  uint8_t p[QUOR_ICE_PREAMBLE_LEN] = {'Q', '.', 0x14};
  memcpy(p + 3, s->token, 8);
  // Tests of the refusal path set this; nothing else does.
  if (getenv("QUOR_TEST_ICE_WRONG_TOKEN")) p[3] ^= 0xFF;
  // A short write counts as a failure, as the preamble is not resumed. The cast keeps the
  // comparison signed, so that a negative result is also caught.
  if (quor_utp_socket_write(s->utp_sock, p, sizeof p) < static_cast<long>(sizeof p)) return fail(s);
  s->upgrade_state = QUOR_UPGRADE_SENT_PREAMBLE;
}

// The link among the relayed ones of the pair whose token this is.
quor_connection* link_with_token(quor_core* core, quor_ice_slot* s, const uint8_t token[8]) {
  for (int i = 0; core->connections && i < QUOR_POOL_SIZE; i++) {
    quor_connection* c = &core->connections[i];
    if (c->state != QUOR_CONN_CONNECTED || !c->via_relay) continue;
    if (!quor_id_equal(c->luid, s->luid) || !quor_id_equal(c->ruid, s->ruid)) continue;
    uint8_t t[8];
    quor_ice_token(c, t);
    if (memcmp(t, token, 8) == 0) return c;
  }
  return nullptr;
}

// Collects the preamble, which the stream may deliver in pieces. If 4 bytes came first and 10
// follow, need is 7, k is 7, and the remaining 3 already belong to the link's frames. Once
// complete, this side answers with its last frame on the relay and moves its sending to uTP;
// reading stays on the relay until the peer's last frame comes.
void take_preamble(quor_core* core, quor_ice_slot* s, const uint8_t* b, size_t n) {
  size_t need = QUOR_ICE_PREAMBLE_LEN - s->preamble_len;
  size_t k = n < need ? n : need;
  memcpy(s->preamble + s->preamble_len, b, k);
  s->preamble_len += static_cast<uint32_t>(k);
  if (s->preamble_len < QUOR_ICE_PREAMBLE_LEN) return;
  quor_connection* c = nullptr;
  if (s->preamble[0] == 'Q' && s->preamble[1] == '.' && s->preamble[2] == 0x14)
    c = link_with_token(core, s, s->preamble + 3);
  if (!c) {
    quor_platform_log_line("ICE UPGRADE: preamble does not match a relayed link, staying on the relay");
    return fail(s);
  }
  memcpy(s->token, s->preamble + 3, 8);
  s->upgrade_conn = c;
  s->upgrade_conn_id = c->id;
  s->upgrade_at = quor_core_now(core);
  // This must precede outgoing_swap, which replaces the send function: the last frame has to
  // travel on the relay to tell the peer that no more will follow there.
  if (!send_last_frame(c)) {
    s->upgrade_conn = nullptr;
    return fail(s);
  }
  s->upgrade_state = QUOR_UPGRADE_SENT_LAST;
  outgoing_swap(core, s);
  // Bytes behind the preamble wait for the incoming swap like other early data; dropping them
  // would leave a gap in the frame sequence.
  if (n > k) pre_swap_append(s, b + k, n - k);
}

// Only links with queued output are flushed; the state check covers a context that was freed while
// its data was being processed.
void flush_pending(quor_core* core, quor_connection* c) {
  if (c->state != QUOR_CONN_FREE && c->out_pending && c->out_buf) quor_connection_flush(core, c);
}

void utp_connected(quor_utp_socket*, void* ctx) {
  auto* s = static_cast<quor_ice_slot*>(ctx);
  if (s->in_use) stream_up(core_of(s), s);
}

void utp_read(quor_utp_socket* u, const uint8_t* b, size_t n, void* ctx) {
  auto* s = static_cast<quor_ice_slot*>(ctx);
  quor_core* core = core_of(s);
  if (!s->in_use || s->utp_sock != u || s->ice_state == QUOR_ICE_FAILED) return;
  if (!s->incoming_swapped) {
    // The winner has left NONE as soon as its preamble is out, so it buffers whatever comes. The
    // loser is at NONE until it has all 11 bytes, and its input goes to the preamble until then.
    if (s->upgrade_state != QUOR_UPGRADE_NONE || s->preamble_len == QUOR_ICE_PREAMBLE_LEN) {
      pre_swap_append(s, b, n);
    } else {
      take_preamble(core, s, b, n);
    }
    return;
  }
  quor_connection* c = quor_connection_is_valid(core, s->swapped_conn);
  if (!c || c->state == QUOR_CONN_FREE) return;
  // Both the feed and the processing may close the link. The id is compared after each, so a
  // context reused for another link is not touched.
  uint32_t id = c->id;
  quor_connection_feed(core, c, b, static_cast<long>(n));
  if (c->state == QUOR_CONN_FREE || c->id != id) return;
  quor_core_process_data(core, c);
  if (c->state != QUOR_CONN_FREE && c->id == id) flush_pending(core, c);
}

void utp_writable(quor_utp_socket* u, void* ctx) {
  auto* s = static_cast<quor_ice_slot*>(ctx);
  quor_core* core = core_of(s);
  if (!s->in_use || s->utp_sock != u) return;
  // Between the two swaps the link already sends on uTP but swapped_conn is still null, so
  // upgrade_conn names it. The check on utp_sock leaves out a link that still sends on the relay.
  quor_connection* c = quor_connection_is_valid(core, s->swapped_conn ? s->swapped_conn : s->upgrade_conn);
  if (c && c->utp_sock == u) flush_pending(core, c);
}

// Common end for errors and a regular close by the peer. A link that depends on the stream is
// closed with it; one that has not moved in either direction is left running on the relay.
void stream_ended(quor_ice_slot* s, bool error, int code) {
  quor_core* core = core_of(s);
  quor_connection* c = quor_connection_is_valid(core, s->swapped_conn);
  // A link that sends on this stream but still reads the relay has lost its
  // only way out too: it ends now, not at its input time-out.
  if (!c && s->outgoing_swapped) c = live(core, s->upgrade_conn, s->upgrade_conn_id);
  static const uint8_t zero[32] = {0};
  const uint8_t* l = c ? c->luid : zero;
  const uint8_t* r = c ? c->ruid : zero;
  if (error) {
    const char* name = code == 0 ? "ECONNREFUSED" : code == 1 ? "ECONNRESET" : code == 2 ? "ETIMEDOUT" : "UNKNOWN";
    quor_platform_log("ICE uTP: ERROR callback, error=%d (%s) luid=%02x%02x ruid=%02x%02x", code, name, l[0], l[1], r[0],
                      r[1]);
  } else {
    quor_platform_log("ICE uTP: CLOSE callback luid=%02x%02x ruid=%02x%02x", l[0], l[1], r[0], r[1]);
  }
  if (c && c->state != QUOR_CONN_FREE) {
    // The link reads from this stream: without it the link is gone.
    c->utp_sock = nullptr;
    quor_host_connection_close(core, c);
  }
  s->swapped_conn = nullptr;
  quor_utp_socket_close(s->utp_sock);
  s->utp_sock = nullptr;
  s->ice_state = error ? QUOR_ICE_FAILED : QUOR_ICE_CLOSED;
  // An upgrade that had not moved the link yet failed: the tick gives up on
  // it and may retry, as for any failed attempt.
  if (s->outgoing_swapped || s->incoming_swapped) s->pending_close = 1;
}

void utp_error(quor_utp_socket* u, int code, void* ctx) {
  auto* s = static_cast<quor_ice_slot*>(ctx);
  if (s->in_use && s->utp_sock == u) stream_ended(s, true, code);
}

void utp_eof(quor_utp_socket* u, void* ctx) {
  auto* s = static_cast<quor_ice_slot*>(ctx);
  if (s->in_use && s->utp_sock == u) stream_ended(s, false, 0);
}

// The slot is searched by its request entry and not taken from a stored pointer, because it may
// have been reset since the offer went out. A reset clears offer_entry, so a late reply finds no
// slot and is ignored.
void offer_reply(quor_rpc_client_entry* e, void* link, const uint8_t* reply, size_t len) {
  auto* c = static_cast<quor_connection*>(link);
  if (!c || !c->core) return;
  quor_core* core = c->core;
  quor_ice_slot* s = nullptr;
  for (int i = 0; slots(core) && i < QUOR_ICE_SLOTS_MAX; i++)
    if (slots(core)[i].in_use && slots(core)[i].offer_entry == e) s = &slots(core)[i];
  if (!s || !s->agent) return;
  s->offer_entry = nullptr;
  quor_cbor_reader r;
  quor_cbor_value v;
  if (e->err) {
    char msg[128] = {0};
    size_t n = 0;
    if (quor_cbor_find_path(&r, reply, len, "data.msg", &v) == 0 && quor_cbor_get_text(&v, msg, sizeof msg - 1, &n) == 0)
      msg[n] = 0;
    // The other core won and answers our offer's twin: its slot is the one now.
    if (strstr(msg, "already in progress") && !this_core_wins(core, s)) return;
    return fail(s);
  }
  char answer[QUOR_ICE_DESCRIPTION_MAX + 1];
  size_t n = 0;
  if (quor_cbor_find_path(&r, reply, len, "data", &v) != 0 || quor_cbor_value_type(&v) != CBOR_TYPE_TEXT ||
      quor_cbor_get_text(&v, answer, sizeof answer - 1, &n) != 0)
    return fail(s);
  answer[n] = 0;
  if (quor_ice_agent_set_remote_description(s->agent, answer) != 0) return fail(s);
  s->ice_state = QUOR_ICE_CONNECTING;
}

// Gathering has ended, so the local description is complete. The initiator sends it as its offer
// and waits for the reply; the answerer returns it as the reply to the offer it has kept open
// since answer_start.
void agent_gathered(quor_ice_agent* a, void* user) {
  auto* s = static_cast<quor_ice_slot*>(user);
  if (!slot_agent(s, a)) return;
  quor_core* core = core_of(s);
  char desc[QUOR_ICE_DESCRIPTION_MAX + 1];
  if (quor_ice_agent_local_description(a, desc, sizeof desc) != 0) return fail(s);
  if (s->initiator) {
    quor_connection* c = live(core, s->relay_conn, s->relay_conn_id);
    if (!c) return fail(s);
    uint8_t args[QUOR_ICE_DESCRIPTION_MAX + 64];
    quor_cbor_writer w;
    quor_cbor_writer_init_bare(&w, args, sizeof args);
    quor_cbor_root_open_array(&w);
    quor_cbor_add_text(&w, desc);
    quor_cbor_close_array(&w);
    size_t n = quor_cbor_writer_finish(&w);
    quor_rpc_client_entry* e = n ? quor_rpc_client_request(&c->rpc_client, "iceOffer", args, n, offer_reply, s) : nullptr;
    if (!e) return fail(s);
    s->offer_entry = e;
    s->ice_state = QUOR_ICE_POLLING_ANSWER;
    return;
  }
  // Detaching the request before answering makes sure it gets one answer at most. It must also
  // still be open, since the peer's link may have closed while this side was gathering.
  if (!s->offer_request) return;
  quor_rpc_request* req = s->offer_request;
  s->offer_request = nullptr;
  if (!core->c2c_rpc || !quor_rpc_server_request_open(core->c2c_rpc, req)) return fail(s);
  uint8_t data[QUOR_ICE_DESCRIPTION_MAX + 16];
  quor_cbor_writer w;
  quor_cbor_writer_init_bare(&w, data, sizeof data);
  quor_cbor_root_text(&w, desc);
  size_t n = quor_cbor_writer_finish(&w);
  if (!n) return fail(s);
  quor_rpc_server_send_ack(req, data, n);
  s->ice_state = QUOR_ICE_CONNECTING;
}

void agent_state(quor_ice_agent* a, int state, void* user) {
  auto* s = static_cast<quor_ice_slot*>(user);
  // Once READY, the link's fate follows the uTP stream, so later agent states, FAILED included, no
  // longer change the slot.
  if (!slot_agent(s, a) || s->ice_state == QUOR_ICE_READY) return;
  quor_core* core = core_of(s);
  if (state == QUOR_ICE_AGENT_FAILED) return fail(s);
  if (state != QUOR_ICE_AGENT_CONNECTED && state != QUOR_ICE_AGENT_COMPLETED) return;
  if (s->ice_state < QUOR_ICE_CONNECTED) s->ice_state = QUOR_ICE_CONNECTED;
  // An agent can report both CONNECTED and COMPLETED. The second report must neither open a second
  // stream nor restart the wait for one.
  if (s->utp_sock || s->awaiting_utp_accept) return;
  // Only the winner opens the stream, whichever side sent the offer; otherwise the two cores would
  // each open one. The loser waits for the first uTP packet in agent_recv.
  if (!this_core_wins(core, s)) {
    s->awaiting_utp_accept = 1;
    return;
  }
  s->utp_sock = quor_utp_connect(core, a, s);
  if (!s->utp_sock) return fail(s);
  install_utp(s);
}

void agent_recv(quor_ice_agent* a, const uint8_t* d, size_t len, void* user) {
  auto* s = static_cast<quor_ice_slot*>(user);
  if (!s || !s->in_use || s->agent != a) return;
  quor_core* core = core_of(s);
  if (s->utp_sock) return quor_utp_ice_input(core, s->utp_sock, d, len);
  if (!s->awaiting_utp_accept) return;
  // Packets go through the accept path until one yields a socket. Callbacks are installed before
  // stream_up, so the slot is ready to receive when the preamble is due.
  quor_utp_socket* u = quor_utp_ice_accept_input(core, a, s, s->index, d, len);
  if (!u) return;
  s->utp_sock = u;
  s->awaiting_utp_accept = 0;
  install_utp(s);
  stream_up(core, s);
}

// For the answerer the remote description is set before gathering starts; the initiator has none
// yet. On false the agent may already be in the slot, and the caller must call abandon to release
// it.
bool start_agent(quor_core* core, quor_ice_slot* s, bool controlling, const char* remote) {
  s->agent = quor_ice_agent_take(core, s->luid, s->ruid, controlling, kAgentCallbacks, s);
  if (!s->agent) return false;
  if (remote) {
    int rc = quor_ice_agent_set_remote_description(s->agent, remote);
    if (rc != 0) {
      quor_platform_log("quor_ice: Failed to set remote SDP: %d", rc);
      return false;
    }
  }
  // Set before the gather call, so that a callback made during that call does not have its newer
  // state overwritten afterwards.
  s->ice_state = QUOR_ICE_GATHERING;
  int rc = quor_ice_agent_gather(s->agent);
  if (rc != 0) {
    quor_platform_log("quor_ice: Failed to start gathering: %d", rc);
    return false;
  }
  return true;
}

// For a slot that never got going: it is freed at once, so the tick does not see it and no retry
// is planned.
void abandon(quor_core* core, quor_ice_slot* s) {
  quor_ice_agent_release(core, s->agent);
  s->agent = nullptr;
  slot_free(s);
}

// The attempt an offer belongs to: a retry of ours still waiting means the
// peer retries too, and ours is dropped, so that the pair gets one retry.
uint32_t attempt_of_offer(quor_core* core, const uint8_t luid[32], const uint8_t ruid[32], uint32_t known) {
  for (quor_ice_retry& r : retries(core)) {
    if (!r.in_use || !quor_id_equal(r.luid, luid) || !quor_id_equal(r.ruid, ruid)) continue;
    r.in_use = false;
    // A waiting retry with count 0 stands for attempt 1. If known is 0 the result is 1, and the
    // tick will not schedule another retry for the new slot.
    if (r.count + 1 > known) known = r.count + 1;
  }
  return known;
}

// On 0 the slot keeps the request and answers it later. On -1 the caller has to answer it.
int answer_start(quor_core* core, quor_connection* c, const char* offer, quor_rpc_request* req, uint32_t attempt) {
  if (!slots(core) || quor_ice_slot_find(core, c->luid, c->ruid)) return -1;
  quor_ice_slot* s = slot_take(core, c, false);
  if (!s) return -1;
  s->retry_count = attempt_of_offer(core, c->luid, c->ruid, attempt);
  s->offer_request = req;
  if (!start_agent(core, s, false, offer)) {
    abandon(core, s);
    return -1;
  }
  return 0;
}

// A link that was upgraded counts too, since outgoing_swap clears via_relay. Contact requests do
// not count as a direct link for the pair.
bool direct_link_exists(quor_core* core, const uint8_t luid[32], const uint8_t ruid[32]) {
  for (int i = 0; core->connections && i < QUOR_POOL_SIZE; i++) {
    const quor_connection* c = &core->connections[i];
    if (c->state == QUOR_CONN_CONNECTED && !c->via_relay && !c->contact_request && quor_id_equal(c->luid, luid) &&
        quor_id_equal(c->ruid, ruid))
      return true;
  }
  return false;
}

// Copies what the retry needs, because the slot is reset right afterwards. A failure at clock 100
// is due at 105. When the table is full no retry is planned and the link just stays as it is.
void schedule_retry(quor_core* core, quor_ice_slot* s) {
  for (quor_ice_retry& r : retries(core)) {
    if (r.in_use) continue;
    r.in_use = true;
    memcpy(r.luid, s->luid, 32);
    memcpy(r.ruid, s->ruid, 32);
    r.relay_conn = s->relay_conn;
    r.relay_conn_id = s->relay_conn_id;
    r.count = s->retry_count;
    r.due = quor_core_now(core) + kRetryAfter;
    return;
  }
}

void run_retries(quor_core* core) {
  uint32_t now = quor_core_now(core);
  for (quor_ice_retry& r : retries(core)) {
    if (!r.in_use || now < r.due) continue;
    // The entry is given up before the checks, so a retry gets a single chance: if the relayed
    // link is gone, a slot exists or a direct link is up, it is dropped and not postponed.
    r.in_use = false;
    quor_connection* c = live(core, r.relay_conn, r.relay_conn_id);
    if (!c || !c->via_relay || quor_ice_slot_find(core, r.luid, r.ruid) || direct_link_exists(core, r.luid, r.ruid))
      continue;
    if (quor_ice_upgrade_start(core, c) != 0) continue;
    // The new slot starts with count 0, so the count is carried over here. From 0 it becomes 1,
    // which stops the tick from planning a further retry.
    if (quor_ice_slot* s = quor_ice_slot_find(core, r.luid, r.ruid)) s->retry_count = r.count + 1;
  }
}

}  // namespace

// Can be called again without effect. The core gets both arrays or neither, as the pointers are
// stored only after both allocations succeeded.
int quor_ice_slots_init(quor_core* core) {
  if (core->ice_slots) return QUOR_OK;
  auto* s = static_cast<quor_ice_slot*>(quor_platform_malloc(sizeof(quor_ice_slot) * QUOR_ICE_SLOTS_MAX));
  auto* r = static_cast<quor_ice_retry*>(quor_platform_malloc(sizeof(quor_ice_retry) * QUOR_ICE_SLOTS_MAX));
  if (!s || !r) {
    quor_platform_free(s);
    quor_platform_free(r);
    return QUOR_ERR_NO_MEMORY;
  }
  memset(s, 0, sizeof(quor_ice_slot) * QUOR_ICE_SLOTS_MAX);
  memset(r, 0, sizeof(quor_ice_retry) * QUOR_ICE_SLOTS_MAX);
  for (int i = 0; i < QUOR_ICE_SLOTS_MAX; i++) {
    s[i].index = static_cast<uint32_t>(i);
    s[i].core = core;
  }
  core->ice_slots = s;
  core->ice_retries = r;
  return QUOR_OK;
}

void quor_ice_token(const quor_connection* c, uint8_t out[8]) {
  uint8_t x[16], digest[32];
  // XOR gives the same result in either order, so a peer that holds the same two keys with the
  // directions exchanged computes the same token, and the keys themselves are not sent.
  for (int i = 0; i < 16; i++) x[i] = static_cast<uint8_t>(c->tx.key[i] ^ c->rx.key[i]);
  mbedtls_sha256_ret(x, sizeof x, digest, 0);
  memcpy(out, digest, 8);
}

// A live slot for the pair counts as success, so repeated calls do not start a second attempt.
int quor_ice_upgrade_start(quor_core* core, quor_connection* c) {
  if (!core->ice || !slots(core) || !c) return -1;
  if (quor_ice_slot_find(core, c->luid, c->ruid)) return 0;
  quor_ice_slot* s = slot_take(core, c, true);
  if (!s) return -1;
  if (!start_agent(core, s, true, nullptr)) {
    abandon(core, s);
    return -1;
  }
  return 0;
}

void quor_ice_offer_op(quor_rpc_request* req, const uint8_t* args, size_t len) {
  quor_core* core = req->server->core;
  quor_connection* c = quor_c2c_request_link(req);
  if (!core->ice || !slots(core) || !c) return quor_rpc_server_error(req, 500, "ICE not available");
  uint32_t attempt = 0;
  // Two offers can cross. The winner refuses the peer's offer and keeps its own slot; the loser
  // drops its slot and answers instead. The retry count is read before the reset, so that crossing
  // offers do not earn the pair another retry.
  if (quor_ice_slot* s = quor_ice_slot_find(core, c->luid, c->ruid)) {
    if (s->swapped_conn && s->ice_state == QUOR_ICE_READY) return quor_rpc_server_error(req, 409, "ICE already connected");
    if (this_core_wins(core, s)) return quor_rpc_server_error(req, 409, "ICE already in progress");
    attempt = s->retry_count;
    quor_ice_slot_reset(core, s);
  }
  quor_cbor_reader r;
  quor_cbor_value v;
  char offer[kOfferMax + 1];
  size_t n = 0;
  if (quor_cbor_find_path(&r, args, len, "0", &v) != 0 || quor_cbor_value_type(&v) != CBOR_TYPE_TEXT ||
      quor_cbor_get_text(&v, offer, kOfferMax, &n) != 0)
    return quor_rpc_server_error(req, 400, "Missing offer SDP");
  offer[n] = 0;
  if (answer_start(core, c, offer, req, attempt) != 0) return quor_rpc_server_error(req, 500, "Failed to start ICE");
}

// More than a lookup: a slot of the pair that has failed, closed or lost its swapped link is reset
// on the way, which frees it for a new attempt without planning a retry. Callers must not rely on
// an earlier pointer to such a slot.
quor_ice_slot* quor_ice_slot_find(quor_core* core, const uint8_t luid[32], const uint8_t ruid[32]) {
  for (int i = 0; slots(core) && i < QUOR_ICE_SLOTS_MAX; i++) {
    quor_ice_slot* s = &slots(core)[i];
    if (!s->in_use || !quor_id_equal(s->luid, luid) || !quor_id_equal(s->ruid, ruid)) continue;
    bool swapped_ok = !s->swapped_conn || (quor_connection_is_valid(core, s->swapped_conn) &&
                                           s->swapped_conn->state == QUOR_CONN_CONNECTED);
    if (s->ice_state != QUOR_ICE_FAILED && s->ice_state != QUOR_ICE_CLOSED && swapped_ok) return s;
    quor_ice_slot_reset(core, s);
  }
  return nullptr;
}

// Gives back everything the slot holds and does nothing on a free slot. Fields not cleared here,
// such as the swapped flags and retry_count, keep their old values until slot_take zeroes the
// slot.
void quor_ice_slot_reset(quor_core* core, quor_ice_slot* s) {
  if (!s->in_use) return;
  // The stream's end reaches the peer before the agent and its path go: a
  // FIN could not be sent any more, and silence would keep the peer's link
  // (and its acks of sends) alive until its time-out.
  if (s->utp_sock) quor_utp_socket_abort(s->utp_sock);
  s->utp_sock = nullptr;
  quor_ice_agent_release(core, s->agent);
  s->agent = nullptr;
  quor_platform_free(s->pre_swap_buf);
  s->pre_swap_buf = nullptr;
  s->pre_swap_len = s->pre_swap_cap = 0;
  s->relay_conn = s->upgrade_conn = s->swapped_conn = nullptr;
  s->offer_request = nullptr;
  s->offer_entry = nullptr;
  slot_free(s);
}

void quor_ice_connection_closed(quor_core* core, quor_connection* c) {
  for (int i = 0; slots(core) && i < QUOR_ICE_SLOTS_MAX; i++) {
    quor_ice_slot* s = &slots(core)[i];
    if (!s->in_use) continue;
    if (s->relay_conn == c) {
      s->relay_conn = nullptr;
      // Up to this state the description exchange may still need the relayed link, so the attempt
      // cannot go on. Later states are left to the checks made where the link is next used.
      if (s->ice_state <= QUOR_ICE_POLLING_ANSWER) fail(s);
    }
    if (s->upgrade_conn == c) s->upgrade_conn = nullptr;
    if (s->swapped_conn == c) {
      s->swapped_conn = nullptr;
      // The agent and the buffer are left for the tick, which resets the slot on its next pass
      // without planning a retry.
      s->pending_close = 1;
      // The peer hears of it before anything else this core answers.
      if (s->utp_sock) quor_utp_socket_abort(s->utp_sock);
      s->utp_sock = nullptr;
    }
  }
}

void quor_ice_fail_pending_offers(quor_core* core) {
  for (int i = 0; slots(core) && i < QUOR_ICE_SLOTS_MAX; i++) {
    quor_ice_slot* s = &slots(core)[i];
    if (!s->in_use || !s->offer_request) continue;
    quor_rpc_request* req = s->offer_request;
    s->offer_request = nullptr;
    fail(s);
    // The offering core waits on this answer: it hears of the failure now,
    // not when its own attempt times out.
    if (core->c2c_rpc && quor_rpc_server_request_open(core->c2c_rpc, req))
      quor_rpc_server_error(req, 500, "Failed to start ICE");
  }
}

void quor_ice_links_set_reading(quor_core* core, bool reading) {
  for (int i = 0; slots(core) && i < QUOR_ICE_SLOTS_MAX; i++) {
    quor_ice_slot* s = &slots(core)[i];
    if (!s->in_use || !s->incoming_swapped || !s->utp_sock) continue;
    quor_connection* c = quor_connection_is_valid(core, s->swapped_conn);
    if (!reading && c) c->last_input = quor_core_now(core);
    quor_utp_socket_set_reading(s->utp_sock, reading);
  }
}

// The winner gets here in SENT_PREAMBLE: the peer accepted the token, so it sends its own last
// frame and swaps both directions. The loser gets here in SENT_LAST, having swapped its sending
// already, and swaps only its reading. In other states the frame changes nothing.
void quor_ice_on_last_frame(quor_core* core, quor_connection* c) {
  for (int i = 0; slots(core) && i < QUOR_ICE_SLOTS_MAX; i++) {
    quor_ice_slot* s = &slots(core)[i];
    if (!s->in_use || s->upgrade_conn != c || !live(core, c, s->upgrade_conn_id)) continue;
    if (s->upgrade_state == QUOR_UPGRADE_SENT_PREAMBLE) {
      if (!send_last_frame(c)) {
        s->upgrade_conn = nullptr;
        return fail(s);
      }
      outgoing_swap(core, s);
      incoming_swap(core, s);
    } else if (s->upgrade_state == QUOR_UPGRADE_SENT_LAST) {
      incoming_swap(core, s);
    }
    return;
  }
}

void quor_ice_tick(quor_core* core) {
  quor_utp_tick(core);
  if (!slots(core)) return;
  uint32_t now = quor_core_now(core);
  for (int i = 0; i < QUOR_ICE_SLOTS_MAX; i++) {
    quor_ice_slot* s = &slots(core)[i];
    if (!s->in_use) continue;
    // This comes before the retry logic: the link had already moved or is closed, so nothing is
    // left to upgrade.
    if (s->pending_close) {
      s->pending_close = 0;
      quor_ice_slot_reset(core, s);
      continue;
    }
    // The comparison is strict in whole clock units: with upgrade_at at 100 the slot is still
    // waiting at 110 and gives up at 111.
    bool stuck_upgrade = (s->upgrade_state == QUOR_UPGRADE_SENT_PREAMBLE || s->upgrade_state == QUOR_UPGRADE_SENT_LAST) &&
                         s->upgrade_at && now - s->upgrade_at > kStuck;
    bool give_up = false;
    // A READY slot is exempt from the 300-second limit, which applies only to slots still on their
    // way there.
    if (s->ice_state == QUOR_ICE_READY) {
      give_up = stuck_upgrade;
    } else if (now - s->created_at <= kGiveUp) {
      if (stuck_upgrade) {
        s->upgrade_conn = nullptr;
        fail(s);
      }
      give_up = s->ice_state == QUOR_ICE_FAILED || s->ice_state == QUOR_ICE_CLOSED ||
                (s->ice_state == QUOR_ICE_GATHERING && now - s->created_at > kStuck);
    } else {
      give_up = true;
    }
    if (!give_up) continue;
    // The order matters: the reset clears relay_conn, which the retry entry copies. Only a first
    // attempt, with count 0, earns a retry.
    if (s->retry_count == 0) schedule_retry(core, s);
    quor_ice_slot_reset(core, s);
  }
  // Runs after the slots were cleaned up, so a retry can use one that was freed in this same pass.
  run_retries(core);
}

const char* quor_ice_state_name(uint32_t state) {
  // Indexed by the value of quor_ice_slot_state, so a new state needs its name at the same
  // position and a higher bound below.
  static const char* names[] = {"IDLE", "GATHERING", "POLLING_ANSWER", "CONNECTING", "CONNECTED", "READY", "FAILED", "CLOSED"};
  return state < 8 ? names[state] : "UNKNOWN";
}

const char* quor_ice_upgrade_state_name(uint32_t state) {
  // Indexed by quor_ice_upgrade_state; value 1, SENT_PREAMBLE in the enum, appears as
  // "sent_upgrade".
  static const char* names[] = {"none", "sent_upgrade", "sent_last", "complete"};
  return state < 4 ? names[state] : "unknown";
}
