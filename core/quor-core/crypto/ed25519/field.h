// Arithmetic modulo p = 2^255 - 19 in radix 2^51: five 64-bit limbs, products in
// unsigned __int128. Every function runs in time independent of the values.
//
// Limb bounds: fe_mul/fe_sq/fe_sub/fe_carry return limbs below 2^51 + 2^13.
// fe_add does not carry: its output may feed fe_mul/fe_sq, or be the subtrahend
// of fe_sub (which tolerates limbs up to 2^53), but must not be added again.
#ifndef QUOR_ED25519_FIELD_H
#define QUOR_ED25519_FIELD_H

#include <cstdint>
#include <cstring>

namespace quor_ed25519 {

typedef unsigned __int128 u128;

struct fe {
  uint64_t v[5];
};

static const uint64_t kMask51 = (uint64_t(1) << 51) - 1;

static inline void fe_0(fe& h) { h = fe{{0, 0, 0, 0, 0}}; }
static inline void fe_1(fe& h) { h = fe{{1, 0, 0, 0, 0}}; }

static inline void fe_add(fe& h, const fe& f, const fe& g) {
  for (int i = 0; i < 5; i++) h.v[i] = f.v[i] + g.v[i];
}

static inline void fe_carry(fe& h) {
  uint64_t c;
  c = h.v[0] >> 51; h.v[0] &= kMask51; h.v[1] += c;
  c = h.v[1] >> 51; h.v[1] &= kMask51; h.v[2] += c;
  c = h.v[2] >> 51; h.v[2] &= kMask51; h.v[3] += c;
  c = h.v[3] >> 51; h.v[3] &= kMask51; h.v[4] += c;
  c = h.v[4] >> 51; h.v[4] &= kMask51; h.v[0] += c * 19;
}

// h = f - g, computed as f + 4p - g so no limb goes negative.
static inline void fe_sub(fe& h, const fe& f, const fe& g) {
  h.v[0] = (f.v[0] + 0x1FFFFFFFFFFFB4ULL) - g.v[0];
  h.v[1] = (f.v[1] + 0x1FFFFFFFFFFFFCULL) - g.v[1];
  h.v[2] = (f.v[2] + 0x1FFFFFFFFFFFFCULL) - g.v[2];
  h.v[3] = (f.v[3] + 0x1FFFFFFFFFFFFCULL) - g.v[3];
  h.v[4] = (f.v[4] + 0x1FFFFFFFFFFFFCULL) - g.v[4];
  fe_carry(h);
}

static inline void fe_neg(fe& h, const fe& f) {
  fe z;
  fe_0(z);
  fe_sub(h, z, f);
}

static inline void fe_reduce_wide(fe& h, u128 r0, u128 r1, u128 r2, u128 r3, u128 r4) {
  r1 += (uint64_t)(r0 >> 51);
  r2 += (uint64_t)(r1 >> 51);
  r3 += (uint64_t)(r2 >> 51);
  r4 += (uint64_t)(r3 >> 51);
  u128 t0 = (u128)((uint64_t)r0 & kMask51) + (r4 >> 51) * 19;
  h.v[0] = (uint64_t)t0 & kMask51;
  h.v[1] = ((uint64_t)r1 & kMask51) + (uint64_t)(t0 >> 51);
  h.v[2] = (uint64_t)r2 & kMask51;
  h.v[3] = (uint64_t)r3 & kMask51;
  h.v[4] = (uint64_t)r4 & kMask51;
}

static inline void fe_mul(fe& h, const fe& f, const fe& g) {
  const uint64_t f0 = f.v[0], f1 = f.v[1], f2 = f.v[2], f3 = f.v[3], f4 = f.v[4];
  const uint64_t g0 = g.v[0], g1 = g.v[1], g2 = g.v[2], g3 = g.v[3], g4 = g.v[4];
  const uint64_t g1_19 = g1 * 19, g2_19 = g2 * 19, g3_19 = g3 * 19, g4_19 = g4 * 19;
  u128 r0 = (u128)f0 * g0 + (u128)f1 * g4_19 + (u128)f2 * g3_19 + (u128)f3 * g2_19 + (u128)f4 * g1_19;
  u128 r1 = (u128)f0 * g1 + (u128)f1 * g0 + (u128)f2 * g4_19 + (u128)f3 * g3_19 + (u128)f4 * g2_19;
  u128 r2 = (u128)f0 * g2 + (u128)f1 * g1 + (u128)f2 * g0 + (u128)f3 * g4_19 + (u128)f4 * g3_19;
  u128 r3 = (u128)f0 * g3 + (u128)f1 * g2 + (u128)f2 * g1 + (u128)f3 * g0 + (u128)f4 * g4_19;
  u128 r4 = (u128)f0 * g4 + (u128)f1 * g3 + (u128)f2 * g2 + (u128)f3 * g1 + (u128)f4 * g0;
  fe_reduce_wide(h, r0, r1, r2, r3, r4);
}

static inline void fe_sq(fe& h, const fe& f) {
  const uint64_t f0 = f.v[0], f1 = f.v[1], f2 = f.v[2], f3 = f.v[3], f4 = f.v[4];
  const uint64_t f0_2 = f0 * 2, f1_2 = f1 * 2;
  const uint64_t f3_19 = f3 * 19, f4_19 = f4 * 19;
  const uint64_t f3_38 = f3 * 38, f4_38 = f4 * 38;
  u128 r0 = (u128)f0 * f0 + (u128)f1 * f4_38 + (u128)f2 * f3_38;
  u128 r1 = (u128)f0_2 * f1 + (u128)f3 * f3_19 + (u128)f2 * f4_38;
  u128 r2 = (u128)f0_2 * f2 + (u128)f1 * f1 + (u128)f3 * f4_38;
  u128 r3 = (u128)f0_2 * f3 + (u128)f1_2 * f2 + (u128)f4 * f4_19;
  u128 r4 = (u128)f0_2 * f4 + (u128)f1_2 * f3 + (u128)f2 * f2;
  fe_reduce_wide(h, r0, r1, r2, r3, r4);
}

static inline void fe_sq_n(fe& h, const fe& f, int n) {
  fe_sq(h, f);
  for (int i = 1; i < n; i++) fe_sq(h, h);
}

// Replaces f with g when b is 1; leaves it when b is 0.
static inline void fe_cmov(fe& f, const fe& g, unsigned b) {
  const uint64_t mask = 0 - (uint64_t)b;
  for (int i = 0; i < 5; i++) f.v[i] ^= mask & (f.v[i] ^ g.v[i]);
}

static inline void fe_frombytes(fe& h, const uint8_t s[32]) {
  uint64_t w[4];
  for (int i = 0; i < 4; i++) {
    uint64_t x = 0;
    for (int j = 7; j >= 0; j--) x = (x << 8) | s[8 * i + j];
    w[i] = x;
  }
  h.v[0] = w[0] & kMask51;
  h.v[1] = ((w[0] >> 51) | (w[1] << 13)) & kMask51;
  h.v[2] = ((w[1] >> 38) | (w[2] << 26)) & kMask51;
  h.v[3] = ((w[2] >> 25) | (w[3] << 39)) & kMask51;
  h.v[4] = (w[3] >> 12) & kMask51;  // the top bit (x sign of a point) is dropped
}

// Canonical little-endian encoding, fully reduced below p.
static inline void fe_tobytes(uint8_t s[32], const fe& f) {
  fe t = f;
  fe_carry(t);
  fe_carry(t);
  // t < 2p now; q = 1 exactly when t >= p, found from the carry out of t + 19.
  uint64_t q = (t.v[0] + 19) >> 51;
  q = (t.v[1] + q) >> 51;
  q = (t.v[2] + q) >> 51;
  q = (t.v[3] + q) >> 51;
  q = (t.v[4] + q) >> 51;
  t.v[0] += 19 * q;
  uint64_t c;
  c = t.v[0] >> 51; t.v[0] &= kMask51; t.v[1] += c;
  c = t.v[1] >> 51; t.v[1] &= kMask51; t.v[2] += c;
  c = t.v[2] >> 51; t.v[2] &= kMask51; t.v[3] += c;
  c = t.v[3] >> 51; t.v[3] &= kMask51; t.v[4] += c;
  t.v[4] &= kMask51;  // drops 2^255, which together with the +19 subtracts p
  const uint64_t w[4] = {
      t.v[0] | (t.v[1] << 51),
      (t.v[1] >> 13) | (t.v[2] << 38),
      (t.v[2] >> 26) | (t.v[3] << 25),
      (t.v[3] >> 39) | (t.v[4] << 12),
  };
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 8; j++) s[8 * i + j] = (uint8_t)(w[i] >> (8 * j));
}

static inline int fe_isnegative(const fe& f) {
  uint8_t s[32];
  fe_tobytes(s, f);
  return s[0] & 1;
}

static inline int fe_iszero(const fe& f) {
  uint8_t s[32];
  fe_tobytes(s, f);
  uint8_t acc = 0;
  for (int i = 0; i < 32; i++) acc |= s[i];
  return ((unsigned)acc - 1) >> 31;
}

// f^(p-2) = 1/f (0 for f = 0).
static inline void fe_invert(fe& out, const fe& z) {
  fe z2, z9, z11, t, z_5_0, z_10_0, z_20_0, z_50_0, z_100_0;
  fe_sq(z2, z);
  fe_sq_n(t, z2, 2);
  fe_mul(z9, t, z);
  fe_mul(z11, z9, z2);
  fe_sq(t, z11);
  fe_mul(z_5_0, t, z9);
  fe_sq_n(t, z_5_0, 5);
  fe_mul(z_10_0, t, z_5_0);
  fe_sq_n(t, z_10_0, 10);
  fe_mul(z_20_0, t, z_10_0);
  fe_sq_n(t, z_20_0, 20);
  fe_mul(t, t, z_20_0);
  fe_sq_n(t, t, 10);
  fe_mul(z_50_0, t, z_10_0);
  fe_sq_n(t, z_50_0, 50);
  fe_mul(z_100_0, t, z_50_0);
  fe_sq_n(t, z_100_0, 100);
  fe_mul(t, t, z_100_0);
  fe_sq_n(t, t, 50);
  fe_mul(t, t, z_50_0);
  fe_sq_n(t, t, 5);
  fe_mul(out, t, z11);
}

// f^((p-5)/8) = f^(2^252 - 3), used for square roots.
static inline void fe_pow22523(fe& out, const fe& z) {
  fe z2, z9, t, z_5_0, z_10_0, z_20_0, z_50_0, z_100_0;
  fe_sq(z2, z);
  fe_sq_n(t, z2, 2);
  fe_mul(z9, t, z);
  fe_mul(t, z9, z2);  // z^11
  fe_sq(t, t);
  fe_mul(z_5_0, t, z9);
  fe_sq_n(t, z_5_0, 5);
  fe_mul(z_10_0, t, z_5_0);
  fe_sq_n(t, z_10_0, 10);
  fe_mul(z_20_0, t, z_10_0);
  fe_sq_n(t, z_20_0, 20);
  fe_mul(t, t, z_20_0);
  fe_sq_n(t, t, 10);
  fe_mul(z_50_0, t, z_10_0);
  fe_sq_n(t, z_50_0, 50);
  fe_mul(z_100_0, t, z_50_0);
  fe_sq_n(t, z_100_0, 100);
  fe_mul(t, t, z_100_0);
  fe_sq_n(t, t, 50);
  fe_mul(t, t, z_50_0);
  fe_sq_n(t, t, 2);
  fe_mul(out, t, z);
}

}  // namespace quor_ed25519

#endif
