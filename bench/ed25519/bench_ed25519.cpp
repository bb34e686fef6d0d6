// Ed25519 throughput: our signer and verifier against libsodium's crypto_sign,
// same keys, same messages, same run. The two sides take turns in short
// rounds, so that a neighbour's load or a clock change hits both alike.
// Prints operations per second, the ratios and the goal.
//
//   bench_ed25519 [seconds per operation, both sides together]
#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "quor-core/crypto/ed25519/ed25519.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Pair {
  double ours;
  double theirs;
};

// Runs each side for about 20 ms in turn until `seconds` have passed; the
// operations per second of each over the time it actually ran.
Pair interleaved(const std::function<void()>& ours, const std::function<void()>& theirs, double seconds) {
  const double round = 0.02;
  long n[2] = {0, 0};
  double spent[2] = {0, 0};
  const std::function<void()>* side[2] = {&ours, &theirs};
  for (int r = 0; spent[0] + spent[1] < seconds; r++) {
    int s = r % 2;
    const auto t0 = Clock::now();
    double e = 0;
    do {
      for (int i = 0; i < 16; i++) (*side[s])();
      n[s] += 16;
      e = std::chrono::duration<double>(Clock::now() - t0).count();
    } while (e < round);
    spent[s] += e;
  }
  return {n[0] / spent[0], n[1] / spent[1]};
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? atof(argv[1]) : 2.0;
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
  const Pair sign = interleaved([&] { quor_ed25519_sign(sig, msg.data(), msg.size(), sk); },
                                [&] { crypto_sign_detached(ssig, nullptr, msg.data(), msg.size(), ssk); }, seconds);
  const Pair verify = interleaved([&] { sink += quor_ed25519_verify(sig, msg.data(), msg.size(), pk); },
                                  [&] { sink += crypto_sign_verify_detached(ssig, msg.data(), msg.size(), spk); },
                                  seconds);
  const Pair keypair = interleaved([&] { quor_ed25519_keypair(pk, sk, seed); },
                                   [&] { crypto_sign_seed_keypair(spk, ssk, seed); }, seconds);

  if (sink == -1) puts("");  // keeps the verify loops from being optimised away
  printf("%-10s %14s %14s %8s %8s\n", "operation", "ours/s", "libsodium/s", "ratio", "goal");
  printf("%-10s %14.0f %14.0f %8.2f %8s\n", "sign", sign.ours, sign.theirs, sign.ours / sign.theirs, ">= 1.00");
  printf("%-10s %14.0f %14.0f %8.2f %8s\n", "verify", verify.ours, verify.theirs, verify.ours / verify.theirs, "-");
  printf("%-10s %14.0f %14.0f %8.2f %8s\n", "keypair", keypair.ours, keypair.theirs, keypair.ours / keypair.theirs,
         "-");
  return 0;
}
