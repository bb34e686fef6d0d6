/*
 * Computes SHA-256 in one of two ways, fixed for each object when it is built: with the CPU's SHA
 * instructions on its own state, or through an mbedtls context. On the first way update()
 * compresses whole blocks and holds back the remainder, and hex() sends the padding through
 * update() before reading the state. hex() changes that state and nothing resets it, so an object
 * gives one digest.
 */
#include "tessra/backend/files/digest.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace tessra::files {

std::string hex_encode(const uint8_t* data, size_t len) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (size_t i = 0; i < len; i++) {
    out += kHex[data[i] >> 4];
    out += kHex[data[i] & 15];
  }
  return out;
}

namespace {

#if defined(__x86_64__)
// The round constants of SHA-256, loaded four at a time. _mm_load_si128 faults on an unaligned
// address, hence the alignment.
alignas(16) constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// The compression of whole 64-byte blocks with the CPU's SHA instructions.
// The state is kept as the instructions want it: ABEF and CDGH.
__attribute__((target("sha,ssse3,sse4.1"))) void compress_blocks(uint32_t h[8], const uint8_t* data, size_t blocks) {
  // Reverses the bytes of each 32-bit word: SHA-256 reads words big-endian, the CPU loads them
  // little-endian.
  const __m128i swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&h[0]));
  __m128i s1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&h[4]));
  // Regroups A to H into the two registers. The shuffles after the loop undo this, so h is in
  // plain order between calls and hex() can read it.
  t = _mm_shuffle_epi32(t, 0xB1);
  s1 = _mm_shuffle_epi32(s1, 0x1B);
  __m128i s0 = _mm_alignr_epi8(t, s1, 8);
  s1 = _mm_blend_epi16(s1, t, 0xF0);
  for (; blocks; blocks--, data += 64) {
    const __m128i abef = s0, cdgh = s1;
    __m128i w[4];
    // Sixteen passes of four rounds. `w` is a ring of the last 16 message words: at i = 4, w[0]
    // holds words 0-3 and is replaced by words 16-19.
    for (int i = 0; i < 16; i++) {
      __m128i wi;
      if (i < 4) {
        wi = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), swap);
      } else {
        __m128i x = _mm_sha256msg1_epu32(w[i & 3], w[(i + 1) & 3]);
        // For words 16-19 this takes words 9-12 out of w[2] and w[3], the terms seven places back.
        x = _mm_add_epi32(x, _mm_alignr_epi8(w[(i + 3) & 3], w[(i + 2) & 3], 4));
        wi = _mm_sha256msg2_epu32(x, w[(i + 3) & 3]);
      }
      w[i & 3] = wi;
      __m128i m = _mm_add_epi32(wi, _mm_load_si128(reinterpret_cast<const __m128i*>(&kRound[4 * i])));
      s1 = _mm_sha256rnds2_epu32(s1, s0, m);
      // Each rounds instruction uses the low two words of m, so the upper two are moved down for
      // the second pair.
      m = _mm_shuffle_epi32(m, 0x0E);
      s0 = _mm_sha256rnds2_epu32(s0, s1, m);
    }
    s0 = _mm_add_epi32(s0, abef);
    s1 = _mm_add_epi32(s1, cdgh);
  }
  t = _mm_shuffle_epi32(s0, 0x1B);
  s1 = _mm_shuffle_epi32(s1, 0xB1);
  s0 = _mm_blend_epi16(t, s1, 0xF0);
  s1 = _mm_alignr_epi8(s1, t, 8);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&h[0]), s0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&h[4]), s1);
}

bool cpu_has_sha() {
  static const bool has = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    // All three features are needed, since compress_blocks is built for them and would stop on an
    // illegal instruction elsewhere.
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool sse = (c & (1u << 9)) && (c & (1u << 19));  // SSSE3, SSE4.1
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return sse && (b & (1u << 29));  // SHA
  }();
  return has;
}
#else
void compress_blocks(uint32_t*, const uint8_t*, size_t) {}
bool cpu_has_sha() { return false; }
#endif

}  // namespace

Sha256::Sha256() : native_(cpu_has_sha()) {
  if (native_) {
    static const uint32_t kStart[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    memcpy(h_, kStart, sizeof h_);
    return;
  }
  mbedtls_sha256_init(&ctx_);
  mbedtls_sha256_starts_ret(&ctx_, 0);
}

Sha256::~Sha256() {
  if (!native_) mbedtls_sha256_free(&ctx_);
}

void Sha256::update(const void* data, size_t len) {
  const auto* p = static_cast<const uint8_t*>(data);
  if (!native_) {
    mbedtls_sha256_update_ret(&ctx_, p, len);
    return;
  }
  total_ += len;
  // A begun block is completed first: with 60 bytes held and 10 given, 4 fill it and 6 are held
  // afterwards.
  if (held_) {
    size_t take = std::min(len, sizeof block_ - held_);
    memcpy(block_ + held_, p, take);
    held_ += take;
    p += take;
    len -= take;
    if (held_ < sizeof block_) return;
    compress_blocks(h_, block_, 1);
    held_ = 0;
  }
  if (len >= 64) {
    compress_blocks(h_, p, len / 64);
    p += len / 64 * 64;
    len %= 64;
  }
  memcpy(block_, p, len);
  // `len` is below 64 here, so a full block is never left waiting between calls.
  held_ = len;
}

std::string Sha256::hex() {
  unsigned char out[32];
  if (!native_) {
    mbedtls_sha256_finish_ret(&ctx_, out);
    return hex_encode(out, sizeof out);
  }
  // Must be read before the padding goes through update(), which adds to total_.
  const uint64_t bits = total_ * 8;
  uint8_t pad[72] = {0x80};
  // Padding runs to 56 bytes into a block, leaving 8 for the length. With 3 bytes held n is 53,
  // and 3 + 53 + 8 = 64; with 56 held it is 64, and n + 8 = 72 fills `pad` exactly.
  size_t n = (held_ < 56 ? 56 : 120) - held_;
  for (int i = 0; i < 8; i++) pad[n + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  update(pad, n + 8);
  for (int i = 0; i < 8; i++)
    for (int k = 0; k < 4; k++) out[4 * i + k] = static_cast<uint8_t>(h_[i] >> (24 - 8 * k));
  return hex_encode(out, sizeof out);
}

}  // namespace tessra::files
