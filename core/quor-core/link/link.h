// Peer connections: a fixed pool of 100 contexts, each one encrypted, framed
// byte stream between a local identity (luid) and a remote identity (ruid) on a
// remote host (rhid); the transport state machine that cuts received bytes into
// frames; the connection events; liveness pings; sealing, sending and opening
// frames (output.cpp). The bottom of link/ (link/README.md): what the
// handshake, the running frames, the core-to-core RPC and contact requests
// must hear of a link reaches them through core->link_hooks, link changes
// the other folders through the core's hooks (base/core.h).
//
// Everything runs on the core's loop thread. Closing is synchronous: after
// quor_host_connection_close returns, the context is free again (state 0), so
// code that calls into a frame handler must re-check the context afterwards.
// A link dropped as a duplicate is drained first: it sends its close frame,
// takes nothing new and is read until the peer's close frame, or for
// QUOR_LINK_DRAIN seconds.
#pragma once

#include <sys/select.h>

#include <cstddef>
#include <cstdint>

#include "quor-core/base/ring_buffer.h"
#include "quor-core/base/status.h"
#include "quor-core/base/timers.h"
#include "quor-core/crypto/frame_crypto.h"
#include "quor-core/rpc/rpc.h"

struct quor_core;

constexpr int QUOR_POOL_SIZE = 100;
// A link's send queue: sealed frames behind the one being written. Past the
// mark a peer.send is acked only once its frame is next to be written; past
// the bound (frames or bytes) a message is refused as busy, unless the queue
// is empty.
constexpr uint32_t QUOR_LINK_QUEUE_FRAMES = 16;
constexpr uint32_t QUOR_LINK_QUEUE_BYTES = 4u << 20;
constexpr uint32_t QUOR_LINK_QUEUE_MARK_FRAMES = 8;
constexpr uint32_t QUOR_LINK_QUEUE_MARK_BYTES = 2u << 20;
constexpr uint32_t QUOR_RX_RING_SIZE = 4194304;
constexpr uint32_t QUOR_MAX_FRAME = 4194304;
constexpr uint32_t QUOR_PING_IDLE = 10;   // seconds of silence before a ping
constexpr uint32_t QUOR_LINK_TIMEOUT = 40;  // seconds without input before a close
// Seconds a drained duplicate waits for the peer's close frame; a peer that
// never sends one (an older core) cannot hold the slot longer.
constexpr uint32_t QUOR_LINK_DRAIN = 5;
// Seconds an incoming relayed session or contact-request link may take to
// finish its handshake, however slowly its bytes arrive.
constexpr uint32_t QUOR_HANDSHAKE_DEADLINE = 30;
// Connections accepted on the TCP port before their handshake is done, so
// that strangers cannot hold the pool: at most this many from one address,
// each closed when it sends nothing for its first seconds (and when its
// handshake is not done in QUOR_HANDSHAKE_DEADLINE); and an accept never
// takes the last free slots, kept for the core's own dials and its contact
// requests.
constexpr int QUOR_STRANGERS_PER_SOURCE = 8;
constexpr int QUOR_POOL_RESERVED = 16;
constexpr uint32_t QUOR_FIRST_BYTES_DEADLINE = 3;
constexpr size_t QUOR_SESSION_ANNOUNCE_LEN = 13;
constexpr int QUOR_CONTACT_KEYS_MAX = 16;  // keys of the asked identity a contact-request link holds  // "Q." 0x17 and the relay's 10-byte session id
constexpr size_t QUOR_HELLO_LEN = 131;
constexpr uint8_t QUOR_FRAME_HEADER = 0x20;

// Where a link's handshake stands (handshake.h); running once it is done.
enum quor_proto_state : uint32_t {
  QUOR_PS_INITIAL = 0,
  QUOR_PS_DH = 1,
  QUOR_PS_ID_VERIFY_SEND_CLIENT_HASH = 2,
  QUOR_PS_ID_VERIFY_SERVER_HASH = 3,
  QUOR_PS_QUOR_HANDSHAKE = 4,
  QUOR_PS_RUNNING = 5,
  QUOR_PS_SERVER_DH = 6,
  QUOR_PS_SERVER_VERIFY_CLIENT_HASH = 7,
  QUOR_PS_SERVER_SEND_HANDSHAKE = 8,
  QUOR_PS_SERVER_READ_REPLY = 9,
};

// Result codes of quor_core_send_message, on the core's status values; the
// two that are not negative mean the message left or will.
enum quor_send_result {
  QUOR_SEND_OK = QUOR_OK,
  QUOR_SEND_PARTIAL = 1,           // part written, the rest is pending, or queued behind earlier output
  QUOR_SEND_FAILED = QUOR_ERR,     // not connected, closing, no send function, crypto, too large
  QUOR_SEND_BUSY = QUOR_ERR_FULL,  // the link's send queue is full: nothing sent
  QUOR_SEND_DEAD = QUOR_ERR_IO,    // the transport reported -1
};

// DRAINING: a duplicate that sent its close frame and is read until the peer's.
enum quor_conn_state : uint32_t {
  QUOR_CONN_FREE = 0,
  QUOR_CONN_CONNECTING = 1,
  QUOR_CONN_CONNECTED = 2,
  QUOR_CONN_CLOSING = 3,
  QUOR_CONN_DRAINING = 4,
};

enum quor_transport_state : uint32_t {
  QUOR_TS_INITIAL = 0,
  QUOR_TS_WAIT_FRAME_LEN = 1,
  QUOR_TS_WAIT_PAYLOAD = 2,
  QUOR_TS_SERVER_WAIT_INITIAL = 3,
  QUOR_TS_RELAY_SEND_SESSION_ID = 4,
  QUOR_TS_CONNECTING = 5,
};

enum quor_conn_event : uint32_t {
  QUOR_CE_CONNECTED = 0,
  QUOR_CE_CLOSED = 1,
  QUOR_CE_ACCEPTED = 2,
  QUOR_CE_CLOSED_3 = 3,
  QUOR_CE_RELAY_CONNECTED = 4,
};

struct quor_connection;
// Transport send: the count written (possibly less than asked), or -1 when the
// transport is dead.
using quor_conn_send_fn = int (*)(quor_connection* c, const uint8_t* data, size_t len);
// Transport close: releases what the transport holds for the context (a
// socket); run by quor_host_connection_close.
using quor_conn_close_fn = void (*)(quor_connection* c);

// One sealed frame waiting in a link's send queue.
struct quor_queued_frame {
  quor_queued_frame* next;
  quor_rpc_request* ack_request;  // a peer.send answered when this frame is next to go
  uint32_t len;
  uint8_t* data;
};

// A place a contact request of this core may be delivered: one transport of
// the card, and the host it names (which lets a relay find that host).
struct quor_contact_dial {
  uint8_t ip[4];
  uint16_t port;
  uint8_t rhid[32];
};
constexpr int QUOR_CONTACT_DIALS_MAX = 8;

struct quor_remote_service {
  char name[32];
  uint8_t rsid[32];
  char protocol[11];
  quor_remote_service* next;
};

struct quor_connection {
  quor_core* core;
  uint32_t id;
  uint32_t state;  // quor_conn_state
  quor_conn_send_fn send;
  void* send_ctx;  // TCP: heap cell holding the descriptor
  quor_conn_close_fn close_transport;  // set by the transport that made the link, or nullptr
  void* utp_sock;
  int* relay_cell;  // a link moved onto uTP: its relay socket, read until the relay's last frame, closed with the link
  uint8_t out_pending;
  uint8_t* out_buf;  // a frame not yet written whole
  uint32_t out_len;
  uint32_t out_sent;
  quor_rpc_request* ack_request;  // peer.send waiting for out_buf to drain
  quor_queued_frame* out_queue;   // sealed frames after out_buf, in nonce order
  quor_queued_frame* out_queue_tail;
  uint32_t out_queued, out_queued_bytes;
  uint32_t transport_state;
  uint32_t protocol_state;  // quor_proto_state
  uint32_t frame_len;
  uint8_t luid[32];
  uint8_t ruid[32];
  uint8_t rhid[32];
  uint8_t own_signer_id[32];
  uint8_t remote_signer_id[32];
  quor_frame_cipher rx;  // key and nonce of received frames
  quor_frame_cipher tx;  // key and nonce of sent frames
  void* dh;              // Diffie-Hellman context between hello and the peer's value
  uint16_t remote_port;
  uint8_t remote_ip[4];
  quor_ring_buffer rx_ring;
  uint8_t* rx_storage;  // kept across reuse of the slot
  uint8_t rx_storage_owned;
  uint8_t client_hash[32];
  uint8_t server_hash[32];
  uint32_t created_at;
  uint32_t last_input;
  uint32_t last_ping;
  uint8_t outgoing;
  uint8_t accepted;  // came in on the TCP port
  uint32_t via_utp;
  uint8_t via_relay;
  void* relay;                // the relay record of a session this core serves
  uint8_t relay_session[10];  // its session id, announced when the session connects
  uint8_t contact_request;
  uint8_t* contact_meta;
  uint64_t contact_meta_len;
  // On a contact-request link: the peer's handshake signature, checked once its
  // certificate names its key (link/contact_request.h).
  uint8_t contact_proof[64];
  uint8_t has_contact_proof;
  // On a contact-request link this core opened: the public keys the asked
  // identity may answer with (the signers of the card it was given), the
  // app's identity.contact.request.send, answered once the request is out or
  // the link failed, and whether the request went out and was answered.
  uint8_t contact_keys[QUOR_CONTACT_KEYS_MAX][32];
  uint8_t contact_num_keys;
  quor_rpc_request* contact_send;
  uint8_t contact_sent;
  uint8_t contact_answered;
  uint8_t contact_busy;  // the asked core refused the link: too many requests there
  // The card's transports not tried yet (owned): the next one takes over when
  // this link closes before the request was delivered.
  quor_contact_dial* contact_dials;
  uint8_t contact_num_dials;
  uint8_t close_when_flushed;  // close once out_buf is written (a last answer)
  uint8_t close_heard;         // the peer's close frame came: it sends nothing more here
  uint8_t replaced;            // drained for a duplicate: its end is no peer going offline
  uint32_t drain_started;
  quor_remote_service* remote_services;
  uint32_t max_frame;
  uint8_t frame_flags;
  uint32_t bytes_in;
  uint32_t bytes_out;
  quor_rpc_client rpc_client;
};

// ---- Pool -----------------------------------------------------------------

// Allocates the 100 contexts (once), ids from 1, the ping timer (1 s).
void quor_connection_pool_init(quor_core* core);
quor_connection* quor_connection_pool(quor_core* core);
// p when it points at one of the 100 contexts, else nullptr.
quor_connection* quor_connection_is_valid(quor_core* core, const void* p);
// The first free context set up for (luid, ruid), or nullptr ("No vacant quor
// context found", or no receive storage).
quor_connection* quor_connection_alloc(quor_core* core, const uint8_t luid[32], const uint8_t ruid[32]);
quor_connection* quor_connection_find(quor_core* core, const uint8_t luid[32], const uint8_t ruid[32],
                                      const uint8_t rhid[32]);
// The connected match with the greatest last_input; the later slot on a tie.
quor_connection* quor_connection_find_latest(quor_core* core, const uint8_t luid[32], const uint8_t ruid[32],
                                             const uint8_t rhid[32]);
bool quor_connection_is_connecting(quor_core* core, const uint8_t luid[32], const uint8_t ruid[32]);
void quor_connection_set_send(quor_core* core, quor_connection* c, quor_conn_send_fn send, void* send_ctx);
uint32_t quor_connection_rb_free(quor_core* core, quor_connection* c);
// Appends received bytes; closes the connection when they do not fit.
void quor_connection_feed(quor_core* core, quor_connection* c, const uint8_t* bytes, long len);
// Runs the transport state machine over the buffered bytes.
void quor_core_process_data(quor_core* core, quor_connection* c);
void quor_connection_event(quor_core* core, quor_connection* c, uint32_t event);
void quor_connection_disconnect_all(quor_core* core);
// Whether a connection accepted from ip may take a slot now (the bounds above).
bool quor_connection_admit_stranger(quor_core* core, const uint8_t ip[4]);
// Closes every connecting, connected or draining link whose local identity is luid.
void quor_connection_close_local(quor_core* core, const uint8_t luid[32]);
// The peer's close frame, opened on running link c: c is closed once its own
// close frame is out too.
void quor_connection_close_heard(quor_core* core, quor_connection* c);

// The liveness walk over the pool, every second.
void quor_connection_ping_tick(quor_core* core, void* ctx);

// ---- Host side ------------------------------------------------------------

// Sets closing, closes the transport, runs the close event: the context is free on return.
void quor_host_connection_close(quor_core* core, quor_connection* c);
// Logs text and closes the link.
void quor_link_close_with(quor_core* core, quor_connection* c, const char* text);
// Frees the Diffie-Hellman context of a connection, when it holds one.
void quor_connection_dh_free(quor_connection* c);
// Writes as much of the pending output as the transport takes: the frame
// being written, then the queued ones in order. A peer.send held for a frame
// is acknowledged once its frame is the one being written.
void quor_connection_flush(quor_core* core, quor_connection* c);

// ---- Output (output.cpp) ---------------------------------------------------

// Seals and sends one message: frames of 0x20|flags and a 4-byte big-endian
// length once running, a 2-byte length during the handshake; a quor_send_result.
int quor_core_send_message(quor_core* core, quor_connection* c, const uint8_t* msg, size_t len);
// The close frame {close: true} on a running link, past the queue's bound:
// after it this side sends nothing more on the link. A quor_send_result.
int quor_link_send_close(quor_core* core, quor_connection* c);
// Raw bytes before the keys exist (hello, DH values, the relay session
// announce): written now, or kept as pending output for the loop. 0, or -1.
int quor_link_send_raw(quor_core* core, quor_connection* c, const uint8_t* data, size_t len);
// Opens one frame (ciphertext then tag) into out; QUOR_OK, or QUOR_ERR_BAD_DATA after logging.
int quor_link_frame_open(quor_core* core, quor_connection* c, const uint8_t* frame, size_t len, uint8_t* out,
                         size_t cap, size_t* out_len);

// ---- The loop's entry points ----------------------------------------------

// One queued core event (connection receive, established, close).
void quor_core_connection_event_run(quor_core* core, uint32_t kind, quor_connection* c);
