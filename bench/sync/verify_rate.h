// What both sync benches measure themselves against: the single-core Ed25519 verify rate,
// taken in the same run so a busy machine weighs on both sides alike.
#pragma once
#include <chrono>
#include <cstdint>

#include "quor-core/crypto/ed25519/ed25519.h"

namespace bench_sync {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Signatures verified per second on this thread over about `seconds`.
inline double verify_rate(double seconds) {
  uint8_t pub[32], priv[64], seed[32] = {7}, sig[64];
  quor_ed25519_keypair(pub, priv, seed);
  uint8_t msg[96] = {1};
  quor_ed25519_sign(sig, msg, sizeof msg, priv);
  int n = 0;
  const auto start = Clock::now();
  while (seconds_since(start) < seconds) {
    for (int i = 0; i < 50; i++) n += quor_ed25519_verify(sig, msg, sizeof msg, pub);
  }
  return n / seconds_since(start);
}

}  // namespace bench_sync
