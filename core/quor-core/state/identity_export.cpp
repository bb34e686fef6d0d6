// The export document of an identity, without its private keys (identity_db.h).
#include <cstring>

#include "quor-core/cbor/cbor.h"
#include "quor-core/state/identity_db.h"
#include "quor-core/state/identity_internal.h"

// Adds room per signer, contact and host to a fixed 512 bytes. Two signers, three contacts and one
// host give 512 + 320 + 120 + 512 = 1464 bytes. id must not be null.
size_t quor_identity_encoded_bound(const quor_identity* id) {
  // Per host: its id, name, role, 4 transports, lastSeen and public with their
  // keys come to 418 bytes; per signer 140; per contact 34.
  return 512 + 160u * static_cast<size_t>(id->num_signers) + 40u * id->num_contacts + 512u * id->num_hosts;
}

// Puts each item without looking at the space left and learns from the finish call whether all of
// it fitted. A null buf is reported before an unknown uid, and a null uid counts as not found.
// *out_len is set on success only, so a caller must not read it after an error.
int quor_identity_export(quor_core* core, const uint8_t uid[32], uint8_t* buf, size_t size, size_t* out_len) {
  quor_identity* id = quor_identity_record_of(core, uid);
  if (!buf) return QUOR_ERR_ARG;
  if (!id) return QUOR_ERR_NOT_FOUND;
  quor_cbor_writer w;
  quor_cbor_writer_init(&w, buf, size);
  quor_cbor_put_bytes(&w, "uid", id->uid, 32);
  quor_cbor_put_text(&w, "name", id->name);
  quor_cbor_open_array(&w, "signers");
  for (int i = 0; i < id->num_signers; i++) {
    const quor_signer& s = id->signers[i];
    uint8_t sid[32];
    // The record stores no signer id, so it is hashed from the public key on each export.
    quor_identity_signer_id_of(s.pubkey, sid);
    quor_cbor_open_map_element(&w);
    quor_cbor_put_bytes(&w, "signerId", sid, 32);
    quor_cbor_put_bytes(&w, "pubkey", s.pubkey, 32);
    if (s.name[0]) quor_cbor_put_text(&w, "name", s.name);
    quor_cbor_close(&w);
  }
  quor_cbor_close_array(&w);
  if (id->hosts) {
    quor_cbor_open_array(&w, "hosts");
    for (const quor_host* h = id->hosts; h; h = h->next) {
      quor_cbor_open_map_element(&w);
      quor_cbor_put_bytes(&w, "host_id", h->host_id, 32);
      if (h->name[0]) quor_cbor_put_text(&w, "name", h->name);
      if (h->role[0]) quor_cbor_put_text(&w, "role", h->role);
      if (h->num_transports) {
        quor_cbor_open_array(&w, "transports");
        for (int i = 0; i < h->num_transports; i++) quor_cbor_add_text(&w, h->transports[i]);
        quor_cbor_close_array(&w);
      }
      quor_cbor_close(&w);
    }
    quor_cbor_close_array(&w);
  }
  if (id->has_head_hash) quor_cbor_put_bytes(&w, "headHash", id->head_hash, 32);
  size_t n = quor_cbor_writer_finish(&w);
  // A finished length of 0 means the document did not fit in size bytes.
  if (n == 0) return QUOR_ERR_FULL;
  if (out_len) *out_len = n;
  return QUOR_OK;
}
