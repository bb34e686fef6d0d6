/*
 * Arithmetic on little-endian scalars modulo L, which lies just above 2^252. sc_reduce and
 * sc_muladd each fill eight 64-bit limbs and hand them to barrett, which estimates the quotient
 * with kMu and corrects the remainder by cond_sub_l. sc_is_canonical only compares with L and
 * reduces nothing.
 */
#include "quor-core/crypto/ed25519/scalar.h"

#include <cstring>

namespace quor_ed25519 {

namespace {

typedef unsigned __int128 u128;

const uint64_t kL[5] = {0x5812631a5cf5d3edULL, 0x14def9dea2f79cd6ULL, 0, 0x1000000000000000ULL, 0};
// floor(2^512 / L), for Barrett reduction with base 2^64 and k = 4.
const uint64_t kMu[5] = {0xed9ce5a30a2c131bULL, 0x2106215d086329a7ULL, 0xffffffffffffffebULL,
                         0xffffffffffffffffULL, 0x000000000000000fULL};

uint64_t load64(const uint8_t* p) {
  uint64_t x = 0;
  for (int j = 7; j >= 0; j--) x = (x << 8) | p[j];
  return x;
}

void store64(uint8_t* p, uint64_t x) {
  for (int j = 0; j < 8; j++) p[j] = (uint8_t)(x >> (8 * j));
}

// r = r - L when r >= L; r has 5 limbs.
void cond_sub_l(uint64_t r[5]) {
  uint64_t t[5];
  uint64_t borrow = 0;
  for (int i = 0; i < 5; i++) {
    u128 d = (u128)r[i] - kL[i] - borrow;
    t[i] = (uint64_t)d;
    // A negative difference wraps in 128 bits and sets the high half, so its lowest bit is the
    // borrow.
    borrow = (uint64_t)(d >> 64) & 1;
  }
  const uint64_t keep = 0 - borrow;  // all ones when r < L
  for (int i = 0; i < 5; i++) r[i] = (r[i] & keep) | (t[i] & ~keep);
}

// x (8 limbs, below 2^512) mod L into 32 bytes.
void barrett(uint8_t out[32], const uint64_t x[8]) {
  // q3 = floor(floor(x / 2^192) * mu / 2^320)
  const uint64_t* q1 = x + 3;  // 5 limbs
  uint64_t q2[10] = {0};
  for (int i = 0; i < 5; i++) {
    uint64_t carry = 0;
    for (int j = 0; j < 5; j++) {
      // Cannot overflow: (2^64 - 1)^2 + 2 * (2^64 - 1) is exactly 2^128 - 1.
      u128 p = (u128)q1[i] * kMu[j] + q2[i + j] + carry;
      q2[i + j] = (uint64_t)p;
      carry = (uint64_t)(p >> 64);
    }
    q2[i + 5] = carry;
  }
  const uint64_t* q3 = q2 + 5;
  // r2 = q3 * L mod 2^320
  uint64_t r2[5] = {0};
  for (int i = 0; i < 5; i++) {
    uint64_t carry = 0;
    // Products at or above limb 5 are multiples of 2^320 and are dropped.
    for (int j = 0; i + j < 5; j++) {
      u128 p = (u128)q3[i] * kL[j] + r2[i + j] + carry;
      r2[i + j] = (uint64_t)p;
      carry = (uint64_t)(p >> 64);
    }
  }
  // r = (x mod 2^320) - r2 mod 2^320, known to be below 3L.
  uint64_t r[5];
  uint64_t borrow = 0;
  for (int i = 0; i < 5; i++) {
    u128 d = (u128)x[i] - r2[i] - borrow;
    r[i] = (uint64_t)d;
    borrow = (uint64_t)(d >> 64) & 1;
  }
  // Two subtractions cover the whole range below 3L: 2L + 5 becomes L + 5, then 5. The result fits
  // in four limbs, so r[4] is zero and is not stored.
  cond_sub_l(r);
  cond_sub_l(r);
  for (int i = 0; i < 4; i++) store64(out + 8 * i, r[i]);
}

}  // namespace

void sc_reduce(uint8_t out[32], const uint8_t s[64]) {
  uint64_t x[8];
  for (int i = 0; i < 8; i++) x[i] = load64(s + 8 * i);
  barrett(out, x);
}

// Computes (a * b + c) mod L. Any 32-byte inputs fit, since the sum is at most 2^512 - 2^256.
// Inputs are loaded before out is written, so out may overlap them.
void sc_muladd(uint8_t out[32], const uint8_t a[32], const uint8_t b[32], const uint8_t c[32]) {
  uint64_t al[4], bl[4];
  uint64_t x[8] = {0};
  for (int i = 0; i < 4; i++) {
    al[i] = load64(a + 8 * i);
    bl[i] = load64(b + 8 * i);
    // c starts in the low limbs, so the multiplication loop adds it along the way.
    x[i] = load64(c + 8 * i);
  }
  for (int i = 0; i < 4; i++) {
    uint64_t carry = 0;
    for (int j = 0; j < 4; j++) {
      u128 p = (u128)al[i] * bl[j] + x[i + j] + carry;
      x[i + j] = (uint64_t)p;
      carry = (uint64_t)(p >> 64);
    }
    x[i + 4] = carry;  // untouched so far
  }
  barrett(out, x);
}

bool sc_is_canonical(const uint8_t s[32]) {
  uint64_t borrow = 0;
  for (int i = 0; i < 4; i++) {
    u128 d = (u128)load64(s + 8 * i) - kL[i] - borrow;
    borrow = (uint64_t)(d >> 64) & 1;
  }
  // A final borrow means s < L: L - 1 is accepted, L itself is not.
  return borrow == 1;
}

}  // namespace quor_ed25519
