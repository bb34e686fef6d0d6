// Points of the Ed25519 curve -x^2 + y^2 = 1 + d x^2 y^2 over GF(2^255 - 19).
#ifndef QUOR_ED25519_POINT_H
#define QUOR_ED25519_POINT_H

#include <cstdint>

#include "quor-core/crypto/ed25519/field.h"

namespace quor_ed25519 {

// Extended coordinates: x = X/Z, y = Y/Z, x*y = T/Z.
struct ge_p3 {
  fe X, Y, Z, T;
};

// Decodes a 32-byte point encoding; false for a non-canonical y (y >= p), an x
// that does not exist, or x = 0 with its sign bit set.
bool ge_frombytes(ge_p3& h, const uint8_t s[32]);

void ge_tobytes(uint8_t s[32], const ge_p3& h);

// h = a*B for the base point B. a is 32 bytes little-endian with a[31] <= 127.
// Constant time in a.
void ge_scalarmult_base(ge_p3& h, const uint8_t a[32]);

// Encodes a*A + b*B; a and b below 2^253. Variable time: public inputs only.
void ge_double_scalarmult_vartime_tobytes(uint8_t out[32], const uint8_t a[32], const ge_p3& A,
                                          const uint8_t b[32]);

void ge_neg(ge_p3& h, const ge_p3& p);

// Returns the base point (for tests).
ge_p3 ge_base();

}  // namespace quor_ed25519

#endif
