// The core's DHT: the UDP socket and the engine (engine.h) behind it, the
// state the rest of the core consults, and the one use of mutable items,
// signed presence records (presence.h). Every local identity publishes its
// public hosts' relays once the DHT is ready, every 900 s after, and again
// whenever what it would publish changes (a new identity, a relay gained); a contact
// whose hosts are unknown is looked up, verified against the signers this
// core holds for it, and gains its hosts with role "dht".
//
// Results follow base/status.h (QUOR_OK or a count; a negative quor_status).
//
// The DHT reaches only the bootstrap node it is given (option -B or the
// operation dht.bootstrap) and the nodes that node names; there is no
// built-in bootstrap address. Loopback addresses are never used.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "quor-core/dht/engine.h"
#include "quor-core/dht/presence.h"

struct quor_core;

enum quor_dht_state_value {
  QUOR_DHT_UNINIT = 0,
  QUOR_DHT_STARTING = 1,
  QUOR_DHT_BOOTSTRAPPING = 2,
  QUOR_DHT_READY = 3,
  QUOR_DHT_ERROR = 4,
};

constexpr int QUOR_DHT_READY_NODES = 4;
constexpr uint32_t QUOR_DHT_ANNOUNCE_INTERVAL = 900;
// Seconds an announce waits for its puts to end. A put gives up on a silent
// node only after its third unanswered query, with steps 10 to 20 s apart, in
// its lookup and again in its put: one node gone from the DHT can cost 120 s.
constexpr int64_t QUOR_DHT_ANNOUNCE_WAIT = 150;

// kept: how many of the published records at least one node said it stored.
using quor_dht_announce_fn = void (*)(quor_core* core, void* user, int kept);
struct quor_dht_announce_wait;

// Held by the core record from the first successful start to the end of the process.
struct quor_dht_context {
  uint8_t initialised;
  int32_t state;
  uint8_t node_id[32];
  int32_t socket;
  uint16_t port;
  int32_t good, dubious, cached;  // of the last tick
  int64_t last_announce;
  uint32_t announce_interval;
  uint8_t published_digest[32];  // of what the last announce found to publish
  quor_dht_announce_wait* waits;  // announces waiting for their puts to end
  quor_dht_engine engine;
};

// Opens the socket on 0.0.0.0:port (0: any) and starts the engine; the node id
// is the first local identity's uid, else random. QUOR_OK, or a status with a
// logged message (QUOR_ERR when already started).
int quor_dht_init(quor_core* core, uint16_t port);
// Pings host:port (IPv4) so that its answer seeds the table. QUOR_OK;
// QUOR_ERR without a DHT, QUOR_ERR_NOT_FOUND when host does not resolve.
int quor_dht_bootstrap(quor_core* core, const char* host, uint16_t port);
int quor_dht_socket(quor_core* core);
// A bencoded dictionary: the first byte is 'd'.
bool quor_dht_is_packet(const uint8_t* data, size_t len);
// data[len] must be a zero byte.
void quor_dht_on_packet(quor_core* core, const uint8_t* data, size_t len, const sockaddr* from, socklen_t fromlen);
// Once a second: the engine's timers, node counts, state, and publication.
void quor_dht_tick(quor_core* core);

int quor_dht_state(quor_core* core);
void quor_dht_node_counts(quor_core* core, int* good, int* dubious, int* cached);
// A get_peers search for key whose findings are not reported; QUOR_OK, or
// QUOR_ERR when not ready, or the engine's refusal.
int quor_dht_search(quor_core* core, const uint8_t key[32]);
// Publishes every local identity now: the number of records sent out (an
// identity without a public host publishes none), QUOR_ERR when not ready.
// With done and a positive result, done is called exactly once (maybe before
// this returns), when every put has ended or QUOR_DHT_ANNOUNCE_WAIT seconds
// have passed, with the records some node confirmed it kept.
int quor_dht_announce(quor_core* core, quor_dht_announce_fn done, void* user);
// The mutable items this core stores, newest first (no context: none).
int quor_dht_mutable_list(quor_core* core, quor_dht_mutable_fn fn, void* user);

// Signs the presence record of uid with the given signer key, stores it here
// and puts it to the nodes closest to its target. 1 when sent out, 0 when no
// host is public (nothing is published), or a status.
int quor_dht_presence_publish(quor_core* core, const uint8_t uid[32], const uint8_t pubkey[32],
                              const uint8_t privkey[64]);

using quor_dht_presence_fn = void (*)(quor_core* core, const uint8_t uid[32], const quor_dht_presence_record* record,
                                      void* user);
// Looks up the presence records of a contact, one search per signer this
// core holds for it; fn gets each verified record found during the call, and
// nullptr at a search's end. QUOR_OK; QUOR_ERR when not ready,
// QUOR_ERR_NOT_FOUND when the contact has no signers, or the engine's refusal.
int quor_dht_presence_lookup(quor_core* core, const uint8_t uid[32], quor_dht_presence_fn fn, void* user);
// The connect strategy's callback: applies a record that names hosts.
void quor_dht_presence_on_record(quor_core* core, const uint8_t uid[32], const quor_dht_presence_record* record,
                                 void* user);
// Puts each host with a relay into the contact with role "dht".
void quor_dht_presence_apply(quor_core* core, const uint8_t uid[32], const quor_dht_presence_record* record);
