// What the DHT refuses and what it proves: the address filter, the blacklist
// of broken nodes, the rate limiter of incoming queries and the write tokens
// with their two secrets. Plain data; the engine owns one.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

constexpr int QUOR_DHT_BLACKLIST_SLOTS = 10;
constexpr int32_t QUOR_DHT_RATE_MAX = 400;

struct quor_dht_guard {
  uint8_t secret[8];
  uint8_t old_secret[8];
  time_t rotate_time;
  int32_t rate_tokens;
  time_t rate_time;
  sockaddr_storage blacklist[QUOR_DHT_BLACKLIST_SLOTS];
  socklen_t blacklist_len[QUOR_DHT_BLACKLIST_SLOTS];
  int next_blacklisted;
};

using quor_dht_hash_fn = void (*)(uint8_t* out, size_t outlen, const uint8_t* a, size_t alen, const uint8_t* b,
                                  size_t blen, const uint8_t* c, size_t clen);

// True when a datagram from sa, or a node at sa, must be ignored: port 0, or
// IPv4 0/8, 127/8, 224/3; IPv6 ff00::/8, fe80::/10, ::, ::1, ::ffff:0:0/96;
// any other family.
bool quor_dht_address_filtered(const sockaddr* sa, socklen_t salen);

// The token of an address under a secret: the first 8 bytes of
// hash(secret, address bytes, port least significant byte first).
void quor_dht_make_token(quor_dht_hash_fn hash, const uint8_t secret[8], const sockaddr* sa, uint8_t out[8]);
// Valid when 8 bytes long and made with the current or the previous secret.
bool quor_dht_token_valid(const quor_dht_guard* g, quor_dht_hash_fn hash, const sockaddr* sa, const uint8_t* token,
                          size_t len);
// The previous secret takes the current one, the current one gets new bytes.
void quor_dht_rotate_secrets(quor_dht_guard* g, const uint8_t fresh[8]);

// Takes one token for a query; false when the query must be dropped.
bool quor_dht_rate_take(quor_dht_guard* g, time_t now);

bool quor_dht_is_blacklisted(const quor_dht_guard* g, const sockaddr* sa, socklen_t salen);
// Into the next slot, the oldest entry making room.
void quor_dht_blacklist_add(quor_dht_guard* g, const sockaddr* sa, socklen_t salen);
