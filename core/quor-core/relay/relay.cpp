/*
 * Keeps the core reachable through relay servers, with one record per relay address and identity.
 * A record's control connection goes through dial, hello and session id to the connected state,
 * where a ':' byte asks the core to open a separate session connection for a waiting peer.
 * quor_relay_loop_fill and quor_relay_loop_serve tie the socket to the select loop and fill the
 * record's ring, quor_relay_process consumes it, and quor_relay_tick dials, times out and retries.
 * Records live in the list core->relays; a lost connection keeps its record for the next attempt.
 */
#include "quor-core/relay/relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "quor-core/base/core.h"
#include "quor-core/base/platform.h"
#include "quor-core/base/timers.h"
#include "quor-core/link/handshake.h"
#include "quor-core/link/host.h"
#include "quor-core/link/link.h"
#include "quor-core/link/tcp.h"
#include "quor-core/state/config.h"
#include "quor-core/state/identity_db.h"

namespace {

// Seconds since the record's activity time, which state changes and received data renew. The
// comparisons are strict: a dial begun at 100 is closed by the first tick after 130.
constexpr uint32_t kConnectTimeout = 30;
constexpr uint32_t kSilenceTimeout = 45;
constexpr uint32_t kReconnectWait = 10;
constexpr int kLocalIdentitiesMax = 4;

// An identity that is not in the database counts as one without a key.
bool holds_private_key(quor_core* core, const uint8_t uid[32]) {
  quor_identity_entry* e = quor_identity_find(core, uid);
  return e && e->identity.has_privkey;
}

// Renewing activity along with the state makes the time-outs in quor_relay_tick count from the
// change.
void set_state(quor_core* core, quor_relay* r, uint32_t state) {
  r->relay_state = state;
  r->activity = quor_core_now(core);
}

int relay_send(quor_relay* r, const uint8_t* data, size_t len) {
  size_t done = 0;
  while (done < len) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of SIGPIPE.
    ssize_t n = send(r->fd, data + done, len - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The control hello is the only thing sent and fits any socket buffer.
    perror("ERROR writing to relay");
    break;
  }
  return 0;
}

// We dial the relay, but the peer behind it began the session, so it is not marked outgoing. Once
// past the handshake a session no longer counts for the limits below.
bool relayed_in_handshake(const quor_connection* c) {
  return c->state == QUOR_CONN_CONNECTING && c->via_relay && !c->outgoing;
}

// Gives 0 while the connection pool does not exist.
int relayed_sessions_in_handshake(quor_core* core) {
  int n = 0;
  for (int i = 0; core->connections && i < QUOR_POOL_SIZE; i++) n += relayed_in_handshake(&core->connections[i]);
  return n;
}

int free_slots(quor_core* core) {
  int n = 0;
  for (int i = 0; core->connections && i < QUOR_POOL_SIZE; i++) n += core->connections[i].state == QUOR_CONN_FREE;
  return n;
}

// Closes the sessions in their handshake beyond the share of the remote
// identity their hello claims (the earlier slots stay).
void close_over_share(quor_core* core) {
  for (int i = 0; core->connections && i < QUOR_POOL_SIZE; i++) {
    quor_connection* c = &core->connections[i];
    // A zero ruid means no identity has been claimed yet. Such a session counts only towards
    // QUOR_RELAY_SESSIONS_MAX.
    if (!relayed_in_handshake(c) || quor_id_is_zero(c->ruid)) continue;
    // Counts the same claim in earlier slots. With a share of 2 and one ruid in slots 1, 4 and 7,
    // slot 7 finds 2 before it and is closed.
    int before = 0;
    for (int j = 0; j < i; j++) {
      const quor_connection* o = &core->connections[j];
      before += relayed_in_handshake(o) && quor_id_equal(o->ruid, c->ruid);
    }
    if (before >= QUOR_RELAY_SESSIONS_PER_IDENTITY)
      quor_link_close_with(core, c, "Relay: too many relayed sessions claim one identity, closing one");
  }
}

// A peer waits behind the relay: a session connection of our own to the relay.
void open_session(quor_core* core, quor_relay* r) {
  // Before the counts below, so that they are taken after the surplus sessions were closed.
  close_over_share(core);
  if (relayed_sessions_in_handshake(core) >= QUOR_RELAY_SESSIONS_MAX) {
    quor_platform_log_line("Relay: too many relayed sessions in their handshake, refusing one");
    return;
  }
  // Refuses already when exactly QUOR_POOL_RESERVED slots are free, so a session never takes one
  // of the reserved slots.
  if (free_slots(core) <= QUOR_POOL_RESERVED) {
    quor_platform_log_line("Relay: the free slots left are kept for the core's own dials, refusing a session");
    return;
  }
  // Neither identity is known before the handshake, so the slot starts with zero ids.
  static const uint8_t zero[32] = {0};
  quor_connection* c = quor_connection_alloc(core, zero, zero);
  if (!c) {
    quor_platform_log_line("Cannot accept new connections at this time. Please try again later!");
    return;
  }
  c->relay = r;
  c->via_relay = 1;
  // Copied into the connection, which keeps it when the record is removed. It is in place before
  // the dial starts.
  memcpy(c->relay_session, r->session_id, sizeof c->relay_session);
  quor_host_tcp_connect(core, c, r->address, r->port);
}

// The session id arrived: this host is reachable through the relay. It is
// the core's own host, public as at start (quor_core_publish_own_host), so
// that an identity made while the core runs is published like the others.
void publish_relay_transport(quor_core* core, quor_relay* r) {
  uint8_t hid[32];
  quor_core_get_host_id(core, hid);
  const quor_host* known = quor_identity_host_find(core, r->uid, hid);
  // A host that is already known and public keeps its record; only the transport is added below.
  if (!known || !known->is_public) {
    quor_host h;
    memset(&h, 0, sizeof h);
    memcpy(h.host_id, hid, 32);
    quor_identity_copy_field(h.name, sizeof h.name, core->host_name, strlen(core->host_name));
    quor_identity_copy_field(h.role, sizeof h.role, "desktop", 7);
    h.last_seen = quor_core_now(core);
    h.is_public = 1;
    quor_identity_host_put(core, r->uid, &h);
  }
  char t[QUOR_TRANSPORT_FIELD];
  snprintf(t, sizeof t, "relay://%d.%d.%d.%d:%d", r->address[0], r->address[1], r->address[2], r->address[3], r->port);
  if (quor_identity_host_add_transport(core, r->uid, hid, t) == 0 && core->hooks.identity_changed)
    core->hooks.identity_changed(core);
}

// The caller has closed the socket and taken the record out of core->relays before.
void free_record(quor_core* core, quor_relay* r) {
  // Sessions keep no pointer to a record that is gone.
  for (int i = 0; core->connections && i < QUOR_POOL_SIZE; i++)
    if (core->connections[i].relay == r) core->connections[i].relay = nullptr;
  quor_platform_free(r);
}

// The send function goes with the descriptor, so quor_relay_process cannot send a hello without a
// socket.
void close_socket(quor_relay* r) {
  if (r->fd >= 0) close(r->fd);
  r->fd = -1;
  r->relay_send = nullptr;
}

}  // namespace

// ---- Records --------------------------------------------------------------

void quor_relay_add(quor_core* core, const char* address, const uint8_t* uid) {
  uint8_t first[32];
  // Without a uid the first local identity is used; if there is none, nothing is added.
  if (!uid) {
    if (quor_identity_list_local(core, first, 1) < 1) return;
    uid = first;
  }
  auto* r = static_cast<quor_relay*>(quor_platform_malloc(sizeof(quor_relay)));
  if (!r) return quor_platform_log_line("Relay: out of memory");
  memset(r, 0, sizeof *r);
  // The memset left 0 here, which is a valid descriptor.
  r->fd = -1;
  // Text that does not parse leaves the port at 0, and quor_relay_tick does not dial such a
  // record.
  quor_parse_url(address, strlen(address), r->address, &r->port);
  memcpy(r->uid, uid, 32);
  quor_ring_buffer_init(&r->ring, r->ring_storage, QUOR_RELAY_RING_SIZE);
  // Walks the links rather than the records, so at the end it points to the last next field, or to
  // the head of an empty list, where the new record is hung. The same address for another uid is a
  // record of its own.
  quor_relay** at = &core->relays;
  for (; *at; at = &(*at)->next) {
    if (memcmp((*at)->address, r->address, 4) == 0 && (*at)->port == r->port && quor_id_equal((*at)->uid, r->uid)) {
      quor_platform_free(r);
      return;
    }
  }
  *at = r;
}

// Gives each local identity its own record for the address, up to QUOR_RELAY_LOCAL_MAX. With four
// or more local identities it adds nothing.
void quor_relay_add_for_local(quor_core* core, const char* address) {
  uint8_t uids[QUOR_RELAY_LOCAL_MAX][32];
  if (quor_identity_count_local(core) >= kLocalIdentitiesMax) return;
  int n = quor_identity_local_uids(core, uids, QUOR_RELAY_LOCAL_MAX);
  for (int i = 0; i < n; i++) quor_relay_add(core, address, uids[i]);
}

void quor_relay_add_for_identity(quor_core* core, const uint8_t uid[32]) {
  // With no relay to copy from, the default relay is used if one is configured.
  if (!core->relays) {
    if (core->default_relay[0]) quor_relay_add(core, core->default_relay, uid);
    return;
  }
  // Collected first: adding appends to the list being walked.
  char addresses[QUOR_RELAY_LOCAL_MAX * kLocalIdentitiesMax][32];
  int n = 0;
  for (quor_relay* r = core->relays; r && n < static_cast<int>(sizeof addresses / sizeof addresses[0]); r = r->next)
    quor_format_quor_url(addresses[n++], sizeof addresses[0], r->address, r->port);
  for (int i = 0; i < n; i++) quor_relay_add(core, addresses[i], uid);
}

// Writes one text per record, at most max, and returns how many. An address with two identities
// appears twice.
int quor_relay_transports(quor_core* core, char (*out)[QUOR_RELAY_TRANSPORT_TEXT], int max) {
  int n = 0;
  for (const quor_relay* r = core->relays; r && n < max; r = r->next)
    quor_format_quor_url(out[n++], QUOR_RELAY_TRANSPORT_TEXT, r->address, r->port);
  return n;
}

// Removes the address for all identities and returns the number of records removed, 0 for text
// that does not parse.
int quor_relay_remove(quor_core* core, const char* address) {
  uint8_t ip[4] = {0};
  uint16_t port = 0;
  if (quor_parse_url(address, strlen(address), ip, &port) != 0) return 0;
  int removed = 0;
  for (quor_relay** at = &core->relays; *at;) {
    quor_relay* r = *at;
    if (memcmp(r->address, ip, 4) != 0 || r->port != port) {
      at = &r->next;
      continue;
    }
    // Closed while still in the list, then unlinked, then freed. The link pointer stays where it
    // is, as it now leads to the following record.
    quor_relay_client_close(core, r);
    *at = r->next;
    free_record(core, r);
    removed++;
  }
  return removed;
}

// Takes out the identity's records at all relays, in the same order of close, unlink and free.
void quor_relay_remove_uid(quor_core* core, const uint8_t uid[32]) {
  for (quor_relay** at = &core->relays; *at;) {
    quor_relay* r = *at;
    if (!quor_id_equal(r->uid, uid)) {
      at = &r->next;
      continue;
    }
    quor_relay_client_close(core, r);
    *at = r->next;
    free_record(core, r);
  }
}

int quor_relay_count(quor_core* core) {
  int n = 0;
  for (quor_relay* r = core->relays; r; r = r->next) n++;
  return n;
}

const char* quor_relay_state_name(uint32_t state) {
  static const char* names[] = {"initial", "connecting", "open", "read_session_id", "connected", "closing",
                                "wait_reconnect"};
  // The state is the index, so the table must keep the order of the state constants. Being
  // unsigned, it needs only the upper check.
  return state < 7 ? names[state] : "unknown";
}

// Rebuilds the texts from the list before saving. Records past QUOR_CONFIG_RELAYS_MAX are not
// written.
int quor_relay_save_config(quor_core* core) {
  core->relay_count = 0;
  for (quor_relay* r = core->relays; r && core->relay_count < QUOR_CONFIG_RELAYS_MAX; r = r->next)
    snprintf(core->relay_texts[core->relay_count++], QUOR_RELAY_TEXT_MAX + 1, "%d.%d.%d.%d:%d", r->address[0],
             r->address[1], r->address[2], r->address[3], r->port);
  return quor_config_save(core);
}

// ---- Start ----------------------------------------------------------------

void quor_relay_init(quor_core* core) { quor_timer_add(core, quor_relay_tick, nullptr, 1); }

int quor_relay_load(quor_core* core) {
  for (int i = 0; i < core->relay_count && i < QUOR_CONFIG_RELAYS_MAX; i++)
    quor_relay_add_for_local(core, core->relay_texts[i]);
  // The default relay stands in only when the configured texts led to no record at all.
  if (!core->relays && core->default_relay[0]) quor_relay_add_for_local(core, core->default_relay);
  return quor_relay_count(core);
}

// ---- Control state machine ------------------------------------------------

void quor_relay_on_connected(quor_core* core, quor_relay* r) { set_state(core, r, QUOR_RELAY_OPEN); }

// For a dial that failed. No session id existed yet, so the relay_closed hook is not run; the
// caller has closed the socket.
void quor_relay_on_failed(quor_core* core, quor_relay* r) {
  quor_platform_log_line("Relay control connection fails");
  set_state(core, r, QUOR_RELAY_WAIT_RECONNECT);
}

// Handles the state only; quor_relay_client_close closes the socket first. Emptying the ring keeps
// old bytes from being read as the next connection's session id.
void quor_relay_close(quor_core* core, quor_relay* r) {
  set_state(core, r, QUOR_RELAY_WAIT_RECONNECT);
  quor_ring_buffer_init(&r->ring, r->ring_storage, QUOR_RELAY_RING_SIZE);
  if (core->hooks.relay_closed) core->hooks.relay_closed(core);
}

// The caller reads no more than the ring has free, so all the bytes fit.
void quor_relay_on_data(quor_core* core, quor_relay* r, const uint8_t* bytes, size_t len) {
  quor_ring_buffer_write(&r->ring, bytes, static_cast<uint32_t>(len));
  r->activity = quor_core_now(core);
}

// A break goes round again with the new state, a return waits for more input. A session id
// followed by ':' in one read thus leads through READ_SESSION_ID and CONNECTED to an opened
// session in a single call.
void quor_relay_process(quor_core* core, quor_relay* r) {
  for (;;) {
    switch (r->relay_state) {
      case QUOR_RELAY_INITIAL: return quor_platform_log_line("Illegal quor relay state");
      case QUOR_RELAY_CONNECTING: return;
      case QUOR_RELAY_OPEN: {
        uint8_t hello[QUOR_RELAY_HELLO_LEN];
        hello[0] = 'Q';
        hello[1] = '.';
        hello[2] = QUOR_RELAY_HELLO_TYPE;
        memcpy(hello + 3, r->uid, 32);
        // The host id follows the 3 leading bytes and the 32 of the uid, which makes 3 + 32 + 32 =
        // 67 bytes.
        quor_core_get_host_id(core, hello + 35);
        if (!r->relay_send) return;
        r->relay_send(r, hello, sizeof hello);
        set_state(core, r, QUOR_RELAY_READ_SESSION_ID);
        break;
      }
      case QUOR_RELAY_READ_SESSION_ID:
        // A partial session id stays in the ring until the rest has come.
        if (quor_ring_buffer_used(&r->ring) < QUOR_RELAY_SESSION_ID_LEN) return;
        quor_ring_buffer_read(&r->ring, r->session_id, QUOR_RELAY_SESSION_ID_LEN);
        set_state(core, r, QUOR_RELAY_CONNECTED);
        // Before the relay_ready hook, so the connect pass that it starts runs with the relay
        // transport already recorded.
        publish_relay_transport(core, r);
        if (core->hooks.relay_ready) core->hooks.relay_ready(core);
        break;
      case QUOR_RELAY_CONNECTED: {
        uint8_t b;
        if (quor_ring_buffer_read(&r->ring, &b, 1) != 1) return;
        if (b == '.') break;  // keep-alive
        if (b == ':') {
          // A refused session does not disturb the control connection; the next byte is read as
          // usual.
          open_session(core, r);
          break;
        }
        // Bytes after a byte we do not understand cannot be trusted either;
        // leaving them would fill the ring and stall the connection.
        quor_platform_log_line("Relay error: Unexepected data");
        return quor_relay_client_close(core, r);
      }
      case QUOR_RELAY_CLOSING: return quor_platform_log_line("Waiting for relay client control connection to close properly");
      default: return;
    }
  }
}

// Runs as a timer with period 1 and takes a record through one state per tick. Closing does not
// free a record, so the walk can go on from it.
void quor_relay_tick(quor_core* core, void*) {
  const uint32_t T = quor_core_now(core);
  close_over_share(core);
  for (quor_relay* r = core->relays; r; r = r->next) {
    switch (r->relay_state) {
      case QUOR_RELAY_INITIAL:
        // Checked again on each tick, so a record waits here until its identity has a private key.
        if (!quor_id_is_zero(r->uid) && holds_private_key(core, r->uid) && r->port != 0)
          quor_relay_client_connect(core, r, r->uid);
        break;
      case QUOR_RELAY_CONNECTING:
      case QUOR_RELAY_OPEN:
      case QUOR_RELAY_READ_SESSION_ID:
        // A relay that takes the connection but never gives a session id
        // would otherwise hold the record for ever.
        if (r->activity + kConnectTimeout < T) quor_relay_client_close(core, r);
        break;
      case QUOR_RELAY_CONNECTED:
        // Keep-alive bytes renew activity like other data. With the last byte at 100 the
        // connection is closed by the first tick after 145.
        if (r->activity + kSilenceTimeout < T) {
          quor_platform_log_line("Relay control connection time-out");
          quor_relay_client_close(core, r);
        } else {
          quor_relay_process(core, r);
        }
        break;
      case QUOR_RELAY_WAIT_RECONNECT:
        // After a loss at 100 the first tick past 110 sets INITIAL, and the tick after that dials.
        if (r->activity + kReconnectWait < T) set_state(core, r, QUOR_RELAY_INITIAL);
        break;
      default: break;
    }
  }
}

// ---- Host side ------------------------------------------------------------

void quor_relay_client_connect(quor_core* core, quor_relay* r, const uint8_t uid[32]) {
  // The time-out starts with the dial. Each failure below ends in WAIT_RECONNECT, so a broken dial
  // is tried again after the wait, not on the next tick.
  set_state(core, r, QUOR_RELAY_CONNECTING);
  quor_ring_buffer_init(&r->ring, r->ring_storage, QUOR_RELAY_RING_SIZE);
  memcpy(r->uid, uid, 32);
  r->fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (r->fd < 0) {
    perror("relay socket()");
    return set_state(core, r, QUOR_RELAY_WAIT_RECONNECT);
  }
  if (quor_host_set_nonblocking(r->fd) != QUOR_OK) {
    close_socket(r);
    return set_state(core, r, QUOR_RELAY_WAIT_RECONNECT);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  memcpy(&a.sin_addr.s_addr, r->address, 4);
  a.sin_port = htons(r->port);
  // A non-blocking connect normally reports EINPROGRESS; the result is read in
  // quor_relay_loop_serve.
  if (connect(r->fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    perror("relay server connect()");
    close_socket(r);
    return set_state(core, r, QUOR_RELAY_WAIT_RECONNECT);
  }
  // An immediate success completes in the loop like one in progress.
  r->relay_send = relay_send;
}

// Also works on a record without a socket: the descriptor is skipped, but the state change and the
// relay_closed hook still run.
void quor_relay_client_close(quor_core* core, quor_relay* r) {
  close_socket(r);
  quor_relay_close(core, r);
}

void quor_relay_loop_fill(quor_core* core, fd_set* rd, fd_set* wr, int* maxfd) {
  for (quor_relay* r = core->relays; r; r = r->next) {
    // FD_SET beyond FD_SETSIZE would write outside the set. A dial left out here is closed by its
    // time-out.
    if (r->fd < 0 || r->fd >= FD_SETSIZE) continue;
    // A dial under way becomes writable when it ends, with success or failure.
    FD_SET(r->fd, r->relay_state == QUOR_RELAY_CONNECTING ? wr : rd);
    if (r->fd > *maxfd) *maxfd = r->fd;
  }
}

void quor_relay_loop_serve(quor_core* core, fd_set* rd, fd_set* wr) {
  for (quor_relay* r = core->relays; r; r = r->next) {
    if (r->fd < 0 || r->fd >= FD_SETSIZE) continue;
    if (r->relay_state == QUOR_RELAY_CONNECTING) {
      if (!FD_ISSET(r->fd, wr)) continue;
      int err = 0;
      socklen_t elen = sizeof err;
      // Writable does not mean connected; SO_ERROR holds how the dial ended.
      if (getsockopt(r->fd, SOL_SOCKET, SO_ERROR, &err, &elen) < 0) err = errno;
      if (err != 0) {
        quor_platform_log("relay control connect() failed: %s", strerror(err));
        close_socket(r);
        quor_relay_on_failed(core, r);
        continue;
      }
      quor_relay_on_connected(core, r);
      // Sends the hello in this same pass.
      quor_relay_process(core, r);
      continue;
    }
    if (!FD_ISSET(r->fd, rd)) continue;
    // Whole chunks of what the ring takes, until the socket has no more now.
    for (int rounds = 0; rounds < 64 && r->fd >= 0; rounds++) {
      uint8_t buf[QUOR_RELAY_RING_SIZE];
      uint32_t room = quor_ring_buffer_free(&r->ring);
      // No more is read than the ring can hold, since read bytes with no room would be lost. The
      // round limit of 64 keeps one busy relay from holding up the loop.
      if (room == 0) break;
      ssize_t n = recv(r->fd, buf, room, MSG_DONTWAIT);
      if (n > 0) {
        quor_relay_on_data(core, r, buf, static_cast<size_t>(n));
        quor_relay_process(core, r);
        // Less than asked for means the socket is empty for now. After a full read the loop
        // condition first checks that processing has not closed the socket.
        if (static_cast<uint32_t>(n) < room) break;
        continue;
      }
      // These are no failures; select reports the socket again. A result of 0, the relay's orderly
      // close, goes on to the close below.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
      quor_platform_log_line("Relay control connection disconnected");
      quor_relay_client_close(core, r);
      break;
    }
  }
}

// ---- Address texts --------------------------------------------------------

void quor_format_quor_url(char* buf, size_t size, const uint8_t a[4], uint16_t port) {
  snprintf(buf, size, "quor://%d.%d.%d.%d:%d", a[0], a[1], a[2], a[3], port);
}

// The buffer is emptied first, so without a usable default relay the caller gets an empty text.
void quor_format_default_relay_url(quor_core* core, char* buf, size_t size) {
  uint8_t ip[4] = {0};
  uint16_t port = 0;
  if (size == 0) return;
  buf[0] = 0;
  if (core->default_relay[0] && quor_parse_url(core->default_relay, strlen(core->default_relay), ip, &port) == 0 &&
      port != 0)
    quor_format_quor_url(buf, size, ip, port);
}

int quor_parse_url(const char* text, size_t len, uint8_t address[4], uint16_t* port) {
  char s[128];
  // The text need not be terminated; the copy is, and longer text is cut to 127 bytes.
  if (len >= sizeof s) len = sizeof s - 1;
  memcpy(s, text, len);
  s[len] = 0;
  const char* p = s;
  if (strchr(s, '/')) {
    const char* slashes = strstr(s, "//");
    p = slashes ? slashes + 2 : s;
  }
  const char* colon = strchr(p, ':');
  if (!colon) return quor_platform_log_line("IP addr parse error"), 1;
  size_t ip_len = static_cast<size_t>(colon - p);
  if (ip_len > 15) return quor_platform_log_line("Parse error, IP part seems too long"), 1;
  if (ip_len < 7) return quor_platform_log_line("Parse error, IP part seems too short"), 1;
  const char* q = p;
  for (int i = 0; i < 4; i++) {
    if (*q < '0' || *q > '9') return quor_platform_log_line("IP addr parse error"), 1;
    unsigned long v = 0;
    while (*q >= '0' && *q <= '9') v = v * 10 + static_cast<unsigned long>(*q++ - '0');
    address[i] = static_cast<uint8_t>(v & 0xFF);
    if (i < 3) {
      if (*q != '.') return quor_platform_log_line("IP addr parse error"), 1;
      q++;
    }
  }
  const char* last = strrchr(p, ':');
  unsigned long v = 0;
  bool digits = false;
  for (const char* d = last + 1; *d >= '0' && *d <= '9'; d++) {
    v = (v * 10 + static_cast<unsigned long>(*d - '0')) & 0xFFFFFFFFul;
    digits = true;
  }
  // Without digits, or with 0, the caller's value stays. Callers therefore set the port to 0
  // before and test for 0 after.
  if (digits && (v & 0xFFFF) != 0) *port = static_cast<uint16_t>(v & 0xFFFF);
  return 0;
}

// The length is checked first, so a short text without a terminator is not read past its end.
bool quor_is_relay_url(const char* text, size_t len) { return len >= 8 && strncmp(text, "relay://", 8) == 0; }
