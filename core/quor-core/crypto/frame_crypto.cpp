/*
 * Seals and opens link frames with AES-GCM, keeping the nonce inside the cipher. Both ends start
 * from the same nonce and step it once per successful frame, so frames must be opened in the order
 * they were sealed.
 */
#include "quor-core/crypto/frame_crypto.h"

#include <cstring>

#include <mbedtls/platform_util.h>

int quor_frame_cipher_init(quor_frame_cipher* c, const uint8_t key[QUOR_GCM_KEY_LEN],
                           const uint8_t nonce[QUOR_GCM_NONCE_LEN]) {
  // Reads keyed, so the struct must be zeroed before its first init. Rekeying wipes the old key
  // and nonce first, so the arguments must not point into c.
  if (c->keyed) quor_frame_cipher_free(c);
  mbedtls_gcm_init(&c->gcm);
  if (mbedtls_gcm_setkey(&c->gcm, MBEDTLS_CIPHER_ID_AES, key, 128) != 0) {
    mbedtls_gcm_free(&c->gcm);
    return QUOR_ERR;
  }
  memcpy(c->key, key, QUOR_GCM_KEY_LEN);
  memcpy(c->nonce, nonce, QUOR_GCM_NONCE_LEN);
  c->frames = 0;
  c->keyed = true;
  return 0;
}

void quor_frame_cipher_free(quor_frame_cipher* c) {
  if (c->keyed) mbedtls_gcm_free(&c->gcm);
  mbedtls_platform_zeroize(c->key, sizeof c->key);
  mbedtls_platform_zeroize(c->nonce, sizeof c->nonce);
  c->frames = 0;
  c->keyed = false;
}

void quor_nonce_increment(uint8_t nonce[QUOR_GCM_NONCE_LEN]) {
  // A byte that wraps to 0 carries into the one before it: 00 ff in bytes 10 and 11 becomes 01 00.
  for (int i = 11; i >= 4; i--) {
    if (++nonce[i] != 0) break;
  }
}

quor_frame_result quor_frame_seal(quor_frame_cipher* c, const uint8_t* in, size_t len, uint8_t* out,
                                  uint8_t tag[QUOR_GCM_TAG_LEN]) {
  if (!c->keyed) return QUOR_FRAME_NOT_KEYED;
  // 2^64 frames would bring the counter back to a nonce already used.
  if (c->frames == UINT64_MAX) return QUOR_FRAME_EXHAUSTED;
  if (mbedtls_gcm_crypt_and_tag(&c->gcm, MBEDTLS_GCM_ENCRYPT, len, c->nonce, QUOR_GCM_NONCE_LEN, nullptr, 0, in, out,
                                QUOR_GCM_TAG_LEN, tag) != 0)
    return QUOR_FRAME_CRYPTO_FAILED;
  quor_nonce_increment(c->nonce);
  c->frames++;
  return QUOR_FRAME_OK;
}

quor_frame_result quor_frame_open(quor_frame_cipher* c, const uint8_t* in, size_t len,
                                  const uint8_t tag[QUOR_GCM_TAG_LEN], uint8_t* out) {
  if (!c->keyed) return QUOR_FRAME_NOT_KEYED;
  if (c->frames == UINT64_MAX) return QUOR_FRAME_EXHAUSTED;
  // A frame that fails its tag leaves nonce and count alone, so the genuine frame can still be
  // opened afterwards.
  if (mbedtls_gcm_auth_decrypt(&c->gcm, len, c->nonce, QUOR_GCM_NONCE_LEN, nullptr, 0, tag, QUOR_GCM_TAG_LEN, in,
                               out) != 0)
    return QUOR_FRAME_CRYPTO_FAILED;
  quor_nonce_increment(c->nonce);
  c->frames++;
  return QUOR_FRAME_OK;
}
