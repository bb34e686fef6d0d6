/*
 * Writes the two founding records of an identity as CBOR straight into the caller's buffer. Both
 * functions push their items in a fixed order through canon, whose sticky error lets them check
 * once at the end and return 0 if something did not fit. Keys stand in canonical order, shorter
 * ones first and equal lengths by byte value, so a new key has to go in its sorted place.
 */
#include "quor-core/identity/genesis.h"

#include <cstring>

#include "quor-core/cbor/cbor_stream.h"

namespace {

// A sticky-error wrapper of the stream encoder: after the first item that
// does not fit, ok stays false and nothing more is written.
struct canon {
  quor_cbor_encoder e;
  bool ok = true;

  canon(uint8_t* buf, size_t cap) { quor_cbor_enc_init(&e, buf, cap); }
  size_t len() const { return e.len; }

  void check(int rc) {
    if (rc != 0) ok = false;
  }
  // Major type 5 opens a map and 4 an array; n counts pairs for a map and elements for an array.
  void head(uint8_t major, uint64_t n) {
    if (ok) check(quor_cbor_enc_head(&e, major, n));
  }
  void text(const char* s) { text(reinterpret_cast<const uint8_t*>(s), strlen(s)); }
  void text(const uint8_t* s, size_t n) {
    if (ok) check(quor_cbor_enc_text(&e, reinterpret_cast<const char*>(s), n));
  }
  void bytes(const uint8_t* p, size_t n) {
    if (ok) check(quor_cbor_enc_bytes(&e, p, n));
  }
  void uint(uint64_t v) {
    if (ok) check(quor_cbor_enc_uint(&e, v));
  }
  void boolean(bool v) {
    if (ok) check(quor_cbor_enc_bool(&e, v));
  }
};

}  // namespace

size_t quor_identity_genesis_encode(uint8_t* buf, size_t cap, const uint8_t* name, size_t name_len, uint64_t time_ms,
                                    const uint8_t pubkey[32], const uint8_t signer_id[32]) {
  canon c(buf, cap);
  // Six pairs are announced and must follow; adding or removing a key means changing this count
  // too.
  c.head(5, 6);
  c.text("name");
  c.text(name, name_len);
  c.text("time");
  c.uint(time_ms);
  c.text("_type");
  c.text("identity");
  c.text("share");
  c.head(5, 1);
  c.text("self");
  c.boolean(true);
  c.text("write");
  c.head(5, 2);
  c.text("*");
  c.text("hash");
  c.text("$delete");
  c.text("hash");
  c.text("signers");
  c.head(4, 1);
  c.head(5, 2);
  c.text("pubkey");
  c.bytes(pubkey, 32);
  c.text("signerId");
  c.bytes(signer_id, 32);
  return c.ok ? c.len() : 0;
}

size_t quor_identity_claim_encode(uint8_t* buf, size_t cap, uint64_t time_ms) {
  canon c(buf, cap);
  c.head(5, 3);
  c.text("time");
  c.uint(time_ms);
  c.text("type");
  c.text("identity");
  c.text("intent");
  c.text("create");
  return c.ok ? c.len() : 0;
}
