// peer.send throughput between two quor-core processes on loopback, against
// Mbed TLS AES-128-GCM sealing and opening the same messages in this process.
// Every message is sealed by one core and opened by the other, so the
// cipher's seal+open rate is what this design can reach at best. The two
// are measured in alternating rounds so that load from elsewhere hits both.
//
//   bench_links [rounds] [only this message size]
#include <mbedtls/gcm.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "two_cores.h"

using namespace bench;

namespace {

// Seconds for `count` seals and opens of `size` bytes with one key.
double run_cipher(size_t size, int count) {
  mbedtls_gcm_context gcm;
  mbedtls_gcm_init(&gcm);
  uint8_t key[16] = {1, 2, 3}, iv[12] = {0}, tag[16];
  mbedtls_gcm_setkey(&gcm, MBEDTLS_CIPHER_ID_AES, key, 128);
  std::vector<uint8_t> plain(size, 0x5A), sealed(size), opened(size);
  auto t0 = Clock::now();
  for (int i = 0; i < count; i++) {
    iv[11] = static_cast<uint8_t>(i);
    mbedtls_gcm_crypt_and_tag(&gcm, MBEDTLS_GCM_ENCRYPT, size, iv, sizeof iv, nullptr, 0, plain.data(), sealed.data(),
                              sizeof tag, tag);
    if (mbedtls_gcm_auth_decrypt(&gcm, size, iv, sizeof iv, nullptr, 0, tag, sizeof tag, sealed.data(),
                                 opened.data()) != 0)
      std::abort();
  }
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  mbedtls_gcm_free(&gcm);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  const size_t only = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 0;
  Node a, b;
  if (!start(a, wsid_of(1), "alice", {"x"}) || !start(b, wsid_of(2), "bob", {"x"})) {
    fprintf(stderr, "cores did not start\n");
    return 1;
  }
  if (!link(a, b)) {
    fprintf(stderr, "cores did not connect\n");
    return 1;
  }
  const int window = 4;
  printf("peer.send A->B, %d requests in flight; cipher: Mbed TLS AES-128-GCM seal+open, one thread\n", window);
  printf("%-10s %12s %12s %14s %8s %8s\n", "size", "peer.send/s", "MB/s", "cipher MB/s", "ratio", "goal");
  struct Size {
    size_t bytes;
    int count;
  } sizes[] = {{1024, 4000}, {16384, 2000}, {262144, 400}};
  for (const auto& s : sizes) {
    if (only && s.bytes != only) continue;
    double peer_s = 0, cipher_s = 0;
    bool ok = true;
    // The notices of the new link arrive first; the receiver skips them.
    for (int r = 0; r < rounds; r++) {
      bool round_ok = false;
      peer_s += run_peer_send(a, b, s.bytes, s.count, window, &round_ok);
      ok = ok && round_ok;
      cipher_s += run_cipher(s.bytes, s.count);
    }
    const double mb = static_cast<double>(s.bytes) * s.count * rounds / 1e6;
    printf("%-10zu %12.0f %12.1f %14.1f %8.3f %8s%s\n", s.bytes, s.count * rounds / peer_s, mb / peer_s, mb / cipher_s,
           cipher_s / peer_s, s.bytes == 262144 ? ">= 0.50" : "-", ok ? "" : "  (incomplete)");
  }
  printf("ratio = peer.send MB/s / cipher seal+open MB/s\n");
  stop(a);
  stop(b);
  return 0;
}
