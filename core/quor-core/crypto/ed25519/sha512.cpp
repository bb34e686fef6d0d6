/*
 * Wraps Mbed TLS SHA-512 as a streaming hash (init, any number of updates, then final) and as a
 * single call. final frees the context, so another message needs init again.
 */
#include "quor-core/crypto/ed25519/sha512.h"

int quor_sha512_init(quor_sha512_ctx* ctx) {
  if (!ctx) return 1;
  mbedtls_sha512_init(&ctx->md);
  mbedtls_sha512_starts_ret(&ctx->md, 0);
  return 0;
}

int quor_sha512_update(quor_sha512_ctx* ctx, const uint8_t* data, size_t len) {
  if (!ctx || (!data && len != 0)) return 1;
  if (len != 0) mbedtls_sha512_update_ret(&ctx->md, data, len);
  return 0;
}

int quor_sha512_final(quor_sha512_ctx* ctx, uint8_t digest[64]) {
  if (!ctx || !digest) return 1;
  mbedtls_sha512_finish_ret(&ctx->md, digest);
  mbedtls_sha512_free(&ctx->md);
  return 0;
}

int quor_sha512(const uint8_t* message, size_t len, uint8_t digest[64]) {
  if ((!message && len != 0) || !digest) return 1;
  // With len 0 message may be null, so Mbed TLS gets a valid pointer instead.
  static const uint8_t empty = 0;
  mbedtls_sha512_ret(len ? message : &empty, len, digest, 0);
  return 0;
}
