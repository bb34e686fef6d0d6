/*
 * Decides which peer addresses to ignore, makes and checks tokens bound to an address and port,
 * meters queries and remembers a fixed number of blacklisted addresses. The state lives in a
 * quor_dht_guard that the caller passes in, while the filter and the token maker need none. The
 * hash, the time and the fresh secret bytes arrive as arguments. A token made with the current
 * secret survives one rotation and fails after the second.
 */
#include "quor-core/dht/guard.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>

bool quor_dht_address_filtered(const sockaddr* sa, socklen_t salen) {
  if (sa->sa_family == AF_INET && salen >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
    const auto* a = reinterpret_cast<const uint8_t*>(&sin->sin_addr);
    if (sin->sin_port == 0) return true;
    return a[0] == 0 || a[0] == 127 || a[0] >= 224;
  }
  if (sa->sa_family == AF_INET6 && salen >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
    const uint8_t* a = sin6->sin6_addr.s6_addr;
    if (sin6->sin6_port == 0) return true;
    if (a[0] == 0xFF) return true;
    // The mask keeps the top two bits of the second byte, so fe80 to febf match and fec0 does not.
    if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return true;
    static const uint8_t zeros[16] = {0};
    static const uint8_t v4mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (memcmp(a, zeros, 15) == 0 && (a[15] == 0 || a[15] == 1)) return true;
    return memcmp(a, v4mapped, 12) == 0;
  }
  return true;
}

void quor_dht_make_token(quor_dht_hash_fn hash, const uint8_t secret[8], const sockaddr* sa, uint8_t out[8]) {
  const uint8_t* addr;
  size_t addr_len;
  uint16_t port;
  if (sa->sa_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
    addr = reinterpret_cast<const uint8_t*>(&sin->sin_addr);
    addr_len = 4;
    port = ntohs(sin->sin_port);
  } else {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
    addr = sin6->sin6_addr.s6_addr;
    addr_len = 16;
    port = ntohs(sin6->sin6_port);
  }
  // Splitting the port by hand gives the same token on any host byte order: 6881 (0x1AE1) becomes
  // E1 1A.
  const uint8_t port_le[2] = {static_cast<uint8_t>(port & 0xFF), static_cast<uint8_t>(port >> 8)};
  hash(out, 8, secret, 8, addr, addr_len, port_le, 2);
}

bool quor_dht_token_valid(const quor_dht_guard* g, quor_dht_hash_fn hash, const sockaddr* sa, const uint8_t* token,
                          size_t len) {
  if (len != 8) return false;
  uint8_t t[8];
  quor_dht_make_token(hash, g->secret, sa, t);
  if (memcmp(t, token, 8) == 0) return true;
  quor_dht_make_token(hash, g->old_secret, sa, t);
  return memcmp(t, token, 8) == 0;
}

void quor_dht_rotate_secrets(quor_dht_guard* g, const uint8_t fresh[8]) {
  // The old secret must be saved first, or outstanding tokens would stop validating at once.
  memcpy(g->old_secret, g->secret, 8);
  memcpy(g->secret, fresh, 8);
}

bool quor_dht_rate_take(quor_dht_guard* g, time_t now) {
  if (g->rate_tokens == 0) {
    // Refills only once empty, at 100 a second: two seconds after the last refill gives 200, four
    // or more give 400. A clock set back gives 0.
    time_t refill = std::min<time_t>(QUOR_DHT_RATE_MAX, 100 * (now - g->rate_time));
    g->rate_tokens = static_cast<int32_t>(std::max<time_t>(refill, 0));
    g->rate_time = now;
  }
  if (g->rate_tokens == 0) return false;
  g->rate_tokens--;
  return true;
}

bool quor_dht_is_blacklisted(const quor_dht_guard* g, const sockaddr* sa, socklen_t salen) {
  for (int i = 0; i < QUOR_DHT_BLACKLIST_SLOTS; i++) {
    if (g->blacklist_len[i] == salen && memcmp(&g->blacklist[i], sa, salen) == 0) return true;
  }
  return false;
}

void quor_dht_blacklist_add(quor_dht_guard* g, const sockaddr* sa, socklen_t salen) {
  socklen_t n = std::min<socklen_t>(salen, sizeof(sockaddr_storage));
  memcpy(&g->blacklist[g->next_blacklisted], sa, n);
  g->blacklist_len[g->next_blacklisted] = n;
  g->next_blacklisted = (g->next_blacklisted + 1) % QUOR_DHT_BLACKLIST_SLOTS;
}
