// What the core's host and app server need from the identity side: the
// identity database, the own host record, the host id key and the identity
// operations of the core-from-app server. Defined by the identity modules
// (identity.cpp, signing.cpp, identity_ops.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

struct quor_core;

// Loads quor_identity_db.cbor once at start-up; 0, or -1 on a read error.
int quor_identity_db_load(quor_core* core);
// Puts the own host (host id, host name) into every local identity.
void quor_core_publish_own_host(quor_core* core);
// The host id: the Ed25519 public key whose seed is SHA-256 of the material.
void quor_host_id_derive(quor_core* core, uint8_t out[32], const uint8_t* material, size_t len);
// Uids of the local identities (those holding a private key) in table order;
// writes at most max and returns the count written.
int quor_identity_local_uids(quor_core* core, uint8_t (*out)[32], int max);
// Binds the identity, signer, contact and verification operations into the
// core-from-app table by name (quor_core_app_op_bind, app_ops.h).
void quor_identity_ops_bind(quor_core* core);
