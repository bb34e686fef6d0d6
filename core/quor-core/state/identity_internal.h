// What the identity table's three files share (identity_db.cpp: the table;
// identity_file.cpp: the file and its CBOR; identity_export.cpp: the export):
// no other file includes this.
#pragma once

#include <cstring>

#include <mbedtls/sha256.h>

#include "quor-core/base/core.h"
#include "quor-core/base/platform.h"
#include "quor-core/state/identity_db.h"

// The table's nodes come from the core's memory hooks.
#undef uthash_malloc
#undef uthash_free
#define uthash_malloc(sz) quor_platform_malloc(sz)
#define uthash_free(ptr, sz) quor_platform_free(ptr)

inline void* quor_identity_zalloc(size_t n) {
  void* p = quor_platform_malloc(n);
  if (p) memset(p, 0, n);
  return p;
}

// The record of uid in the table, or null.
inline quor_identity* quor_identity_record_of(quor_core* core, const uint8_t uid[32]) {
  quor_identity_entry* e = nullptr;
  if (!uid) return nullptr;
  HASH_FIND(hh, core->identities, uid, 32, e);
  return e ? &e->identity : nullptr;
}

// A signer's id: the SHA-256 of its public key.
inline void quor_identity_signer_id_of(const uint8_t pubkey[32], uint8_t out[32]) {
  mbedtls_sha256_ret(pubkey, 32, out, 0);
}

// Frees an entry already taken out of the table, its private keys wiped first.
inline void quor_identity_entry_free(quor_identity_entry* e) {
  quor_identity_record_free(&e->identity);
  explicit_bzero(&e->identity, sizeof e->identity);  // private keys
  quor_platform_free(e);
}
