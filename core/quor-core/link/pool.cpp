/*
 * Keeps a fixed array of QUOR_POOL_SIZE connection slots and drives a link from allocation through
 * handshake and draining to its close. Bytes enter a slot's receive ring through
 * quor_connection_feed, and quor_core_process_data cuts them into a hello or frames for the hooks
 * in core->link_hooks. Output that could not be written at once waits in out_buf and out_queue,
 * which quor_connection_flush empties in order. A close runs synchronously and wipes the slot for
 * reuse, so code that calls a hook or sends has to compare state and id before it uses the slot
 * again. A timer tick ends silent or stalled links.
 */
#include "quor-core/link/link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <mbedtls/dhm.h>

#include "quor-core/base/core.h"
#include "quor-core/base/platform.h"
#include "quor-core/base/timers.h"
#include "quor-core/identity/signing.h"
#include "quor-core/state/config.h"

namespace {

bool in_use(const quor_connection* c) { return c->state != QUOR_CONN_FREE; }

// Direct TCP over uTP over a relay.
int path_rank(const quor_connection* c) { return c->via_relay ? 2 : c->via_utp ? 1 : 0; }

// Of two equal links between the same two hosts, both sides keep the one
// dialled by the host with the smaller id, so that two cores dialling each
// other at once do not each close the link the other kept.
bool keep_new_over(quor_core* core, const quor_connection* fresh, const quor_connection* other) {
  // A lower rank wins whatever the age or direction: a new uTP link (1) replaces a relayed one
  // (2), while a new relayed link loses to direct TCP (0). With equal rank and equal direction the
  // older link stays.
  int a = path_rank(fresh), b = path_rank(other);
  if (a != b) return a < b;
  if (fresh->outgoing == other->outgoing) return false;
  uint8_t hid[32];
  quor_core_get_host_id(core, hid);
  // Say this host's id starts with 0x10, the peer's with 0x80, and this host dialled the fresh
  // link. Here the comparison is negative and outgoing is 1, so the link is kept. On the peer the
  // comparison is positive and outgoing is 0, so !outgoing keeps the same link.
  bool we_are_smaller = memcmp(hid, fresh->rhid, 32) < 0;
  return we_are_smaller ? fresh->outgoing : !fresh->outgoing;
}

// Both close frames are through: nothing of the peer's is in flight on c.
void end_drain_if_done(quor_core* core, quor_connection* c) {
  // Two things must have happened: drain has set the state, and the peer's close frame has been
  // heard. They can come in either order, so both drain and quor_connection_close_heard end with
  // this check.
  if (c->state != QUOR_CONN_DRAINING || !c->close_heard) return;
  if (c->out_buf) {
    // Unwritten output may include this side's own close frame, so the close is left to
    // quor_connection_flush, which carries it out once the queue is empty.
    c->close_when_flushed = 1;
    return;
  }
  quor_host_connection_close(core, c);
}

// A duplicate is drained, not cut: the peer may have sealed frames on it
// before it knew of the other link, and it reads this side's up to the close
// frame. What c has queued goes out ahead of that frame; nothing new does.
void drain(quor_core* core, quor_connection* c) {
  int rc = quor_link_send_close(core, c);
  // If the close frame cannot be sent, the peer has nothing to wait for and the link is cut at
  // once. A partial send is good enough, since quor_connection_flush writes what is left in
  // out_buf.
  if (rc != QUOR_SEND_OK && rc != QUOR_SEND_PARTIAL) return quor_host_connection_close(core, c);
  c->state = QUOR_CONN_DRAINING;
  // connection_closed reads this mark and skips peer_offline, because the peer is still reached
  // over the link that was kept.
  c->replaced = 1;
  c->drain_started = quor_core_now(core);
  if (core->hooks.links_changed) core->hooks.links_changed(core);
  // The peer's close frame may have come while c still counted as connected. Then close_heard is
  // already 1 and the drain can end here.
  end_drain_if_done(core, c);
}

// Runs from a queued QUOR_EVENT_ESTABLISHED and settles duplicates, meaning links with the same
// luid, ruid and rhid, before the new link is announced. If c loses to an older link it is
// drained, and the established hook is not called for it.
void connection_established(quor_core* core, quor_connection* c) {
  // The slot may have been closed and reused since the event was queued.
  if (c->state != QUOR_CONN_CONNECTING || c->protocol_state != QUOR_PS_RUNNING) return;
  c->state = QUOR_CONN_CONNECTED;
  quor_connection* pool = core->connections;
  for (int i = 0; i < QUOR_POOL_SIZE; i++) {
    quor_connection* o = &pool[i];
    if (o == c || o->state != QUOR_CONN_CONNECTED || o->contact_request) continue;
    if (!quor_id_equal(o->luid, c->luid) || !quor_id_equal(o->ruid, c->ruid) || !quor_id_equal(o->rhid, c->rhid)) continue;
    if (!keep_new_over(core, c, o)) return drain(core, c);
    // The search goes on after an older link is drained, as there may be a further duplicate to
    // compare with.
    drain(core, o);
  }
  if (core->hooks.links_changed) core->hooks.links_changed(core);
  if (core->link_hooks.established) core->link_hooks.established(core, c);
}

// Ends a peer.send that waited for this link's pending output.
void answer_ack_request(quor_core* core, quor_connection* c, bool delivered) {
  quor_rpc_request* req = c->ack_request;
  // Taken off the link before the reply, so that a close started by the reply finds no request
  // here and cannot answer it a second time.
  c->ack_request = nullptr;
  if (!req || !core->app_rpc || !quor_rpc_server_request_open(core->app_rpc, req)) return;
  if (delivered) {
    quor_rpc_server_send_ack(req, nullptr, 0);
  } else {
    quor_rpc_server_error(req, 311, "No connection.");
  }
}

// Tears the slot down in a fixed order: hooks run first, while the ids and pointers in c can still
// be read, then owned memory is freed, and the wipe to QUOR_CONN_FREE comes last. Moving the wipe
// up would lose the pointers that still have to be freed.
void connection_closed(quor_core* core, quor_connection* c) {
  if (core->hooks.link_closed) core->hooks.link_closed(core, c);
  // Looks for another connected link to the same peer on whatever host. rhid is left out of the
  // comparison, so a peer that is still connected from a second host is not reported offline.
  bool other = false;
  for (int i = 0; i < QUOR_POOL_SIZE; i++) {
    quor_connection* o = &core->connections[i];
    if (o != c && o->state == QUOR_CONN_CONNECTED && !o->contact_request && quor_id_equal(o->luid, c->luid) &&
        quor_id_equal(o->ruid, c->ruid))
      other = true;
  }
  if (!other && !c->contact_request && !c->replaced && core->hooks.peer_offline) core->hooks.peer_offline(core, c);
  if (core->link_hooks.contact_closed) core->link_hooks.contact_closed(core, c);
  if (c->contact_request && c->contact_meta) quor_platform_free(c->contact_meta);
  if (core->link_hooks.rpc_closed) core->link_hooks.rpc_closed(core, c);
  quor_connection_dh_free(c);
  for (quor_remote_service* s = c->remote_services; s;) {
    quor_remote_service* next = s->next;
    quor_platform_free(s);
    s = next;
  }
  answer_ack_request(core, c, false);
  if (c->out_buf) quor_platform_free(c->out_buf);
  for (quor_queued_frame* q = c->out_queue; q;) {
    quor_queued_frame* next = q->next;
    // answer_ack_request works on c->ack_request, so the request of a queued frame is moved there
    // first. Frames that never went out are thus answered with error 311.
    c->ack_request = q->ack_request;
    answer_ack_request(core, c, false);
    quor_platform_free(q->data);
    quor_platform_free(q);
    q = next;
  }
  quor_frame_cipher_free(&c->rx);
  quor_frame_cipher_free(&c->tx);
  // The receive buffer outlives the link: quor_connection_alloc uses it again for the slot's next
  // link. Its pointer has to be carried across the memset or the buffer would leak.
  uint8_t* storage = c->rx_storage;
  uint8_t owned = c->rx_storage_owned;
  // This also sets id to 0, which is how a caller that saved the old id notices the slot is no
  // longer its link.
  memset(c, 0, sizeof *c);
  c->rx_storage = storage;
  c->rx_storage_owned = owned;
  if (storage) quor_ring_buffer_init(&c->rx_ring, storage, QUOR_RX_RING_SIZE);
  c->transport_state = QUOR_TS_WAIT_FRAME_LEN;
  c->state = QUOR_CONN_FREE;
  if (core->hooks.links_changed) core->hooks.links_changed(core);
}

// Links a stranger opens (a session through a relay, a contact request) get a
// fixed time for their handshake: a peer trickling bytes would otherwise keep
// a pool slot for ever. So do contact requests this core sends, whose sender
// waits to hear whether the request went out.
bool handshake_overdue(const quor_connection* c, uint32_t T) {
  if (c->protocol_state == QUOR_PS_RUNNING) return false;
  bool sent_request = c->contact_request && c->contact_num_keys > 0;
  // An ordinary outgoing dial has no handshake deadline here; the QUOR_LINK_TIMEOUT check in
  // quor_connection_ping_tick covers it instead.
  if (c->outgoing && !sent_request) return false;
  if (!c->via_relay && !c->contact_request && !c->accepted) return false;
  // Counted from created_at, which input does not move. Counting from last_input would let slow
  // bytes extend the deadline.
  return c->created_at + QUOR_HANDSHAKE_DEADLINE < T;
}

// An accepted connection that has sent nothing yet is given only a few seconds.
bool silent_too_long(const quor_connection* c, uint32_t T) {
  return c->accepted && c->bytes_in == 0 && c->created_at + QUOR_FIRST_BYTES_DEADLINE < T;
}

// Such links count toward the per-source limit in quor_connection_admit_stranger until their
// handshake reaches QUOR_PS_RUNNING.
bool unproven_stranger(const quor_connection* c) {
  return c->state != QUOR_CONN_FREE && c->accepted && c->protocol_state != QUOR_PS_RUNNING;
}

const uint8_t kPing[] = {0xBF, 0x64, 'p', 'i', 'n', 'g', 0xF5, 0xFF};

}  // namespace

// ---- Pool -----------------------------------------------------------------

void quor_connection_pool_init(quor_core* core) {
  if (!core->connections) {
    core->connections = static_cast<quor_connection*>(quor_platform_malloc(sizeof(quor_connection) * QUOR_POOL_SIZE));
    // Without a pool the ping timer is not started either. The searches below test
    // core->connections themselves and then find nothing.
    if (!core->connections) return quor_platform_log_line("Failed to allocate the connection pool");
    memset(core->connections, 0, sizeof(quor_connection) * QUOR_POOL_SIZE);
  }
  // Ids start at 1, so the 0 in a wiped slot differs from the id a caller saved for a link.
  core->next_connection_id = 1;
  quor_timer_add(core, quor_connection_ping_tick, nullptr, 1);
}

quor_connection* quor_connection_pool(quor_core* core) { return core->connections; }

// Tells whether p is the address of a slot, and returns it without const if so. It does not tell
// whether the slot is in use or still holds the link the caller had in mind; that takes a look at
// state and id.
quor_connection* quor_connection_is_valid(quor_core* core, const void* p) {
  if (!core->connections || !p) return nullptr;
  auto* c = static_cast<const quor_connection*>(p);
  if (c < core->connections || c >= core->connections + QUOR_POOL_SIZE) return nullptr;
  // An address inside the array must also be the start of a slot. If a slot took 400 bytes, offset
  // 800 would be slot 2, while offset 810 leaves a remainder of 10 and is refused.
  if ((reinterpret_cast<const uint8_t*>(c) - reinterpret_cast<const uint8_t*>(core->connections)) %
          sizeof(quor_connection) != 0)
    return nullptr;
  return const_cast<quor_connection*>(c);
}

// Claims the first free slot and returns it in QUOR_CONN_CONNECTING, or null when there is no
// pool, no free slot or no memory for the ring. The link has no transport yet: the caller sets the
// send function, and the transport's events then move the state on.
quor_connection* quor_connection_alloc(quor_core* core, const uint8_t luid[32], const uint8_t ruid[32]) {
  if (!core->connections) return nullptr;
  quor_connection* c = nullptr;
  for (int i = 0; i < QUOR_POOL_SIZE && !c; i++)
    if (core->connections[i].state == QUOR_CONN_FREE) c = &core->connections[i];
  if (!c) return quor_platform_log_line("No vacant quor context found"), nullptr;
  // The ring's memory is allocated on the slot's first use and then stays with the slot, so later
  // links in it skip this step.
  if (!c->rx_storage) {
    c->rx_storage = static_cast<uint8_t*>(quor_platform_malloc(QUOR_RX_RING_SIZE));
    if (!c->rx_storage) {
      quor_platform_log("INIT: Failed to allocate %d bytes for ring buffer", static_cast<int>(QUOR_RX_RING_SIZE));
      return nullptr;
    }
    c->rx_storage_owned = 1;
  }
  uint8_t* storage = c->rx_storage;
  memset(c, 0, sizeof *c);
  c->rx_storage = storage;
  c->rx_storage_owned = 1;
  c->state = QUOR_CONN_CONNECTING;
  c->core = core;
  c->created_at = c->last_input = quor_core_now(core);
  c->id = core->next_connection_id++;
  memcpy(c->luid, luid, 32);
  memcpy(c->ruid, ruid, 32);
  // own_signer_id stays zeroed when no local signer is found for luid.
  if (quor_signer* s = quor_identity_local_signer(core, luid)) quor_signer_id(s->pubkey, c->own_signer_id);
  quor_ring_buffer_init(&c->rx_ring, c->rx_storage, QUOR_RX_RING_SIZE);
  // quor_core_process_data has no case for this state, so a transport event has to set another one
  // before input is processed.
  c->transport_state = QUOR_TS_INITIAL;
  c->protocol_state = QUOR_PS_INITIAL;
  c->max_frame = QUOR_MAX_FRAME;
  if (core->link_hooks.opened) core->link_hooks.opened(core, c);
  return c;
}

quor_connection* quor_connection_find(quor_core* core, const uint8_t luid[32], const uint8_t ruid[32],
                                      const uint8_t rhid[32]) {
  for (int i = 0; core->connections && i < QUOR_POOL_SIZE; i++) {
    quor_connection* c = &core->connections[i];
    // Links still connecting are found too, but a draining one is passed over because nothing new
    // may be queued on it.
    if (!in_use(c) || c->state == QUOR_CONN_DRAINING || c->contact_request) continue;
    if (quor_id_equal(c->luid, luid) && quor_id_equal(c->ruid, ruid) && quor_id_equal(c->rhid, rhid)) return c;
  }
  return nullptr;
}

quor_connection* quor_connection_find_latest(quor_core* core, const uint8_t luid[32], const uint8_t ruid[32],
                                             const uint8_t rhid[32]) {
  quor_connection* best = nullptr;
  for (int i = 0; core->connections && i < QUOR_POOL_SIZE; i++) {
    quor_connection* c = &core->connections[i];
    if (c->state != QUOR_CONN_CONNECTED || c->contact_request) continue;
    if (!quor_id_equal(c->luid, luid) || !quor_id_equal(c->ruid, ruid) || !quor_id_equal(c->rhid, rhid)) continue;
    // On equal times the later slot wins, because of the >=. Unlike quor_connection_find, this
    // search accepts connected links and no other state.
    if (!best || c->last_input >= best->last_input) best = c;
  }
  return best;
}

// Also true for a link that is already connected, so a caller can use it to decide against another
// dial. rhid is not compared: a link to one host of the peer is enough.
bool quor_connection_is_connecting(quor_core* core, const uint8_t luid[32], const uint8_t ruid[32]) {
  for (int i = 0; core->connections && i < QUOR_POOL_SIZE; i++) {
    quor_connection* c = &core->connections[i];
    if (!in_use(c) || c->contact_request || !quor_id_equal(c->luid, luid) || !quor_id_equal(c->ruid, ruid)) continue;
    if (c->state == QUOR_CONN_DRAINING) continue;
    if (c->state == QUOR_CONN_CONNECTED) return true;
    if (c->state == QUOR_CONN_CONNECTING) return quor_platform_log_line("Already connecting"), true;
    quor_platform_log_line("Found a connection which is closing down, continuing search..");
  }
  return false;
}

void quor_connection_set_send(quor_core*, quor_connection* c, quor_conn_send_fn send, void* send_ctx) {
  c->send = send;
  c->send_ctx = send_ctx;
}

uint32_t quor_connection_rb_free(quor_core*, quor_connection* c) { return quor_ring_buffer_free(&c->rx_ring); }

void quor_connection_feed(quor_core* core, quor_connection* c, const uint8_t* bytes, long len) {
  uint32_t room = quor_ring_buffer_free(&c->rx_ring);
  // Bytes that do not fit end the link. Dropping them would leave a hole in the stream, and the
  // next frame length would be read from the wrong place. Callers can avoid this by asking
  // quor_connection_rb_free first.
  if (len < 0 || static_cast<unsigned long>(len) > room) {
    quor_platform_log(
        "No space in ring buffer, for message of len = %d. The ringbuffer currently has %u free bytes. Not going any "
        "further",
        static_cast<int>(len), room);
    return quor_host_connection_close(core, c);
  }
  quor_ring_buffer_write(&c->rx_ring, bytes, static_cast<uint32_t>(len));
  c->bytes_in += static_cast<uint32_t>(len);
  c->last_input = quor_core_now(core);
}

// Runs the receive state machine until the ring holds too little for the next step. A step that
// finds too few bytes returns without reading them, so it can simply be repeated when more have
// come.
void quor_core_process_data(quor_core* core, quor_connection* c) {
  const uint32_t id = c->id;
  // A hook or a send may close the link and even let the slot be taken by a new one, so a state
  // other than FREE is not proof enough. The id tells the two links apart.
  auto gone = [&] { return c->state == QUOR_CONN_FREE || c->id != id; };
  for (;;) {
    if (gone()) return;
    uint32_t used = quor_ring_buffer_used(&c->rx_ring);
    switch (c->transport_state) {
      case QUOR_TS_RELAY_SEND_SESSION_ID: {
        uint8_t announce[QUOR_SESSION_ANNOUNCE_LEN] = {'Q', '.', 0x17};
        memcpy(announce + 3, c->relay_session, sizeof c->relay_session);
        if (quor_link_send_raw(core, c, announce, sizeof announce) != 0)
          return quor_link_close_with(core, c, "Failed to send the relay session id");
        c->transport_state = QUOR_TS_SERVER_WAIT_INITIAL;
        break;
      }
      case QUOR_TS_SERVER_WAIT_INITIAL: {
        if (used < QUOR_HELLO_LEN) return;
        uint8_t hello[QUOR_HELLO_LEN];
        quor_ring_buffer_read(&c->rx_ring, hello, sizeof hello);
        // The transport state is not advanced here, and the return leaves bytes behind the hello
        // in the ring until this method is called again.
        if (core->link_hooks.hello) core->link_hooks.hello(core, c, hello);
        return;
      }
      case QUOR_TS_WAIT_FRAME_LEN: {
        bool running = c->protocol_state == QUOR_PS_RUNNING;
        // The header grows from 2 to 5 bytes once the link runs. During the handshake 01 2C means
        // a length of 300; on a running link 05 00 00 01 2C means flags 5 and the same length of
        // 300.
        uint32_t need = running ? 5 : 2;
        if (used < need) return;
        uint8_t h[5];
        quor_ring_buffer_read(&c->rx_ring, h, need);
        uint32_t len;
        if (running) {
          c->frame_flags = h[0] & 0x0F;
          len = static_cast<uint32_t>(h[1]) << 24 | static_cast<uint32_t>(h[2]) << 16 | static_cast<uint32_t>(h[3]) << 8 | h[4];
        } else {
          len = static_cast<uint32_t>(h[0]) << 8 | h[1];
        }
        // Checked before the length is stored, so a peer cannot make the next state allocate or
        // wait for more than max_frame bytes.
        if (len > c->max_frame) {
          quor_platform_log("Frame of %u bytes is longer than the maximum of %u, closing connection", len, c->max_frame);
          return quor_host_connection_close(core, c);
        }
        c->frame_len = len;
        c->transport_state = QUOR_TS_WAIT_PAYLOAD;
        break;
      }
      case QUOR_TS_WAIT_PAYLOAD: {
        if (used < c->frame_len) return;
        // An empty frame still gets one byte, so that a null result means a failed allocation. On
        // failure the frame stays in the ring and the state is unchanged, so a later call tries
        // again.
        auto* frame = static_cast<uint8_t*>(quor_platform_malloc(c->frame_len ? c->frame_len : 1));
        if (!frame) return quor_platform_log_line("Could not allocate memory for payload");
        uint32_t n = quor_ring_buffer_read(&c->rx_ring, frame, c->frame_len);
        // The ring is at the next frame's length before the frame is handled:
        // a handler may feed the link and run this loop again (a relay's
        // last frame hands over to the next path), which must start there.
        c->transport_state = QUOR_TS_WAIT_FRAME_LEN;
        if (core->link_hooks.frame) core->link_hooks.frame(core, c, frame, n);
        // The buffer belongs to this loop, not to the link, so it is freed before the check for a
        // closed link. A hook that needs the bytes later has to copy them.
        quor_platform_free(frame);
        if (gone()) return;
        c->last_input = quor_core_now(core);
        break;
      }
      default:
        quor_platform_log("Impossible transport state reached %i", static_cast<int>(c->transport_state));
        return;
    }
  }
}

// Turns what a transport reports into the link's starting states. The dialling side goes straight
// to frame lengths and QUOR_PS_DH, while the serving side first waits for a hello. The closed
// events go to connection_closed, after which c is a free slot.
void quor_connection_event(quor_core* core, quor_connection* c, uint32_t event) {
  switch (event) {
    case QUOR_CE_CONNECTED:
      c->outgoing = 1;
      c->transport_state = QUOR_TS_WAIT_FRAME_LEN;
      c->protocol_state = QUOR_PS_DH;
      if (core->link_hooks.transport_connected) core->link_hooks.transport_connected(core, c);
      break;
    case QUOR_CE_ACCEPTED:
      c->outgoing = 0;
      c->transport_state = QUOR_TS_SERVER_WAIT_INITIAL;
      break;
    case QUOR_CE_RELAY_CONNECTED:
      // Our own connection to the relay for a peer that waits there: we serve it.
      c->outgoing = 0;
      c->transport_state = QUOR_TS_RELAY_SEND_SESSION_ID;
      quor_core_process_data(core, c);
      break;
    case QUOR_CE_CLOSED:
    case QUOR_CE_CLOSED_3: connection_closed(core, c); break;
    default: break;
  }
}

void quor_connection_disconnect_all(quor_core* core) {
  for (int i = 0; core->connections && i < QUOR_POOL_SIZE; i++) {
    quor_connection* c = &core->connections[i];
    if (c->state == QUOR_CONN_CONNECTING || c->state == QUOR_CONN_CONNECTED || c->state == QUOR_CONN_DRAINING) {
      quor_host_connection_close(core, c);
    } else if (c->state == QUOR_CONN_CLOSING) {
      quor_platform_log_line("Not closing connection which is already closing");
    }
  }
}

bool quor_connection_admit_stranger(quor_core* core, const uint8_t ip[4]) {
  int free_slots = 0, from_source = 0;
  for (int i = 0; core->connections && i < QUOR_POOL_SIZE; i++) {
    const quor_connection* c = &core->connections[i];
    if (c->state == QUOR_CONN_FREE) free_slots++;
    if (unproven_stranger(c) && memcmp(c->remote_ip, ip, 4) == 0) from_source++;
  }
  // Strangers may not use up the last QUOR_POOL_RESERVED slots: with exactly that many free the
  // answer is already no. The second test keeps one address from filling the rest with unfinished
  // handshakes. With no pool there are no free slots, so the answer is also no.
  return free_slots > QUOR_POOL_RESERVED && from_source < QUOR_STRANGERS_PER_SOURCE;
}

void quor_connection_close_local(quor_core* core, const uint8_t luid[32]) {
  for (int i = 0; core->connections && i < QUOR_POOL_SIZE; i++) {
    quor_connection* c = &core->connections[i];
    bool open = c->state == QUOR_CONN_CONNECTING || c->state == QUOR_CONN_CONNECTED || c->state == QUOR_CONN_DRAINING;
    if (open && quor_id_equal(c->luid, luid)) quor_host_connection_close(core, c);
  }
}

void quor_connection_close_heard(quor_core* core, quor_connection* c) {
  // Only a running link's own sealed frame says so, and only of that link.
  if (c->contact_request || c->protocol_state != QUOR_PS_RUNNING) return;
  // Remembered even while the link still counts as connected, in case drain is called on it later.
  c->close_heard = 1;
  end_drain_if_done(core, c);
}

void quor_connection_ping_tick(quor_core* core, void*) {
  const uint32_t T = quor_core_now(core);
  for (int i = 0; core->connections && i < QUOR_POOL_SIZE; i++) {
    quor_connection* c = &core->connections[i];
    const uint32_t L = c->last_input, P = c->last_ping;
    if (c->state == QUOR_CONN_CONNECTED) {
      // Input within the last QUOR_PING_IDLE is proof enough that the link lives.
      if (L + QUOR_PING_IDLE >= T) continue;
      // A ping newer than the last input is still unanswered, so no second one is sent. With input
      // at 100 and a ping at 140, the ticks after 140 wait for the time-out; input at 141 makes
      // the link count as alive again.
      if (L < P) {
        if (L + QUOR_LINK_TIMEOUT < T) {
          quor_platform_log_line("Connection lost: ping timeout");
          quor_host_connection_close(core, c);
        }
        continue;
      }
      int rc = quor_core_send_message(core, c, kPing, sizeof kPing);
      if (rc == QUOR_SEND_OK || rc == QUOR_SEND_PARTIAL) {
        // Set on success alone. After a failed send last_ping stays behind last_input, so the next
        // tick tries again.
        c->last_ping = T;
        // Reached when earlier pings could not be sent: the silence has then already outlasted the
        // time-out, and one late ping does not extend it.
        if (L + QUOR_LINK_TIMEOUT < T) {
          quor_platform_log_line("Connection lost: ping timeout");
          quor_host_connection_close(core, c);
        }
      } else if (!c->send) {
        quor_platform_log("Ping failed: transport dead (send=NULL), closing connection %d", i);
        quor_host_connection_close(core, c);
      } else {
        quor_platform_log("Ping send failed (ret=%d), will retry", rc);
      }
    } else if (c->state == QUOR_CONN_DRAINING) {
      // The peer may never send its close frame, so a drained link does not hold its slot longer
      // than QUOR_LINK_DRAIN.
      if (c->drain_started + QUOR_LINK_DRAIN < T) {
        quor_platform_log("No close frame on drained connection %d in %u s, closing it", i, QUOR_LINK_DRAIN);
        quor_host_connection_close(core, c);
      }
    } else if (c->state == QUOR_CONN_CLOSING) {
      quor_platform_log_line("Connection ping: Found context in closing state! Forcibly closing it.");
      quor_host_connection_close(core, c);
    } else if (c->state == QUOR_CONN_CONNECTING && silent_too_long(c, T)) {
      quor_platform_log("Nothing received in %u s, closing connection %d", QUOR_FIRST_BYTES_DEADLINE, i);
      quor_host_connection_close(core, c);
    } else if (c->state == QUOR_CONN_CONNECTING && handshake_overdue(c, T)) {
      quor_platform_log("Handshake not done in %u s, closing connection %d", QUOR_HANDSHAKE_DEADLINE, i);
      quor_host_connection_close(core, c);
    } else if (c->state == QUOR_CONN_CONNECTING && L + QUOR_LINK_TIMEOUT < T) {
      // The remaining case for a connecting link is plain silence, counted from last_input. This
      // is what ends an outgoing dial that gets no answer.
      quor_platform_log("Ping timeout. Closing connection. (luid: %02x %02x, ruid: %02x %02x)", c->luid[0], c->luid[1],
                           c->ruid[0], c->ruid[1]);
      quor_host_connection_close(core, c);
    }
  }
}

// ---- Host side ------------------------------------------------------------

void quor_host_connection_close(quor_core* core, quor_connection* c) {
  // Makes a second close of the same slot harmless. Otherwise the link is torn down before this
  // returns, so callers must not go on using c as their link.
  if (c->state == QUOR_CONN_FREE) return;
  c->state = QUOR_CONN_CLOSING;
  // Called while send_ctx is still set, because quor_tcp_close_socket finds the descriptor through
  // it.
  if (c->close_transport) c->close_transport(c);
  c->send_ctx = nullptr;
  quor_connection_event(core, c, QUOR_CE_CLOSED);
}

void quor_link_close_with(quor_core* core, quor_connection* c, const char* text) {
  quor_platform_log_line(text);
  quor_host_connection_close(core, c);
}

void quor_connection_dh_free(quor_connection* c) {
  auto* dh = static_cast<mbedtls_dhm_context*>(c->dh);
  if (dh) {
    // mbedtls_dhm_free releases what the context holds but not the context itself, hence the
    // second free.
    mbedtls_dhm_free(dh);
    quor_platform_free(dh);
  }
  c->dh = nullptr;
}

// Writes the current frame and then the queued ones until the transport takes no more or nothing
// is left. Frames are not mixed: the next one moves into out_buf after the last byte of the one
// before.
void quor_connection_flush(quor_core* core, quor_connection* c) {
  uint32_t id = c->id;
  for (;;) {
    // quor_host_fd_send refuses data while this flag is set, so it has to be cleared before the
    // send below.
    c->out_pending = 0;
    if (!c->out_buf) return;
    uint32_t rest = c->out_len - c->out_sent;
    int n = c->send ? c->send(c, c->out_buf + c->out_sent, rest) : -1;
    // A failed or absent send counts as zero bytes written: the frame is kept and marked pending,
    // and the link is not closed here.
    if (n < 0) n = 0;
    c->bytes_out += static_cast<uint32_t>(n);
    // With out_len 1000 and out_sent 600, rest is 400. If the send takes 150, out_sent becomes 750
    // and the next call goes on with the last 250 bytes.
    if (static_cast<uint32_t>(n) < rest) {
      c->out_sent += static_cast<uint32_t>(n);
      c->out_pending = 1;
      return;
    }
    quor_platform_free(c->out_buf);
    c->out_buf = nullptr;
    c->out_len = c->out_sent = 0;
    // The whole frame has been handed to the transport, which is what the waiting request is told;
    // it does not mean the peer has read it.
    answer_ack_request(core, c, true);
    if (c->state == QUOR_CONN_FREE || c->id != id) return;
    quor_queued_frame* q = c->out_queue;
    if (!q) break;
    // The next queued frame is the one being written now.
    c->out_queue = q->next;
    if (!c->out_queue) c->out_queue_tail = nullptr;
    c->out_queued--;
    c->out_queued_bytes -= q->len;
    // The data buffer changes owner from the queue entry to the link, so the entry is freed below
    // but its data is not.
    c->out_buf = q->data;
    c->out_len = q->len;
    c->ack_request = q->ack_request;
    quor_platform_free(q);
    // A peer.send held past the queue's mark goes on once its frame is next.
    answer_ack_request(core, c, true);
    if (c->state == QUOR_CONN_FREE || c->id != id) return;
  }
  // Reached when both buffer and queue are empty. This completes the close that end_drain_if_done
  // put off.
  if (c->close_when_flushed) quor_host_connection_close(core, c);
}

// ---- The loop's entry points ----------------------------------------------

void quor_core_connection_event_run(quor_core* core, uint32_t kind, quor_connection* c) {
  // Events are queued with a bare slot pointer, so the slot may have changed since. The handlers
  // that need a certain state test it again.
  if (!quor_connection_is_valid(core, c)) return;
  switch (kind) {
    case QUOR_EVENT_PROCESS_0:
    case QUOR_EVENT_PROCESS_1:
      if (c->state != QUOR_CONN_FREE) quor_core_process_data(core, c);
      break;
    case QUOR_EVENT_ESTABLISHED: connection_established(core, c); break;
    case QUOR_EVENT_CLOSE: quor_host_connection_close(core, c); break;
    default: break;
  }
}
