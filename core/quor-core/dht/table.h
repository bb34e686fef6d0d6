// The routing table of the DHT engine, one per address family: buckets of
// varying capacity ordered by their first id, where only the bucket holding
// the own id splits (128, 64, 32, 16, 8, 8 ...). A full bucket never drops a
// good node: a newcomer waits as the bucket's cached candidate.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

struct quor_dht_engine;

constexpr int QUOR_DHT_BUCKET_CAPACITY = 128;

struct quor_dht_node {
  uint8_t id[32];
  sockaddr_storage ss;
  socklen_t sslen;
  time_t time;         // last time it confirmed itself, 0 = never
  time_t reply_time;   // last reply to a query of ours, 0 = never
  time_t pinged_time;  // of our last query
  int pinged;          // queries since its last reply
  quor_dht_node* next;
};

struct quor_dht_bucket {
  int af;
  uint8_t first[32];
  int count;
  int capacity;
  time_t time;  // last reply from a node of this range
  quor_dht_node* nodes;  // newest first
  sockaddr_storage cached;  // candidate node; sa_family 0 = none
  socklen_t cachedlen;
  quor_dht_bucket* next;
};

struct quor_dht_table {
  quor_dht_bucket* buckets;  // nullptr: the family has no table
  time_t grow_time;          // last time the own bucket saw a new node
};

// Confirmation of a node: named in a node list, sent us a query, replied to ours.
enum quor_dht_confirm { QUOR_DHT_CONFIRM_NAMED = 0, QUOR_DHT_CONFIRM_QUERY = 1, QUOR_DHT_CONFIRM_REPLY = 2 };

// -1, 0 or 1 as a is below, equal to or above b (256-bit big-endian).
int quor_dht_id_cmp(const uint8_t a[32], const uint8_t b[32]);
// -1, 0 or 1 as a is closer to target than b, as close, or farther.
int quor_dht_xor_cmp(const uint8_t a[32], const uint8_t b[32], const uint8_t target[32]);

// One empty bucket covering every id; QUOR_OK, or QUOR_ERR_NO_MEMORY.
int quor_dht_table_init(quor_dht_table* t, int af);
void quor_dht_table_free(quor_dht_table* t);
quor_dht_table* quor_dht_table_of(quor_dht_engine* e, int af);

quor_dht_bucket* quor_dht_find_bucket(quor_dht_engine* e, const uint8_t id[32], int af);
quor_dht_node* quor_dht_find_node(quor_dht_engine* e, const uint8_t id[32], int af);
bool quor_dht_node_good(const quor_dht_engine* e, const quor_dht_node* n);

// Takes note of a node; the node record, or nullptr when it was not taken.
quor_dht_node* quor_dht_node_new(quor_dht_engine* e, const uint8_t id[32], const sockaddr* sa, socklen_t salen,
                                 quor_dht_confirm confirm);
// We sent node a query: its pinged count rises; at 3 the bucket's candidate is pinged.
void quor_dht_pinged(quor_dht_engine* e, quor_dht_node* n, quor_dht_bucket* b);
// A broken node: marked for expiry, dropped from every search, its address blacklisted.
void quor_dht_blacklist_node(quor_dht_engine* e, const uint8_t* id, const sockaddr* sa, socklen_t salen);
// Splits the own bucket; false when it cannot split.
bool quor_dht_bucket_split(quor_dht_engine* e, quor_dht_bucket* b);

// Removes nodes with pinged >= 4 from every bucket and sets the next expiry time.
void quor_dht_expire_buckets(quor_dht_engine* e, int af);
// Refreshes one stale bucket; true when a query was sent.
bool quor_dht_bucket_maintenance(quor_dht_engine* e, int af);
// A find_node near the own id; true when the family has a table.
bool quor_dht_neighbourhood_maintenance(quor_dht_engine* e, int af);
// The maintenance schedule, run when the confirm time is reached.
void quor_dht_maintenance(quor_dht_engine* e);

// Up to 8 compact entries (38 or 50 bytes) of good nodes closest to target,
// nearest first, written to out; the number of entries.
int quor_dht_closest_good_nodes(quor_dht_engine* e, const uint8_t target[32], int af, uint8_t* out);
