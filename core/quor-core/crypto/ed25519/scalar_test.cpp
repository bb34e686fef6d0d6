/*
 * Checks the scalar arithmetic against a slow byte-array reference. mul_add forms the full 64-byte
 * a * b + c and slow_mod reduces it, so the pair predicts sc_muladd, and slow_mod alone predicts
 * sc_reduce. The canonical check is tried on values around L. The random generator has a fixed
 * seed, so a failure repeats.
 */
#include "quor-core/crypto/ed25519/scalar.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

using quor_ed25519::sc_is_canonical;
using quor_ed25519::sc_muladd;
using quor_ed25519::sc_reduce;

// L in little-endian order: the last byte, 0x10, is the 2^252 term.
const uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                            0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                            0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};

// Reference: x mod L by shift-and-subtract, one bit at a time, over n bytes.
std::vector<uint8_t> slow_mod(const std::vector<uint8_t>& x) {
  // r stays below L between steps, so after doubling and adding a bit it is below 2L and one
  // subtraction is enough.
  std::vector<uint8_t> r(33, 0);
  auto ge_l = [&]() {
    if (r[32]) return true;
    for (int i = 31; i >= 0; i--) {
      if (r[i] != kOrder[i]) return r[i] > kOrder[i];
    }
    // All bytes equal means r is L itself, which must be subtracted to give 0.
    return true;
  };
  for (int bit = (int)x.size() * 8 - 1; bit >= 0; bit--) {
    unsigned carry = (x[bit / 8] >> (bit % 8)) & 1;
    for (int i = 0; i < 33; i++) {
      unsigned v = (r[i] << 1) | carry;
      r[i] = (uint8_t)v;
      carry = v >> 8;
    }
    if (ge_l()) {
      int borrow = 0;
      for (int i = 0; i < 33; i++) {
        int v = r[i] - (i < 32 ? kOrder[i] : 0) - borrow;
        // For example 0 - 0xed gives -237: the byte becomes 19 and 1 is borrowed from the next.
        borrow = v < 0;
        r[i] = (uint8_t)(v + (borrow ? 256 : 0));
      }
    }
  }
  r.resize(32);
  return r;
}

std::vector<uint8_t> mul_add(const uint8_t* a, const uint8_t* b, const uint8_t* c) {
  std::vector<uint32_t> acc(64, 0);
  // A column sums at most 32 products of 255 * 255, 2080800 in all, so 32 bits hold it and carries
  // can wait.
  for (int i = 0; i < 32; i++)
    for (int j = 0; j < 32; j++) acc[i + j] += (uint32_t)a[i] * b[j];
  for (int i = 0; i < 32; i++) acc[i] += c[i];
  std::vector<uint8_t> out(64);
  uint32_t carry = 0;
  for (int i = 0; i < 64; i++) {
    uint32_t v = acc[i] + carry;
    out[i] = (uint8_t)v;
    carry = v >> 8;
  }
  return out;
}

TEST(Scalar, ReduceAndMulAddMatchReference) {
  std::mt19937_64 rng(12345);
  std::vector<std::vector<uint8_t>> wide;
  wide.push_back(std::vector<uint8_t>(64, 0xff));  // largest input
  wide.push_back(std::vector<uint8_t>(64, 0));
  std::vector<uint8_t> l64(kOrder, kOrder + 32);
  l64.resize(64, 0);
  wide.push_back(l64);  // exactly L
  // The low byte of L is 0xed, so the decrement needs no borrow.
  l64[0]--;
  wide.push_back(l64);  // L - 1
  for (int i = 0; i < 200; i++) {
    std::vector<uint8_t> w(64);
    for (auto& b : w) b = (uint8_t)rng();
    wide.push_back(w);
  }
  for (const auto& w : wide) {
    uint8_t got[32];
    sc_reduce(got, w.data());
    EXPECT_EQ(std::vector<uint8_t>(got, got + 32), slow_mod(w));
  }
  for (int i = 0; i < 200; i++) {
    uint8_t a[32], b[32], c[32];
    for (int j = 0; j < 32; j++) {
      a[j] = (uint8_t)rng();
      b[j] = (uint8_t)rng();
      c[j] = (uint8_t)rng();
    }
    if (i == 0) {
      memset(a, 0xff, 32);
      memset(b, 0xff, 32);
      memset(c, 0xff, 32);
    }
    uint8_t got[32];
    sc_muladd(got, a, b, c);
    EXPECT_EQ(std::vector<uint8_t>(got, got + 32), slow_mod(mul_add(a, b, c)));
  }
}

TEST(Scalar, CanonicalMeansBelowOrder) {
  uint8_t s[32];
  memcpy(s, kOrder, 32);
  EXPECT_FALSE(sc_is_canonical(s));  // L
  s[0]--;
  EXPECT_TRUE(sc_is_canonical(s));  // L - 1
  memset(s, 0, 32);
  EXPECT_TRUE(sc_is_canonical(s));
  s[31] = 0x20;
  EXPECT_FALSE(sc_is_canonical(s));
  memcpy(s, kOrder, 32);
  // Byte 15 goes from 0x14 to 0x10 while the bytes above it still equal those of L, so the
  // comparison must go on past equal bytes.
  s[15] ^= 0x04;  // L with a middle bit cleared is below L
  EXPECT_TRUE(sc_is_canonical(s));
}

}  // namespace
