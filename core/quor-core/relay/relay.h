// The relay client. For each local identity and relay server the core keeps a
// control connection: it sends the 67-byte control hello ("Q." 0x16, uid, host
// id), receives a 10-byte session id, and then reads single bytes: "." keeps
// the connection alive, ":" means a peer waits for this host. For each ":" the
// core opens a session connection to the same relay, announces the session id
// on it ("Q." 0x17 + id, link/) and serves the peer behind it as an ordinary
// server-side link. Once a relay gave its session id, the identity's own host
// record carries the transport "relay://a.b.c.d:port" so that peers find it.
//
// States as relay.list names them: initial, connecting, open, read_session_id,
// connected, closing, wait_reconnect. A connect that does not complete in 30 s
// and a connected control connection silent for 45 s are closed; a closed
// record tries again after 10 s.
//
// Limits: at most QUOR_RELAY_SESSIONS_MAX relayed sessions may be in their
// handshake at once (the pool closes a session whose handshake is not done
// within QUOR_HANDSHAKE_DEADLINE, link.h), so a relay or its peers cannot fill
// the connection pool; a session is never opened into the last
// QUOR_POOL_RESERVED free slots, kept for the core's own dials; and of the
// sessions in their handshake at most QUOR_RELAY_SESSIONS_PER_IDENTITY may
// claim one remote identity (the extras are closed when a session opens and
// at each tick), so a stranger naming a contact cannot hold the room.
#pragma once

#include <sys/select.h>

#include <cstddef>
#include <cstdint>

#include "quor-core/base/core.h"
#include "quor-core/base/ring_buffer.h"

struct quor_core;

constexpr uint32_t QUOR_RELAY_RING_SIZE = 64;
constexpr size_t QUOR_RELAY_HELLO_LEN = 67;
constexpr size_t QUOR_RELAY_SESSION_ID_LEN = 10;
constexpr uint8_t QUOR_RELAY_HELLO_TYPE = 0x16;
constexpr int QUOR_RELAY_SESSIONS_MAX = 16;
constexpr int QUOR_RELAY_SESSIONS_PER_IDENTITY = 4;
constexpr int QUOR_RELAY_LOCAL_MAX = 8;

enum quor_relay_state : uint32_t {
  QUOR_RELAY_INITIAL = 0,
  QUOR_RELAY_CONNECTING = 1,
  QUOR_RELAY_OPEN = 2,
  QUOR_RELAY_READ_SESSION_ID = 3,
  QUOR_RELAY_CONNECTED = 4,
  QUOR_RELAY_CLOSING = 5,
  QUOR_RELAY_WAIT_RECONNECT = 6,
};

struct quor_relay;
using quor_relay_send_fn = int (*)(quor_relay* r, const uint8_t* data, size_t len);

struct quor_relay {
  int fd;  // -1 when closed
  uint8_t uid[32];
  uint8_t session_id[QUOR_RELAY_SESSION_ID_LEN];
  uint32_t relay_state;
  quor_relay_send_fn relay_send;
  quor_ring_buffer ring;
  uint8_t ring_storage[QUOR_RELAY_RING_SIZE];
  uint8_t address[4];
  uint16_t port;
  uint32_t activity;  // core clock of the last state change or received byte
  quor_relay* next;
};

// ---- Records --------------------------------------------------------------

// Appends a record for (address, uid); uid nullptr takes the first local
// identity (nothing without one). A duplicate of an existing record is dropped.
void quor_relay_add(quor_core* core, const char* address, const uint8_t* uid);
// One record per local identity (at most 8); nothing when 4 or more local identities exist.
void quor_relay_add_for_local(quor_core* core, const char* address);
// A new identity: a record for each relay address already in the list, or for
// the default relay when the list is empty and one is set.
void quor_relay_add_for_identity(quor_core* core, const uint8_t uid[32]);
// The first max records as "quor://a.b.c.d:port", in list order; the count.
int quor_relay_transports(quor_core* core, char (*out)[QUOR_RELAY_TRANSPORT_TEXT], int max);
// Closes, unlinks and frees every record with this address and port; the count removed.
int quor_relay_remove(quor_core* core, const char* address);
// Drops the records of an identity that is gone.
void quor_relay_remove_uid(quor_core* core, const uint8_t uid[32]);
int quor_relay_count(quor_core* core);
const char* quor_relay_state_name(uint32_t state);
// Copies the records' addresses (at most 4) into quor.conf's relay texts and
// saves it: what quor_config_save answers (< 0 when it could not be stored).
int quor_relay_save_config(quor_core* core);

// ---- Start ----------------------------------------------------------------

// The one-second relay timer.
void quor_relay_init(quor_core* core);
// A record per local identity for each relay of quor.conf; then, when the list
// is still empty, the default relay (when one is set). The number of records.
int quor_relay_load(quor_core* core);

// ---- Control state machine ------------------------------------------------

void quor_relay_on_connected(quor_core* core, quor_relay* r);
void quor_relay_on_failed(quor_core* core, quor_relay* r);
// State wait_reconnect; the socket must be closed already (quor_relay_client_close).
void quor_relay_close(quor_core* core, quor_relay* r);
void quor_relay_on_data(quor_core* core, quor_relay* r, const uint8_t* bytes, size_t len);
void quor_relay_process(quor_core* core, quor_relay* r);
void quor_relay_tick(quor_core* core, void* ctx);

// ---- Host side ------------------------------------------------------------

// Opens the control connection of a record for uid (non-blocking).
void quor_relay_client_connect(quor_core* core, quor_relay* r, const uint8_t uid[32]);
void quor_relay_client_close(quor_core* core, quor_relay* r);
// The control sockets inside the select loop: connects completing, bytes
// arriving (read in whole chunks of what the ring takes), end of stream.
void quor_relay_loop_fill(quor_core* core, fd_set* rd, fd_set* wr, int* maxfd);
void quor_relay_loop_serve(quor_core* core, fd_set* rd, fd_set* wr);

// ---- Address texts --------------------------------------------------------

// "quor://%d.%d.%d.%d:%d".
void quor_format_quor_url(char* buf, size_t size, const uint8_t address[4], uint16_t port);
// The default relay as a "quor://" address; empty when none is set.
void quor_format_default_relay_url(quor_core* core, char* buf, size_t size);
// "[scheme://]a.b.c.d:port": 0, or 1 after a logged parse error. A bad port
// leaves *port untouched (callers start from 0, which is unusable).
int quor_parse_url(const char* text, size_t len, uint8_t address[4], uint16_t* port);
bool quor_is_relay_url(const char* text, size_t len);
