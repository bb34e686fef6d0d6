// Any datagram given to the DHT: the message reader must stay within the
// datagram, and the engine must answer or drop it without reading or
// writing out of bounds, whatever its kind, lengths and node lists. A
// presence blob from the network goes through the same verification.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "quor-core/base/platform.h"
#include "quor-core/dht/engine.h"
#include "quor-core/dht/presence.h"
#include "quor-core/dht/wire.h"

namespace {

time_t fake_now = 1000000;
uint32_t rng_state = 1;

ssize_t drop(void*, int, const uint8_t*, size_t n, int, const sockaddr*, socklen_t) { return static_cast<ssize_t>(n); }
void hash(uint8_t* out, size_t outlen, const uint8_t* a, size_t alen, const uint8_t*, size_t, const uint8_t*, size_t) {
  // Any stable mixing does here: the fuzzer is after bounds, not tokens.
  memset(out, 0, outlen);
  for (size_t i = 0; i < alen; i++) out[i % outlen] ^= a[i];
}
int bytes(void*, uint8_t* b, size_t n) {
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(i * 31 + 7);
  return 0;
}
long rnd(void*) {
  rng_state = rng_state * 1103515245u + 12345u;
  return static_cast<long>(rng_state >> 1);
}
time_t clock_now(void*) { return fake_now; }

quor_dht_engine* engine() {
  static quor_dht_engine* e = [] {
    quor_platform_install_host_hooks();
    auto* en = new quor_dht_engine;
    quor_dht_host h{};
    h.send = drop;
    h.hash = hash;
    h.random_bytes = bytes;
    h.random = rnd;
    h.now = clock_now;
    h.mutable_valid = [](void*, const uint8_t* target, uint64_t seq, const uint8_t* blob, size_t len) {
      return quor_dht_presence_check(target, seq, blob, len);
    };
    uint8_t id[32];
    memset(id, 0x42, 32);
    quor_dht_engine_init(en, h, 3, 4, id, reinterpret_cast<const uint8_t*>("QU\0\0"));
    return en;
  }();
  return e;
}

void ignore(void*, int, const uint8_t*, const void*, size_t) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > QUOR_DHT_DATAGRAM_MAX) return 0;
  // The datagram alone in its buffer, followed by the zero byte the host appends.
  std::vector<uint8_t> buf(data, data + size);
  buf.push_back(0);

  quor_dht_message m;
  quor_dht_parse(buf.data(), size, &m);

  // The same bytes to a running engine, from an IPv4 and an IPv6 source.
  quor_dht_engine* e = engine();
  fake_now++;
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(static_cast<uint16_t>(6881 + (size % 7)));
  v4.sin_addr.s_addr = htonl(0x0A000001u + static_cast<uint32_t>(size % 200));
  time_t sleep;
  quor_dht_engine_periodic(e, buf.data(), size, reinterpret_cast<sockaddr*>(&v4), sizeof v4, &sleep, ignore, nullptr);
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(6881);
  inet_pton(AF_INET6, "2001:db8::5", &v6.sin6_addr);
  quor_dht_engine_periodic(e, buf.data(), size, reinterpret_cast<sockaddr*>(&v6), sizeof v6, &sleep, ignore, nullptr);

  static const uint8_t key[1][32] = {{1}};
  static const uint8_t uid[32] = {2};
  quor_dht_presence_record rec;
  quor_dht_presence_verify(data, size, uid, key, 1, &rec);
  quor_dht_presence_check(uid, size, data, size);
  return 0;
}
