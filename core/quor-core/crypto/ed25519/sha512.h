// SHA-512 (FIPS 180-4) for Ed25519, on Mbed TLS.
#ifndef QUOR_ED25519_SHA512_H
#define QUOR_ED25519_SHA512_H

#include <cstddef>
#include <cstdint>

#include <mbedtls/sha512.h>

struct quor_sha512_ctx {
  mbedtls_sha512_context md;
};

// Each returns 0, or 1 for a missing argument. final releases the context.
int quor_sha512_init(quor_sha512_ctx* ctx);
int quor_sha512_update(quor_sha512_ctx* ctx, const uint8_t* data, size_t len);
int quor_sha512_final(quor_sha512_ctx* ctx, uint8_t digest[64]);

// One-shot digest of message[0..len).
int quor_sha512(const uint8_t* message, size_t len, uint8_t digest[64]);

#endif
