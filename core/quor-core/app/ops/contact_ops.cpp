// Contact operations of the core-from-app server: import an identity, list and
// add the contacts of a local identity.
#include "quor-core/app/ops/args.h"
#include "quor-core/app/ops/identity_ops.h"
#include "quor-core/crypto/ed25519/ed25519.h"
#include "quor-core/rpc/rpc.h"
#include "quor-core/state/identity_db.h"

using namespace quor_op_args;

namespace {

constexpr size_t kImportMax = 16384;

}  // namespace

void quor_identity_contact_import_op(quor_rpc_request* req, const uint8_t* args, size_t len) {
  quor_core* core = core_of(req);
  arg a0 = get(args, len, 0);
  if (!a0.is_bytes()) {
    quor_platform_log_line("Expected argument 1 to be Buffer");
    return quor_rpc_server_error(req, 76, "Expected argument 1 to be Buffer");
  }
  size_t doc_len;
  const uint8_t* doc = a0.str(&doc_len);
  if (!doc) return quor_rpc_server_error(req, 76, "Failed to read import data");
  if (doc_len > kImportMax) return quor_rpc_server_error(req, 76, "Import data too large");

  quor_cbor_value root, v;
  quor_cbor_parse_init(&root, doc, doc_len);
  const uint8_t* d;
  uint64_t n;
  if (doc_len == 0 || quor_cbor_value_type(&root) != CBOR_TYPE_MAP || quor_cbor_value_map_find(&root, "uid", &v) != 0 ||
      quor_cbor_value_type(&v) != CBOR_TYPE_BYTES || quor_cbor_value_string_ref(&v, &d, &n) != 0)
    return quor_rpc_server_error(req, 76, "Invalid import format - expected { uid, name, signers }");
  if (n != 32) return quor_rpc_server_error(req, 76, "Invalid uid field");
  quor_identity rec;
  memset(&rec, 0, sizeof rec);
  memcpy(rec.uid, d, 32);
  if (quor_cbor_value_map_find(&root, "name", &v) != 0 || quor_cbor_value_type(&v) != CBOR_TYPE_TEXT ||
      quor_cbor_value_string_ref(&v, &d, &n) != 0 || n >= QUOR_NAME_FIELD)
    return quor_rpc_server_error(req, 76, "Missing or invalid name field");
  memcpy(rec.name, d, n);

  quor_cbor_value it;
  if (quor_cbor_value_map_find(&root, "signers", &v) == 0 && quor_cbor_value_type(&v) == CBOR_TYPE_ARRAY &&
      quor_cbor_value_enter(&v, &it) == 0) {
    while (!quor_cbor_value_at_end(&it) && rec.num_signers < QUOR_SIGNERS_MAX) {
      quor_cbor_value f;
      if (quor_cbor_value_type(&it) == CBOR_TYPE_MAP && quor_cbor_value_map_find(&it, "pubkey", &f) == 0 &&
          quor_cbor_value_type(&f) == CBOR_TYPE_BYTES && quor_cbor_value_string_ref(&f, &d, &n) == 0 && n <= 32) {
        quor_signer& s = rec.signers[rec.num_signers++];
        memcpy(s.pubkey, d, n);
        if (quor_ed25519_small_order(s.pubkey)) return quor_rpc_server_error(req, 76, "Signer key of small order");
        if (quor_cbor_value_map_find(&it, "name", &f) == 0 && quor_cbor_value_type(&f) == CBOR_TYPE_TEXT &&
            quor_cbor_value_string_ref(&f, &d, &n) == 0 && n < QUOR_NAME_FIELD)
          memcpy(s.name, d, n);
      }
      if (quor_cbor_value_advance(&it) != 0) break;
    }
  }
  if (rec.num_signers == 0) return quor_rpc_server_error(req, 76, "Identity has no signers");
  if (quor_cbor_value_map_find(&root, "headHash", &v) == 0 && quor_cbor_value_type(&v) == CBOR_TYPE_BYTES &&
      quor_cbor_value_string_ref(&v, &d, &n) == 0 && n == 32) {
    memcpy(rec.head_hash, d, 32);
    rec.has_head_hash = 1;
  }
  if (quor_identity_exists(core, rec.uid)) return quor_rpc_server_error(req, 202, "Identity already exists.");
  if (quor_identity_save(core, &rec) != 0) return quor_rpc_server_error(req, 201, "Failed to save identity.");

  if (quor_cbor_value_map_find(&root, "hosts", &v) == 0 && quor_cbor_value_type(&v) == CBOR_TYPE_ARRAY &&
      quor_cbor_value_enter(&v, &it) == 0) {
    while (!quor_cbor_value_at_end(&it)) {
      if (quor_cbor_value_type(&it) == CBOR_TYPE_MAP) {
        quor_host h;
        memset(&h, 0, sizeof h);
        quor_cbor_value f, t;
        if (quor_cbor_value_map_find(&it, "host_id", &f) == 0 && quor_cbor_value_type(&f) == CBOR_TYPE_BYTES &&
            quor_cbor_value_string_ref(&f, &d, &n) == 0 && n <= 32)
          memcpy(h.host_id, d, n);
        if (quor_cbor_value_map_find(&it, "role", &f) == 0 && quor_cbor_value_type(&f) == CBOR_TYPE_TEXT &&
            quor_cbor_value_string_ref(&f, &d, &n) == 0 && n < QUOR_ROLE_FIELD)
          memcpy(h.role, d, n);
        if (quor_cbor_value_map_find(&it, "transports", &f) == 0 && quor_cbor_enter_array(&f, &t) == 0) {
          while (!quor_cbor_value_at_end(&t) && h.num_transports < QUOR_HOST_TRANSPORTS_MAX) {
            if (quor_cbor_value_type(&t) == CBOR_TYPE_TEXT && quor_cbor_value_string_ref(&t, &d, &n) == 0 &&
                n < QUOR_TRANSPORT_FIELD) {
              memcpy(h.transports[h.num_transports], d, n);
              h.num_transports++;
            }
            if (quor_cbor_value_advance(&t) != 0) break;
          }
        }
        if (h.num_transports > 0) quor_identity_host_put(core, rec.uid, &h);
      }
      if (quor_cbor_value_advance(&it) != 0) break;
    }
  }

  uint8_t out[kImportMax];
  quor_cbor_writer w;
  quor_cbor_writer_init(&w, out, sizeof out);
  quor_cbor_put_bytes(&w, "uid", rec.uid, 32);
  quor_cbor_put_text(&w, "name", rec.name);
  ack_or(req, &w, 76, "Failed writing response.");
}

void quor_identity_contact_list_op(quor_rpc_request* req, const uint8_t* args, size_t len) {
  quor_core* core = core_of(req);
  const uint8_t* uid = get(args, len, 0).bytes_of(32);
  if (!uid) return quor_rpc_server_error(req, 400, "Argument 1 must be Buffer(32)");
  quor_identity_entry* e = quor_identity_find(core, uid);
  if (!e) return quor_rpc_server_error(req, 404, "Identity not found");
  if (!e->identity.has_privkey) return quor_rpc_server_error(req, 400, "Contact identity has no contacts list");
  uint8_t out[4096];
  quor_cbor_writer w;
  quor_cbor_writer_init_bare(&w, out, sizeof out);
  quor_cbor_root_open_array(&w);
  for (int i = 0; i < e->identity.num_contacts; i++) {
    quor_identity_entry* c = quor_identity_find(core, e->identity.contacts[i]);
    if (!c) continue;
    quor_cbor_open_map_element(&w);
    quor_cbor_put_bytes(&w, "uid", c->uid, 32);
    quor_cbor_put_text(&w, "name", c->identity.name);
    quor_cbor_close(&w);
  }
  ack_or(req, &w, 500, "Internal error", "CBOR error in identity_contact_list");
}

void quor_identity_contact_add_op(quor_rpc_request* req, const uint8_t* args, size_t len) {
  quor_core* core = core_of(req);
  const uint8_t* luid = get(args, len, 0).bytes_of(32);
  if (!luid) return quor_rpc_server_error(req, 400, "Expected luid: Buffer(32)");
  const uint8_t* ruid = get(args, len, 1).bytes_of(32);
  if (!ruid) return quor_rpc_server_error(req, 400, "Expected ruid: Buffer(32)");
  if (!quor_identity_exists(core, luid)) return quor_rpc_server_error(req, 404, "Local identity not found.");
  if (!quor_identity_exists(core, ruid))
    return quor_rpc_server_error(req, 404,
                                 "Remote identity not found in database. Import it first with identity.contact.import.");
  switch (quor_identity_contact_add(core, luid, ruid)) {
    case QUOR_OK: break;
    case QUOR_ERR_ARG: return quor_rpc_server_error(req, 400, "Invalid parameters.");
    case QUOR_ERR_NOT_FOUND: return quor_rpc_server_error(req, 404, "Local identity not found.");
    case QUOR_ERR_FULL:
    case QUOR_ERR_NO_MEMORY: return quor_rpc_server_error(req, 500, "Memory allocation failed.");
    default: return quor_rpc_server_error(req, 500, "Failed to persist contact.");
  }
  emit_identity(core);
  ack_bool(req, true);
}
