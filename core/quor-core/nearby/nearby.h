// Local discovery: cores on one network announce their local identities by
// UDP broadcast to port 9090 every 5 seconds, keep a fixed table of what they
// hear (the nearby table), and dial heard identities that are contacts (or
// their own identities on another host).
//
// Datagram: "Q." then one CBOR map {name, uid, signerId, wuid, whid, pubkey,
// transports: ["quor://<ip>:<port>"], claim?}. An announcement whose pubkey is
// not the key behind its signerId is dropped.
//
// The table has 64 slots and never grows; rows are per (uid, host id,
// signer, source address). Anyone on the network can make announcements (a
// signerId that hashes its pubkey costs nothing, and any uid can be named),
// so an announcement counts as a contact's or an own identity's only when its
// key is one of that identity's signers; anything else is a stranger. Heard
// strangers, and apart from them heard contacts and own identities, are
// bounded per source address (QUOR_NEARBY_PER_SOURCE each, as many
// identities as one core announces), and a contact or an own identity heard
// while the table is full takes the slot of the stranger heard least recently;
// otherwise a full table drops what it cannot hold. Lookups by uid
// (quor_nearby_find*) skip rows whose key is not one of a held identity's signers. Changes reach the admin apps through the core's nearby_changed hook.
// Every send is gated by the core's broadcast flag (option -b clears it), so a
// core started with -b -l neither sends nor hears anything on port 9090.
#pragma once

#include <cstddef>
#include <cstdint>

struct quor_core;

constexpr uint16_t QUOR_NEARBY_PORT = 9090;
constexpr int QUOR_NEARBY_MAX = 64;
constexpr int QUOR_NEARBY_NAME_MAX = 47;
constexpr int QUOR_NEARBY_PRODUCT_MAX = 255;
constexpr uint32_t QUOR_NEARBY_INTERVAL = 5;   // seconds between broadcasts
constexpr int32_t QUOR_NEARBY_EXPIRY = 30;     // seconds of silence before a heard entry goes
constexpr int QUOR_NEARBY_LOCAL_MAX = 10;      // more local identities than this: no broadcasts
constexpr int QUOR_NEARBY_PER_SOURCE = QUOR_NEARBY_LOCAL_MAX;  // heard strangers kept per sending address
constexpr size_t QUOR_NEARBY_DATAGRAM_MAX = 1024;

enum quor_nearby_kind : uint32_t { QUOR_NEARBY_LOCAL = 1, QUOR_NEARBY_CONTACT_REQ = 3 };

struct quor_nearby_entry {
  uint8_t used;
  uint32_t kind;  // quor_nearby_kind
  uint8_t uid[32];
  uint8_t host_id[32];
  uint8_t service_id[32];  // contact requests: the requester's service
  uint8_t signer_id[32];   // heard: the announcing signer
  uint8_t pubkey[32];
  char name[QUOR_NEARBY_NAME_MAX + 1];
  uint8_t claim;
  int32_t last_seen;  // core clock; -1 for contact requests (never expire)
  uint8_t ip[4];
  uint16_t port;   // 0: no usable TCP port
  uint8_t source[4];  // heard: the address the announcement came from
  uint8_t stranger;   // heard: neither a contact nor an own identity when it came
  uint8_t* meta;   // owned; contact requests only
  size_t meta_len;
  char* product;   // owned; heard entries only
};

// The table (zeroed) and the 5-second broadcast timer.
void quor_nearby_init(quor_core* core);
// Broadcasts every local identity, unless there are more than 10 of them.
void quor_nearby_broadcast_all(quor_core* core);
// Broadcasts one local identity; nothing when it is unknown or holds no private key.
void quor_nearby_broadcast_identity(quor_core* core, const uint8_t uid[32]);
// One datagram heard on port 9090 from ip:port.
void quor_nearby_receive(quor_core* core, const uint8_t ip[4], uint16_t port, const uint8_t* data, size_t len);
// Copies entry into the lowest free slot; the table then owns its meta and
// product. QUOR_ERR_FULL (and "Dropped a nearby entry due to memory being
// full.") when full: the buffers are released.
int quor_nearby_add(quor_core* core, const quor_nearby_entry* entry);
// Empties all 64 slots.
void quor_nearby_clear(quor_core* core);
// The 64 slots (nullptr before init).
quor_nearby_entry* quor_nearby_table(quor_core* core);
// The lowest used slot for uid (and host id) that speaks for it (see above), or nullptr.
quor_nearby_entry* quor_nearby_find(quor_core* core, const uint8_t uid[32]);
quor_nearby_entry* quor_nearby_find_host(quor_core* core, const uint8_t uid[32], const uint8_t host_id[32]);

// ---- The socket -----------------------------------------------------------

// Binds the local-discovery socket on UDP 9090. QUOR_OK, or QUOR_ERR_IO when
// it cannot (logged).
int quor_nearby_listen(quor_core* core);
// The local-discovery socket, or -1.
int quor_nearby_fd(quor_core* core);
// Reads one datagram from the socket and hands it to quor_nearby_receive.
void quor_nearby_read(quor_core* core);
// The host's broadcast: one datagram from a fresh socket to 255.255.255.255:9090.
// A network that is down or unreachable drops it quietly. QUOR_OK.
int quor_host_send_broadcast(quor_core* core, const uint8_t* data, size_t len);
