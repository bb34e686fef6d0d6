// The two stores of the DHT: peers announced per info-hash, and mutable
// items (an opaque blob with a sequence number under a 32-byte target). Both
// are bounded; a full store keeps nothing more and says so in its result.
// The mutable store's room is shared per source address: one address holds
// at most QUOR_DHT_MUTABLE_PER_SOURCE items, so it cannot fill the store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "quor-core/dht/wire.h"

constexpr int QUOR_DHT_STORAGE_MAX = 16384;  // info-hashes
constexpr int QUOR_DHT_PEERS_MAX = 2048;     // peers per info-hash
constexpr int QUOR_DHT_MUTABLE_MAX = 4096;
constexpr int QUOR_DHT_MUTABLE_PER_SOURCE = 32;
constexpr time_t QUOR_DHT_PEER_TTL = 1920;
constexpr time_t QUOR_DHT_MUTABLE_TTL = 7200;

struct quor_dht_peer {
  time_t time;  // of its last announce
  uint8_t ip[16];
  uint16_t len;  // 4 or 16
  uint16_t port;
};

struct quor_dht_storage {
  uint8_t id[32];
  int numpeers, maxpeers;
  quor_dht_peer* peers;
  quor_dht_storage* next;
};

struct quor_dht_peer_store {
  quor_dht_storage* head;
  int count;
};

struct quor_dht_mutable_item {
  uint8_t target[32];
  uint64_t seq;
  uint8_t blob[QUOR_DHT_BLOB_MAX];
  uint32_t blob_len;
  time_t time;  // stored
  uint8_t source[16];  // the address that put it
  uint8_t source_len;  // 4 or 16; 0: this node's own or what its searches found
  quor_dht_mutable_item* next;
};

struct quor_dht_mutable_store {
  quor_dht_mutable_item* head;  // newest first
  int count;
};

// Records a peer (ip of 4 or 16 bytes) under id, or refreshes its time.
// 1 stored or refreshed, 0 when a bound or memory kept it out.
int quor_dht_peer_store_put(quor_dht_peer_store* s, const uint8_t id[32], const uint8_t* ip, int ip_len, uint16_t port,
                            time_t now);
quor_dht_storage* quor_dht_peer_store_find(quor_dht_peer_store* s, const uint8_t id[32]);
// Drops peers older than the TTL and records left empty.
void quor_dht_peer_store_expire(quor_dht_peer_store* s, time_t now);
void quor_dht_peer_store_free(quor_dht_peer_store* s);

// Stores a blob put from source (source_len 4 or 16; 0 for none). 1 stored
// (also when the same seq and blob are held: their time is renewed), 0 when
// the stored item's seq is not lower, QUOR_ERR_FULL when 4096 items are held
// or a new target would give source more than its share, QUOR_ERR_NO_MEMORY,
// or QUOR_ERR_SIZE for a blob not of 1 to 1152 bytes.
int quor_dht_mutable_put(quor_dht_mutable_store* s, const uint8_t target[32], uint64_t seq, const uint8_t* blob,
                         size_t len, const uint8_t* source, int source_len, time_t now);
quor_dht_mutable_item* quor_dht_mutable_find(quor_dht_mutable_store* s, const uint8_t target[32]);
void quor_dht_mutable_expire(quor_dht_mutable_store* s, time_t now);
void quor_dht_mutable_free(quor_dht_mutable_store* s);

// fn(user, item) for the items newest first until one returns nonzero; the
// number of calls that returned 0. With no fn, the number of items.
using quor_dht_mutable_fn = int (*)(void* user, const quor_dht_mutable_item* item);
int quor_dht_mutable_foreach(const quor_dht_mutable_store* s, quor_dht_mutable_fn fn, void* user);
