// The link handshake between two cores and the running message stream.
//
// Client (opened the transport)        Server (accepted it)
//   hello, 131 bytes raw  ------------>
//                         <------------  len 416, signer id, DH public (384)
//   len 384, DH public    ------------>
//                         <------------  [Ed25519 sig of server_hash]
//   [sig of client_hash]  ------------>
//                         <------------  [handshake map {host, transports, max_frame_kb}]
//   [handshake map]       ------------>
// then both sides are running (frames.h). Frames before that come here from
// the pool through its hooks; the running ones go on to frames.h the same way.
// Frames in brackets are AES-128-GCM sealed under keys cut from the shared
// secret K (the Diffie-Hellman result over the RFC 3526 3072-bit group, always
// 384 bytes with its leading zeros): client-to-server key K[0..15] and nonce
// K[16..27], server-to-client key K[32..47] and nonce K[48..59]. Each side
// proves its identity by signing a hash of K with one of its identity's signers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quor-core/link/link.h"

struct quor_core;
struct quor_connection;

constexpr size_t QUOR_DH_LEN = 384;
constexpr size_t QUOR_SERVER_REPLY_LEN = 418;  // 2 + 32 + 384
constexpr size_t QUOR_CLIENT_PUBLIC_LEN = 386;  // 2 + 384
constexpr size_t QUOR_HANDSHAKE_MAX = 500;
// Relay transports announced in one handshake: 12 of 29 bytes leave room for the rest.
constexpr int QUOR_HANDSHAKE_TRANSPORTS_MAX = 12;
constexpr uint8_t QUOR_HELLO_NORMAL = 0x12;
constexpr uint8_t QUOR_HELLO_CONTACT = 0x13;
// Incoming contact-request links at once (link/contact_request.h), and of
// them from one address (relayed links come from the relay's: they count only
// in the whole); a hello past them is refused with QUOR_CONTACT_BUSY.
constexpr int QUOR_CONTACT_LINKS_MAX = 8;
constexpr int QUOR_CONTACT_LINKS_PER_SOURCE = 2;
// The server's answer to a refused contact-request hello, in place of its
// first frame: a 4-byte frame "busy". A core that does not know it reads a
// short first frame and closes, as before.
constexpr uint8_t QUOR_CONTACT_BUSY[6] = {0x00, 0x04, 'b', 'u', 's', 'y'};

// Installs the handshake's link hooks: the hello of a connected transport,
// the hello of an accepted link, and every frame before the link runs.
void quor_handshake_init(quor_core* core);

// The 131-byte hello of the client: "Q.", version/type, ruid, rhid, luid, own signer id.
void quor_hello_build(const quor_connection* c, uint8_t type, uint8_t out[QUOR_HELLO_LEN]);
// Sends the hello (transport connected event).
void quor_core_send_hello(quor_core* core, quor_connection* c);
// The server's reading of a hello; QUOR_OK when the reply went out, QUOR_ERR
// when the connection was closed.
int quor_core_server_hello(quor_core* core, quor_connection* c, const uint8_t hello[QUOR_HELLO_LEN]);
// One received frame, by protocol state.
void quor_core_handle_frame(quor_core* core, quor_connection* c, const uint8_t* frame, size_t len);
// {host, transports, max_frame_kb, relay?}; its length, or 0 when it does not fit.
size_t quor_core_handshake_build(quor_core* core, quor_connection* c, uint8_t* buf, size_t cap);
// Sets client_hash and server_hash from the 384-byte K.
void quor_connection_derive_hashes(quor_connection* c, const uint8_t k[QUOR_DH_LEN]);
// Keys and nonces from K for the side given by c->outgoing; QUOR_OK or QUOR_ERR.
int quor_connection_set_keys(quor_connection* c, const uint8_t k[QUOR_DH_LEN]);
// Whether an incoming contact-request hello may have a link now: within the
// whole bound and its address's share.
bool quor_contact_link_admit(quor_core* core, const quor_connection* c);
