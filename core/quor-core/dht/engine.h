// The DHT engine: a Kademlia node over 32-byte ids that answers queries, keeps
// its routing table, runs searches and stores announced peers and mutable
// items. It knows nothing of identities; dht.h drives it for the core.
//
// Everything it needs from outside comes through quor_dht_host (send, clock,
// random sources, hash, blacklist), so tests run engines against each other
// in memory with a clock of their own. One engine per record; single-threaded.
//
// Events reach a callback: those raised while a starting call runs go to that
// call's callback; later ones (steps, replies, expiry) go to the callback given
// to quor_dht_engine_periodic.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "quor-core/dht/guard.h"
#include "quor-core/dht/store.h"
#include "quor-core/dht/table.h"

enum quor_dht_event {
  QUOR_DHT_EVENT_VALUES = 1,   // 6-byte IPv4 peer values
  QUOR_DHT_EVENT_VALUES6 = 2,  // 18-byte IPv6 peer values
  QUOR_DHT_EVENT_SEARCH_DONE = 3,
  QUOR_DHT_EVENT_SEARCH_DONE6 = 4,
  QUOR_DHT_EVENT_MUTABLE = 5,   // a blob, IPv4 search
  QUOR_DHT_EVENT_MUTABLE6 = 6,  // a blob, IPv6 search
  QUOR_DHT_EVENT_PUT_DONE = 7,  // len: how many nodes answered that they kept the item
};

using quor_dht_callback = void (*)(void* closure, int event, const uint8_t id[32], const void* data, size_t len);

struct quor_dht_host {
  void* ctx;
  // sendto(); the engine logs nothing itself on failure.
  ssize_t (*send)(void* ctx, int fd, const uint8_t* data, size_t len, int flags, const sockaddr* to, socklen_t tolen);
  // Further addresses the host refuses; may be nullptr.
  bool (*blacklisted)(void* ctx, const sockaddr* sa, socklen_t salen);
  // SHA-256 over the pieces that are present, first min(outlen, 32) bytes.
  void (*hash)(uint8_t* out, size_t outlen, const uint8_t* a, size_t alen, const uint8_t* b, size_t blen,
               const uint8_t* c, size_t clen);
  // Strong random bytes (secrets); 0 on success.
  int (*random_bytes)(void* ctx, uint8_t* buf, size_t len);
  // The general-purpose generator for choices that protect nothing.
  long (*random)(void* ctx);
  // Whole seconds of the wall clock.
  time_t (*now)(void* ctx);
  // Trace lines; nullptr keeps them quiet.
  void (*trace)(void* ctx, const char* text);
  // Whether a blob may stand under target with seq: checked for every put
  // received and every blob a search hears, before it is stored or compared.
  // nullptr takes every blob.
  bool (*mutable_valid)(void* ctx, const uint8_t target[32], uint64_t seq, const uint8_t* blob, size_t len);
};

constexpr int QUOR_DHT_SEARCH_NODES = 14;
constexpr int QUOR_DHT_SEARCHES_MAX = 1024;
constexpr size_t QUOR_DHT_SEARCH_TOKEN_MAX = 39;

struct quor_dht_search_node {
  uint8_t id[32];
  sockaddr_storage ss;
  socklen_t sslen;
  time_t request_time;  // of the last unanswered query, 0 = none
  time_t reply_time;
  int pinged;
  uint8_t token[QUOR_DHT_SEARCH_TOKEN_MAX];
  size_t token_len;
  bool replied;
  bool acked;
  bool stored;  // answered our put: kept
};

struct quor_dht_search {
  uint16_t tid;
  int af;
  time_t step_time;
  uint8_t id[32];
  uint16_t port;  // nonzero: a get_peers search that announces this port
  bool done;
  int kind;  // 0 get_peers, 1 mutable
  quor_dht_search_node nodes[QUOR_DHT_SEARCH_NODES];
  int numnodes;
  uint64_t best_seq;
  uint8_t best_value[QUOR_DHT_BLOB_MAX];
  size_t best_len;
  bool put;
  uint64_t put_seq;
  uint8_t put_blob[QUOR_DHT_BLOB_MAX];
  size_t put_len;
  quor_dht_search* next;
};

struct quor_dht_engine {
  quor_dht_host host;
  int fd4, fd6;
  uint8_t myid[32];
  uint8_t version[4];
  bool have_version;
  time_t now;

  quor_dht_guard guard;
  quor_dht_peer_store peers;
  quor_dht_mutable_store mutables;
  quor_dht_table tables[2];  // [0] IPv4, [1] IPv6; a table exists only with its socket

  quor_dht_search* searches;
  int numsearches;
  uint16_t search_id;
  time_t search_time;  // 0 = no step due
  time_t expire_time;
  time_t confirm_time;
};

// Results follow base/status.h: QUOR_OK or a count on success, a negative
// quor_status on failure.

// A fresh engine on the sockets (-1 = none), with the own id and the 4-byte
// version (nullptr = none). QUOR_OK, QUOR_ERR_ARG for no socket at all,
// QUOR_ERR_NO_MEMORY, or QUOR_ERR_IO when the random source fails.
int quor_dht_engine_init(quor_dht_engine* e, const quor_dht_host& host, int fd4, int fd6, const uint8_t id[32],
                         const uint8_t* version);
// Frees every table, store and search.
void quor_dht_engine_free(quor_dht_engine* e);

// The one entry for received datagrams (len 0: timers only). data[len] must be
// a zero byte: QUOR_OK, or QUOR_ERR_BAD_DATA without it.
int quor_dht_engine_periodic(quor_dht_engine* e, const uint8_t* data, size_t len, const sockaddr* from,
                             socklen_t fromlen, time_t* sleep, quor_dht_callback cb, void* closure);

// A get_peers search (port nonzero: announce it at the end). 1 created or
// restarted, 0 joined a running one, QUOR_ERR_UNSUPPORTED (no table for the
// family) or QUOR_ERR_FULL (no search slot).
int quor_dht_engine_search(quor_dht_engine* e, const uint8_t id[32], uint16_t port, int af, quor_dht_callback cb,
                           void* closure);
// The newest blob under target from the network (event 5/6 for each better one).
int quor_dht_engine_get_mutable(quor_dht_engine* e, const uint8_t target[32], int af, quor_dht_callback cb,
                                void* closure);
// Stores the blob here and pushes it to the nodes closest to target; event 7
// at the end tells how many of them kept it. 1 stored, 0 seq not newer (the
// put goes on all the same), QUOR_ERR_SIZE for a blob not of 1 to 1152 bytes,
// QUOR_ERR_FULL when the store is full.
int quor_dht_engine_put_mutable(quor_dht_engine* e, const uint8_t target[32], uint64_t seq, const uint8_t* blob,
                                size_t len, quor_dht_callback cb, void* closure);
// A ping to an address (bootstrap); the send result.
int quor_dht_engine_ping_node(quor_dht_engine* e, const sockaddr* sa, socklen_t salen);
// Node counts of a family's table; good + dubious.
int quor_dht_engine_nodes(quor_dht_engine* e, int af, int* good, int* dubious, int* cached, int* incoming);
