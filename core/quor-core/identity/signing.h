// The core's signatures: Ed25519 key pairs for signers, the identity signature
// that applications use (Ed25519 over SHA-256(data), XORed with SHA-256(claim)
// when a claim is given), and the signed certificate sent with contact requests.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quor-core/state/identity_db.h"

struct quor_core;

constexpr size_t QUOR_CERT_DATA_MAX = 2048;
constexpr size_t QUOR_CERT_META_MAX = 1024;

struct quor_signer_keys {
  uint8_t signer_id[32];
  uint8_t pubkey[32];
  uint8_t has_privkey;
  uint8_t privkey[64];  // seed then public key
  char name[QUOR_NAME_FIELD];
  char transports[QUOR_HOST_TRANSPORTS_MAX][QUOR_TRANSPORT_FIELD];
};

// SHA-256 of the 32-byte public key.
void quor_signer_id(const uint8_t pubkey[32], uint8_t out[32]);
void quor_signer_keys_from_signer(const quor_signer* signer, quor_signer_keys* keys);
// Wipes the private key of a key record.
void quor_signer_keys_wipe(quor_signer_keys* keys);

// New keys from a seed of the kernel's strong generator, with the core's relay
// addresses as transports. QUOR_OK, or QUOR_ERR_IO without strong randomness.
int quor_identity_keypair_create(quor_core* core, quor_signer_keys* keys, const char* name);

// The identity signature of data (and claim, when claim_len > 0) into sig[64].
// QUOR_ERR_NO_PRIVKEY, QUOR_ERR_ARG for no data, else QUOR_OK.
int quor_identity_sign_hash(quor_core* core, const quor_signer_keys* keys, const uint8_t* data, uint32_t data_len,
                            const uint8_t* claim, uint32_t claim_len, uint8_t sig[64], uint32_t* sig_len);
// QUOR_OK valid, QUOR_ERR_BAD_SIGNATURE invalid, QUOR_ERR_ARG for no data or key.
int quor_identity_verify_hash(quor_core* core, const quor_signer_keys* keys, const uint8_t* data, uint32_t data_len,
                              const uint8_t* claim, uint32_t claim_len, const uint8_t sig[64]);
// The same with a bare public key; touches no core state, so any thread may call it.
int quor_identity_verify_pubkey(const uint8_t pubkey[32], const uint8_t* data, uint32_t data_len, const uint8_t* claim,
                                uint32_t claim_len, const uint8_t sig[64]);

// The signed certificate of local identity uid: {data: export document, meta:
// meta bytes or 0xA0, signatures: [{uid: signer id, sign: Ed25519 over data}]}.
// QUOR_OK with *out_len set; QUOR_ERR_NO_PRIVKEY without a local signer,
// QUOR_ERR_SIZE for meta over 1024 bytes, QUOR_ERR_FULL when it does not fit
// out_cap, or the export's status.

int quor_identity_sign_document(quor_core* core, const uint8_t uid[32], const uint8_t* meta, size_t meta_len,
                                uint8_t* out, size_t out_cap, size_t* out_len);
