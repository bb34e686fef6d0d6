/*
 * Creates signer key records, signs and verifies application data, and builds the signed
 * certificate of a local identity. Signing and verifying for applications both go through
 * identity_message, so the two sides agree on the 32 bytes under the signature. The certificate
 * takes another path: it exports the identity, signs the export bytes directly and wraps both in
 * CBOR.
 */
#include "quor-core/identity/signing.h"

#include <cstdio>
#include <cstring>

#include <mbedtls/sha256.h>

#include "quor-core/base/core.h"
#include "quor-core/base/defaults.h"
#include "quor-core/base/platform.h"
#include "quor-core/cbor/cbor.h"
#include "quor-core/crypto/ed25519/ed25519.h"
#include "quor-core/state/config.h"
#include "quor-core/state/identity_db.h"

namespace {

// M = SHA-256(data), XOR SHA-256(claim) when a claim is given.
void identity_message(const uint8_t* data, uint32_t data_len, const uint8_t* claim, uint32_t claim_len,
                      uint8_t m[32]) {
  mbedtls_sha256_ret(data, data_len, m, 0);
  // A claim of length 0 counts as no claim, even with a non-null pointer; hashing it would change
  // the message.
  if (claim && claim_len > 0) {
    uint8_t c[32];
    mbedtls_sha256_ret(claim, claim_len, c, 0);
    for (int i = 0; i < 32; i++) m[i] ^= c[i];
  }
}

// "a.b.c.d:port" into a quor:// URL; false when the text is not of that form.
bool relay_url(const char* text, char out[QUOR_TRANSPORT_FIELD]) {
  unsigned a, b, c, d, port;
  char tail;
  if (sscanf(text, "%u.%u.%u.%u:%u%c", &a, &b, &c, &d, &port, &tail) != 5) return false;
  if (a > 255 || b > 255 || c > 255 || d > 255 || port == 0 || port > 65535) return false;
  snprintf(out, QUOR_TRANSPORT_FIELD, "quor://%u.%u.%u.%u:%u", a, b, c, d, port);
  return true;
}

}  // namespace

void quor_signer_id(const uint8_t pubkey[32], uint8_t out[32]) { mbedtls_sha256_ret(pubkey, 32, out, 0); }

void quor_signer_keys_from_signer(const quor_signer* signer, quor_signer_keys* keys) {
  // Clears the whole record first, so the transports, which are not taken from the signer, come
  // out as empty strings.
  memset(keys, 0, sizeof *keys);
  memcpy(keys->pubkey, signer->pubkey, 32);
  memcpy(keys->privkey, signer->privkey, 64);
  keys->has_privkey = signer->has_privkey;
  memcpy(keys->name, signer->name, QUOR_NAME_FIELD);
  keys->name[QUOR_NAME_FIELD - 1] = 0;
  quor_signer_id(keys->pubkey, keys->signer_id);
}

// explicit_bzero is used because a plain memset of memory that is not read again may be optimised
// away.
void quor_signer_keys_wipe(quor_signer_keys* keys) { explicit_bzero(keys->privkey, sizeof keys->privkey); }

int quor_identity_keypair_create(quor_core* core, quor_signer_keys* keys, const char* name) {
  memset(keys, 0, sizeof *keys);
  uint8_t seed[32];
  if (quor_ed25519_random_seed(seed) != 0) return QUOR_ERR_IO;
  quor_ed25519_keypair(keys->pubkey, keys->privkey, seed);
  // The private key can be derived again from the seed, so the seed must not stay on the stack.
  explicit_bzero(seed, sizeof seed);
  keys->has_privkey = 1;
  quor_signer_id(keys->pubkey, keys->signer_id);
  if (name) quor_identity_copy_field(keys->name, sizeof keys->name, name, strnlen(name, QUOR_NAME_FIELD));
  int n = 0;
  // n moves on only when a text was accepted, so a refused one leaves no gap: with the second of
  // three malformed, the first and third fill slots 0 and 1.
  for (int i = 0; core && i < core->relay_count && n < QUOR_HOST_TRANSPORTS_MAX; i++)
    if (relay_url(core->relay_texts[i], keys->transports[n])) n++;
  // The default relay counts only when no listed one was usable. If it does not parse either, slot
  // 0 stays empty from the memset.
  if (n == 0 && core) relay_url(core->default_relay, keys->transports[0]);
  return QUOR_OK;
}

int quor_identity_sign_hash(quor_core*, const quor_signer_keys* keys, const uint8_t* data, uint32_t data_len,
                            const uint8_t* claim, uint32_t claim_len, uint8_t sig[64], uint32_t* sig_len) {
  // The key is checked before the data, so a record without a private key gives
  // QUOR_ERR_NO_PRIVKEY even for empty data.
  if (!keys || !keys->has_privkey) return QUOR_ERR_NO_PRIVKEY;
  if (!data || data_len == 0) return QUOR_ERR_ARG;
  uint8_t m[32];
  identity_message(data, data_len, claim, claim_len, m);
  quor_ed25519_sign(sig, m, sizeof m, keys->privkey);
  if (sig_len) *sig_len = 64;
  return QUOR_OK;
}

int quor_identity_verify_hash(quor_core*, const quor_signer_keys* keys, const uint8_t* data, uint32_t data_len,
                              const uint8_t* claim, uint32_t claim_len, const uint8_t sig[64]) {
  if (!keys) return QUOR_ERR_ARG;
  // Uses nothing but the public key, so a record without a private key is enough.
  return quor_identity_verify_pubkey(keys->pubkey, data, data_len, claim, claim_len, sig);
}

int quor_identity_verify_pubkey(const uint8_t pubkey[32], const uint8_t* data, uint32_t data_len, const uint8_t* claim,
                                uint32_t claim_len, const uint8_t sig[64]) {
  if (!data || data_len == 0 || !pubkey || !sig) return QUOR_ERR_ARG;
  uint8_t m[32];
  identity_message(data, data_len, claim, claim_len, m);
  // Any result of the primitive other than 1 is reported as a bad signature.
  return quor_ed25519_verify(sig, m, sizeof m, pubkey) == 1 ? QUOR_OK : QUOR_ERR_BAD_SIGNATURE;
}

int quor_identity_sign_document(quor_core* core, const uint8_t uid[32], const uint8_t* meta, size_t meta_len,
                                uint8_t* out, size_t out_cap, size_t* out_len) {
  const quor_signer* signer = quor_identity_local_signer(core, uid);
  if (!signer) {
    quor_platform_log_line("Could not find local signer with privkey");
    return QUOR_ERR_NO_PRIVKEY;
  }
  if (meta && meta_len > QUOR_CERT_META_MAX) {
    quor_platform_log("Meta data too large: %zu", meta_len);
    return QUOR_ERR_SIZE;
  }
  uint8_t data[QUOR_CERT_DATA_MAX];
  size_t data_len = 0;
  if (int rc = quor_identity_export(core, uid, data, sizeof data, &data_len); rc != QUOR_OK) {
    quor_platform_log_line("Could not export identity");
    return rc;
  }
  // 0xA0 is the empty CBOR map. It stands in when the caller gives no meta, so the "meta" entry is
  // present in both cases.
  static const uint8_t empty_map = 0xA0;
  if (!meta || meta_len == 0) {
    meta = &empty_map;
    meta_len = 1;
  }
  uint8_t sig[64], sid[32];
  // Signs the export bytes as they are, not the hash from identity_message;
  // quor_identity_verify_hash therefore does not fit this signature.
  quor_ed25519_sign(sig, data, data_len, signer->privkey);
  quor_signer_id(signer->pubkey, sid);

  quor_cbor_writer w;
  quor_cbor_writer_init(&w, out, out_cap);
  quor_cbor_put_bytes(&w, "data", data, data_len);
  quor_cbor_put_bytes(&w, "meta", meta, meta_len);
  quor_cbor_open_array(&w, "signatures");
  quor_cbor_open_map_element(&w);
  quor_cbor_put_bytes(&w, "uid", sid, 32);
  quor_cbor_put_bytes(&w, "sign", sig, 64);
  quor_cbor_close(&w);
  quor_cbor_close_array(&w);
  // The puts above are not checked one by one; a result of 0 here tells that the certificate was
  // not written, and *out_len is then left as it was.
  size_t n = quor_cbor_writer_finish(&w);
  if (n == 0) {
    quor_platform_log_line("Could not properly write the signed cert CBOR");
    return QUOR_ERR_FULL;
  }
  if (out_len) *out_len = n;
  return QUOR_OK;

}
