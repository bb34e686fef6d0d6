// Ed25519 throughput: our signer and verifier against libsodium's crypto_sign,
// same keys, same messages, same run. Prints operations per second and ratios.
#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "quor-core/crypto/ed25519/ed25519.h"

namespace {

using Clock = std::chrono::steady_clock;

template <typename F>
double per_second(F&& op, double min_seconds) {
  long n = 0;
  const auto start = Clock::now();
  double elapsed = 0;
  do {
    for (int i = 0; i < 64; i++) op();
    n += 64;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (elapsed < min_seconds);
  return n / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? atof(argv[1]) : 1.0;
  if (sodium_init() < 0) {
    fprintf(stderr, "libsodium failed to start\n");
    return 1;
  }
  uint8_t seed[32], pk[32], sk[64], spk[32], ssk[64];
  if (quor_ed25519_random_seed(seed) != 0) return 1;
  quor_ed25519_keypair(pk, sk, seed);
  crypto_sign_seed_keypair(spk, ssk, seed);
  if (memcmp(pk, spk, 32) != 0) {
    fprintf(stderr, "public keys differ\n");
    return 1;
  }
  std::vector<uint8_t> msg(64, 0x5a);  // an identity signature's input is 32 bytes; edits are short
  uint8_t sig[64], ssig[64];
  quor_ed25519_sign(sig, msg.data(), msg.size(), sk);
  crypto_sign_detached(ssig, nullptr, msg.data(), msg.size(), ssk);
  if (memcmp(sig, ssig, 64) != 0 || !quor_ed25519_verify(ssig, msg.data(), msg.size(), pk) ||
      crypto_sign_verify_detached(sig, msg.data(), msg.size(), spk) != 0) {
    fprintf(stderr, "signatures disagree\n");
    return 1;
  }

  int sink = 0;
  const double ours_sign = per_second([&] { quor_ed25519_sign(sig, msg.data(), msg.size(), sk); }, seconds);
  const double sodium_sign =
      per_second([&] { crypto_sign_detached(ssig, nullptr, msg.data(), msg.size(), ssk); }, seconds);
  const double ours_verify =
      per_second([&] { sink += quor_ed25519_verify(sig, msg.data(), msg.size(), pk); }, seconds);
  const double sodium_verify =
      per_second([&] { sink += crypto_sign_verify_detached(ssig, msg.data(), msg.size(), spk); }, seconds);
  const double ours_keypair = per_second([&] { quor_ed25519_keypair(pk, sk, seed); }, seconds);
  const double sodium_keypair = per_second([&] { crypto_sign_seed_keypair(spk, ssk, seed); }, seconds);

  if (sink == -1) puts("");  // keeps the verify loops from being optimised away
  printf("%-10s %14s %14s %8s\n", "operation", "ours/s", "libsodium/s", "ratio");
  printf("%-10s %14.0f %14.0f %8.2f\n", "sign", ours_sign, sodium_sign, ours_sign / sodium_sign);
  printf("%-10s %14.0f %14.0f %8.2f\n", "verify", ours_verify, sodium_verify, ours_verify / sodium_verify);
  printf("%-10s %14.0f %14.0f %8.2f\n", "keypair", ours_keypair, sodium_keypair, ours_keypair / sodium_keypair);
  return 0;
}
