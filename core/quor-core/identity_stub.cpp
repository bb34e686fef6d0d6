// TEMPORARY placeholders for the identity side (identity_hooks.h), weak so
// that the real definitions win as soon as they are linked. Delete this file
// when the identity database and operations are merged.
#include <mbedtls/sha256.h>

#include "quor-core/identity_hooks.h"

__attribute__((weak)) int quor_identity_db_load(quor_core*) { return 0; }
__attribute__((weak)) void quor_core_publish_own_host(quor_core*) {}

// Placeholder only: the real host id is an Ed25519 public key. A hash of the
// seed keeps the id random, non-zero and stable once saved.
__attribute__((weak)) void quor_host_id_derive(quor_core*, uint8_t out[32], const uint8_t* material, size_t len) {
  mbedtls_sha256_ret(material, len, out, 0);
}

__attribute__((weak)) int quor_identity_local_uids(quor_core*, uint8_t (*)[32], int) { return 0; }
__attribute__((weak)) void quor_identity_ops_bind(quor_core*) {}
