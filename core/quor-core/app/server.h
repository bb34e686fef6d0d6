// The core's end of the app protocol: up to 4 transports (tcp, unix, stdio,
// inproc) or the legacy TCP app server, 20 app slots with their frame
// parsers, the login that binds a slot to a wsid, and quor_send_core_to_app,
// through which every message to an application leaves. The bottom of app/
// (app/README.md): what a logged-in slot sends, and that it closed, go up
// through core->app_hooks, which the registry installs.
//
// Wire: preamble "Q." 0x2A once from the application, then frames of a
// version byte (0x20..0x23 in, 0x20 out), a 4-byte big-endian length and one
// CBOR item; length 0 is a keep-alive, more than 4 MiB closes the link.
#pragma once

#include <sys/select.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "quor-core/base/ring_buffer.h"

struct quor_core;

constexpr int QUOR_APP_SLOTS = 20;
constexpr int QUOR_APP_TRANSPORTS_MAX = 4;
constexpr uint32_t QUOR_APP_FRAME_MAX = 4194304;
constexpr uint32_t QUOR_APP_RING_SIZE = 8388607;
constexpr uint16_t QUOR_LEGACY_APP_PORT = 9094;
constexpr int QUOR_INPROC_MAX = 4;
// Output queued for an application. Above the high-water mark the loop
// stops reading peer links (TCP and uTP) until the queue is below the
// low-water mark, so the sending core slows and a frame acknowledged to its
// sender is not lost here; a local app sending to it is not read meanwhile.
// An app that takes nothing for core->app_stuck_seconds while over the mark
// is disconnected, so one stuck app cannot hold the links for good.
// QUOR_APP_OUT_MAX only bounds memory against what the pause does not pace
// (the core's own replies and notices); beyond it a new frame is dropped whole.
constexpr size_t QUOR_APP_OUT_HIGH = 8u << 20;
constexpr size_t QUOR_APP_OUT_LOW = 2u << 20;
constexpr size_t QUOR_APP_OUT_MAX = 64u << 20;
// Send buffer asked for on each app connection: a large frame (a file's
// chunk) then goes to the app in one write and one wake-up of its reader,
// not in pieces of the system's default. The system may grant less.
constexpr int QUOR_APP_SNDBUF = 2 << 20;

enum quor_app_parser_state { QUOR_PARSE_HANDSHAKE = 0, QUOR_PARSE_HEADER = 1, QUOR_PARSE_PAYLOAD = 2, QUOR_PARSE_CLOSING = 3 };

struct quor_app_slot {
  int state;  // 0 free, 1 connected
  int fd;
  int transport;  // index of the accepting transport, -1 for the legacy server
  int parser;
  uint32_t frame_len;
  bool logged_in;
  // This connection's registration made the service entry of wsid. A second
  // connection under the same wsid (left unanswered) does not end it.
  bool registered;
  uint8_t wsid[32];
  quor_ring_buffer rx;
  // Unsent rest of the outgoing frames, flushed when the descriptor is writable.
  uint8_t* out;
  size_t out_cap;
  size_t out_len;
  size_t out_sent;
  bool out_backlogged;  // went over the high-water mark, not yet below the low one
  uint32_t out_progress_at;  // core clock of the last byte taken while backlogged
  // Sent frames to the app of held_for while it was backlogged: not read
  // until that app is below the low-water mark or gone.
  bool held;
  uint8_t held_for[32];
};

// Each keeps the POSIX shape: a descriptor or a count, -1 with errno set.
struct quor_app_transport_ops {
  const char* name;
  int (*setup)(quor_core* core, const char* arg, int count);
  int (*accept)(quor_core* core, int listen_fd);
  ssize_t (*read)(quor_core* core, int fd, void* buf, size_t n);
  ssize_t (*write)(quor_core* core, int fd, const void* buf, size_t n);
  void (*close)(quor_core* core, int fd);
  void (*cleanup)(quor_core* core, const char* arg);
};

struct quor_app_transport {
  const quor_app_transport_ops* ops;
  char arg[256];
  int listen_fd;
  bool enabled;
};

// The state of all this lives in the core record (core->app), made by
// quor_app_state_init before anything else of the app server runs (the calls
// below that may come first, from quor_app_transport_add to
// quor_stdio_prepare, make it themselves). Without it, the calls that other
// layers make (quor_send_core_to_app, quor_app_hold_sender,
// quor_app_output_backlogged) find no application.
// QUOR_OK, or QUOR_ERR_NO_MEMORY.
int quor_app_state_init(quor_core* core);

// One -t value: "tcp:<port>", "unix:<path>", "stdio", "inproc" or "inproc:<n>".
// QUOR_OK, QUOR_ERR_FULL past 4 transports, QUOR_ERR_ARG for an unknown one,
// or stdio's preparation status.
int quor_app_transport_add(quor_core* core, const char* option);
bool quor_app_transports_active(quor_core* core);
// QUOR_OK, or QUOR_ERR_IO when a tcp or unix transport cannot listen.
int quor_app_transports_setup(quor_core* core);
// The legacy app server on port. QUOR_OK, QUOR_ERR_IO when it cannot listen,
// or QUOR_ERR_NO_MEMORY.
int quor_app_server_tcp_listen(quor_core* core, uint16_t port);
// The slots' receive rings. QUOR_OK or QUOR_ERR_NO_MEMORY.
int quor_app_server_alloc(quor_core* core);
// Moves standard output aside for frames; QUOR_OK or QUOR_ERR_IO.
int quor_stdio_prepare(quor_core* core);
bool quor_stdio_active(quor_core* core);
void quor_stdio_bind_slot(quor_core* core);
bool quor_inproc_active(quor_core* core);
void quor_inproc_bind_slots(quor_core* core);

// Bytes read from a slot's stream into its parser.
void quor_app_server_receive(quor_core* core, int slot, const uint8_t* bytes, size_t n);
void quor_app_connection_cleanup(quor_core* core, int slot);
// One whole message of the app of wsid, handed to the app_message hook; true
// when it made the app's service entry.
bool quor_app_deliver(quor_core* core, const uint8_t wsid[32], const uint8_t* payload, size_t len);
// Frames and writes one message to the slot of that wsid.
void quor_send_core_to_app(quor_core* core, const uint8_t wsid[32], const uint8_t* msg, size_t len);

// True while some app's output is over the high-water mark: the loop then
// leaves peer link sockets unread. Disconnects (and logs) a backlogged app
// that has taken nothing for core->app_stuck_seconds first.
bool quor_app_output_backlogged(quor_core* core);

// A frame from the app of sender_wsid went to the app of dest_wsid (app to
// app on this core). While dest is backlogged the loop reads nothing more
// from sender, so its stream fills and it waits as a peer core would.
void quor_app_hold_sender(quor_core* core, const uint8_t sender_wsid[32], const uint8_t dest_wsid[32]);

// The select loop's part: listening descriptors, connected slots and slots
// with queued output; then accepting, reading and flushing.
void quor_app_server_fill(quor_core* core, fd_set* rd, fd_set* wr, int* maxfd);
void quor_app_server_serve(quor_core* core, fd_set* rd, fd_set* wr);

quor_app_slot* quor_app_slot_get(quor_core* core, int i);
