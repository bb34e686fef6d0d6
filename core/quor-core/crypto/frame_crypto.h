// AES-128-GCM for the frames between two cores. Each direction of a link has
// its own key and 12-byte nonce; bytes 4..11 of the nonce are a big-endian
// frame counter that steps once per frame, so a nonce is never used twice
// with one key: a cipher whose counter would wrap refuses to seal.
#pragma once

#include <cstddef>
#include <cstdint>

#include <mbedtls/gcm.h>

#include "quor-core/base/status.h"

constexpr size_t QUOR_GCM_TAG_LEN = 16;
constexpr size_t QUOR_GCM_KEY_LEN = 16;
constexpr size_t QUOR_GCM_NONCE_LEN = 12;

struct quor_frame_cipher {
  mbedtls_gcm_context gcm;  // key schedule kept for the life of the link
  uint8_t key[QUOR_GCM_KEY_LEN];
  uint8_t nonce[QUOR_GCM_NONCE_LEN];
  uint64_t frames;  // frames sealed or opened so far
  bool keyed;
};

// On the core's status values.
enum quor_frame_result {
  QUOR_FRAME_OK = QUOR_OK,
  QUOR_FRAME_NOT_KEYED = QUOR_ERR,
  QUOR_FRAME_CRYPTO_FAILED = QUOR_ERR_BAD_DATA,  // GCM failure, or a tag that does not match
  QUOR_FRAME_EXHAUSTED = QUOR_ERR_FULL,          // the counter has no fresh value left
};

// Sets key and initial nonce; QUOR_OK, or QUOR_ERR when the key schedule fails.
int quor_frame_cipher_init(quor_frame_cipher* c, const uint8_t key[QUOR_GCM_KEY_LEN],
                           const uint8_t nonce[QUOR_GCM_NONCE_LEN]);
// Wipes the key and frees the schedule; the cipher is then unkeyed.
void quor_frame_cipher_free(quor_frame_cipher* c);

// Encrypts len bytes into out (len bytes) and the tag, then steps the nonce.
quor_frame_result quor_frame_seal(quor_frame_cipher* c, const uint8_t* in, size_t len, uint8_t* out,
                                  uint8_t tag[QUOR_GCM_TAG_LEN]);
// Decrypts and checks the tag; the nonce steps only on success.
quor_frame_result quor_frame_open(quor_frame_cipher* c, const uint8_t* in, size_t len,
                                  const uint8_t tag[QUOR_GCM_TAG_LEN], uint8_t* out);

// The counter step: bytes 11 down to 4 carry; bytes 0..3 never change.
void quor_nonce_increment(uint8_t nonce[QUOR_GCM_NONCE_LEN]);
