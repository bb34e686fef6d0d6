/*
 * Derives keys, signs and verifies on top of the point, scalar and SHA-512 code beside it. Key
 * derivation and signing both go through expand_seed, so they agree on the secret scalar; signing
 * and verifying both go through challenge, so they agree on k. Signing uses no randomness: the
 * nonce comes from the secret prefix and the message. Only seed generation asks the system for
 * random bytes.
 */
#include "quor-core/crypto/ed25519/ed25519.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/random.h>
#include <unistd.h>

#include "quor-core/crypto/ed25519/point.h"
#include "quor-core/crypto/ed25519/scalar.h"
#include "quor-core/crypto/ed25519/sha512.h"

using namespace quor_ed25519;

namespace {

// A plain memset of a buffer that is never read again may be optimised away; explicit_bzero is
// not.
void wipe(void* p, size_t n) { explicit_bzero(p, n); }

// Secret scalar and nonce prefix of a seed.
void expand_seed(uint8_t scalar[32], uint8_t prefix[32], const uint8_t seed[32]) {
  uint8_t h[64];
  quor_sha512(seed, 32, h);
  // Clears the low three bits, making the scalar a multiple of 8; the next two lines clear bit 255
  // and set bit 254.
  h[0] &= 248;
  h[31] &= 127;
  h[31] |= 64;
  memcpy(scalar, h, 32);
  memcpy(prefix, h + 32, 32);
  wipe(h, sizeof h);
}

// k = SHA-512(R || A || M) mod L
void challenge(uint8_t k[32], const uint8_t R[32], const uint8_t A[32], const uint8_t* m, size_t n) {
  quor_sha512_ctx ctx;
  uint8_t h[64];
  quor_sha512_init(&ctx);
  quor_sha512_update(&ctx, R, 32);
  quor_sha512_update(&ctx, A, 32);
  quor_sha512_update(&ctx, m, n);
  quor_sha512_final(&ctx, h);
  sc_reduce(k, h);
}

// [8]A is the neutral point exactly for the points of order 1, 2, 4 and 8.
bool small_order(const ge_p3& A) {
  static const uint8_t eight[32] = {8};
  static const uint8_t zero[32] = {0};
  static const uint8_t neutral[32] = {1};
  uint8_t e[32];
  ge_double_scalarmult_vartime_tobytes(e, eight, A, zero);
  return memcmp(e, neutral, 32) == 0;
}

}  // namespace

// A key that does not decode also gives 0, so 0 does not mean the key is valid.
int quor_ed25519_small_order(const uint8_t public_key[32]) {
  ge_p3 A;
  return ge_frombytes(A, public_key) && small_order(A);
}

void quor_ed25519_keypair(uint8_t public_key[32], uint8_t private_key[64], const uint8_t seed[32]) {
  uint8_t a[32], prefix[32];
  expand_seed(a, prefix, seed);
  ge_p3 A;
  ge_scalarmult_base(A, a);
  ge_tobytes(public_key, A);
  // The seed may already lie at the start of private_key, hence memmove.
  memmove(private_key, seed, 32);
  memcpy(private_key + 32, public_key, 32);
  wipe(a, sizeof a);
  wipe(prefix, sizeof prefix);
  wipe(&A, sizeof A);
}

void quor_ed25519_sign(uint8_t signature[64], const uint8_t* message, size_t message_len,
                       const uint8_t private_key[64]) {
  uint8_t a[32], prefix[32], nonce_hash[64], r[32], k[32], R[32];
  expand_seed(a, prefix, private_key);

  // The same key and message give the same nonce r, and so the same signature.
  quor_sha512_ctx ctx;
  quor_sha512_init(&ctx);
  quor_sha512_update(&ctx, prefix, 32);
  quor_sha512_update(&ctx, message, message_len);
  quor_sha512_final(&ctx, nonce_hash);
  sc_reduce(r, nonce_hash);

  ge_p3 Rp;
  ge_scalarmult_base(Rp, r);
  ge_tobytes(R, Rp);

  challenge(k, R, private_key + 32, message, message_len);
  // The message may share memory with the signature; write it only now.
  memcpy(signature, R, 32);
  sc_muladd(signature + 32, k, a, r);

  wipe(a, sizeof a);
  wipe(prefix, sizeof prefix);
  wipe(nonce_hash, sizeof nonce_hash);
  wipe(r, sizeof r);
  wipe(&Rp, sizeof Rp);
}

int quor_ed25519_verify(const uint8_t signature[64], const uint8_t* message, size_t message_len,
                        const uint8_t public_key[32]) {
  if (!signature || !public_key || (!message && message_len != 0)) return 0;
  // Full S < L: a signature with S + L would otherwise verify as a second,
  // different encoding of the same signature.
  if (!sc_is_canonical(signature + 32)) return 0;
  ge_p3 A;
  // A key of small order makes [k]A vanish: one forged signature would pass
  // for every message.
  if (!ge_frombytes(A, public_key) || small_order(A)) return 0;
  ge_p3 minusA;
  // Signing made S = k*a + r, so [S]B + [k](-A) is [r]B, which must encode to R.
  ge_neg(minusA, A);

  uint8_t k[32], check[32];
  challenge(k, signature, public_key, message, message_len);
  ge_double_scalarmult_vartime_tobytes(check, k, minusA, signature + 32);

  unsigned diff = 0;
  for (int i = 0; i < 32; i++) diff |= check[i] ^ signature[i];
  return diff == 0;
}

int quor_ed25519_random_seed(uint8_t seed[32]) {
  size_t got = 0;
  while (got < 32) {
    ssize_t n = getrandom(seed + got, 32 - got, 0);
    if (n > 0) {
      got += (size_t)n;
      continue;
    }
    // An interrupted call is repeated; any other failure falls through to the device file.
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  if (got == 32) return 0;
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return QUOR_ERR_IO;
  // Starts over, replacing whatever getrandom delivered.
  got = 0;
  while (got < 32) {
    ssize_t n = read(fd, seed + got, 32 - got);
    if (n > 0) {
      got += (size_t)n;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  close(fd);
  return got == 32 ? QUOR_OK : QUOR_ERR_IO;
}
