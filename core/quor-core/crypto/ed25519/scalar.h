// Scalars modulo the group order L = 2^252 + 27742317777372353535851937790883648493.
// All functions run in time independent of the values.
#ifndef QUOR_ED25519_SCALAR_H
#define QUOR_ED25519_SCALAR_H

#include <cstdint>

namespace quor_ed25519 {

// out = s mod L, s a 64-byte little-endian number (a SHA-512 digest).
void sc_reduce(uint8_t out[32], const uint8_t s[64]);

// out = (a * b + c) mod L, all 32-byte little-endian.
void sc_muladd(uint8_t out[32], const uint8_t a[32], const uint8_t b[32], const uint8_t c[32]);

// True when the 32-byte little-endian s is below L (a canonical scalar).
bool sc_is_canonical(const uint8_t s[32]);

}  // namespace quor_ed25519

#endif
