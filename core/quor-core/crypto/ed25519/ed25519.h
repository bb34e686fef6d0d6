// Ed25519 signatures (RFC 8032, pure variant, no context).
//
// Keys: a 32-byte seed; the 32-byte public key; the 64-byte private key, which is
// the seed followed by the public key. Signatures are 64 bytes, R then S.
//
// Verification is cofactorless and strict about encodings: it refuses a scalar S
// that is not below the group order L, a public key that is not the canonical
// encoding of a curve point or that is a point of small order (the neutral point
// included), and then compares the encoding of [S]B - [k]A with R.
#ifndef QUOR_ED25519_ED25519_H
#define QUOR_ED25519_ED25519_H

#include <cstddef>
#include <cstdint>

#include "quor-core/base/status.h"

// Derives the key pair of a seed.
void quor_ed25519_keypair(uint8_t public_key[32], uint8_t private_key[64], const uint8_t seed[32]);

// Signs with the private key (its second half is taken as the public key).
// Constant time in the secret key and the secret nonce.
void quor_ed25519_sign(uint8_t signature[64], const uint8_t* message, size_t message_len,
                       const uint8_t private_key[64]);

// 1 when the public key encodes a point of small order (order 1, 2, 4 or 8,
// the neutral point included), which no signature may be checked against;
// for refusing such keys where they are imported.
int quor_ed25519_small_order(const uint8_t public_key[32]);

// 1 when the signature of the message is valid for the public key, else 0.
int quor_ed25519_verify(const uint8_t signature[64], const uint8_t* message, size_t message_len,
                        const uint8_t public_key[32]);

// Fills a seed from the operating system's strong generator (getrandom, else
// /dev/urandom). QUOR_OK, or QUOR_ERR_IO when no strong randomness could be had.
int quor_ed25519_random_seed(uint8_t seed[32]);

#endif
