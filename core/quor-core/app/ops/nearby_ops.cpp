// The admin app's view of local discovery: nearby.list, nearby.announce,
// nearby.clear and nearby.contactRequest. Every one needs the admin right
// (checked by the operation table).
#include "quor-core/app/ops/nearby_ops.h"

#include <cstdio>
#include <cstring>

#include "quor-core/app/op_table.h"
#include "quor-core/app/ops/args.h"
#include "quor-core/link/link.h"
#include "quor-core/link/tcp.h"
#include "quor-core/nearby/nearby.h"
#include "quor-core/state/config.h"

using namespace quor_op_args;

namespace {

// Longest meta a contact request may carry: 512 bytes pass, 513 are refused before anything is
// allocated.
constexpr size_t kMetaMax = 512;

void op_nearby_list(quor_rpc_request* req, const uint8_t*, size_t) {
  quor_core* core = quor_app_request_core(req);
  uint8_t own[32];
  // This host's own id, used below to leave its own entry out of the answer.
  quor_core_get_host_id(core, own);
  // Sized from the table: every entry at its longest fits (the fixed keys,
  // ids and transport take under 300 bytes; then its name and product).
  quor_nearby_entry* table = quor_nearby_table(core);
  // Room for the enclosing array itself, so an empty or absent table still gives a valid empty
  // list.
  size_t cap = 16;
  for (int i = 0; table && i < QUOR_NEARBY_MAX; i++) {
    if (!table[i].used) continue;
    // A name of 10 and a product of 5 characters add 300 + 10 + 5 + 16 = 331 bytes. Entries the
    // second loop skips are counted too, which only makes the buffer larger. A field added to the
    // maps below must still fit in the 300.
    cap += 300 + strlen(table[i].name) + (table[i].product ? strlen(table[i].product) + 16 : 0);
  }
  auto* out = static_cast<uint8_t*>(quor_platform_malloc(cap));
  if (!out) return quor_rpc_server_error(req, 303, "Failed writing response.");
  quor_cbor_writer w;
  quor_cbor_writer_init_bare(&w, out, cap);
  quor_cbor_root_open_array(&w);
  for (int i = 0; table && i < QUOR_NEARBY_MAX; i++) {
    const quor_nearby_entry* e = &table[i];
    if (!e->used || quor_id_equal(e->host_id, own)) continue;
    // Entries of other kinds stay in the table but are not reported.
    if (e->kind != QUOR_NEARBY_LOCAL && e->kind != QUOR_NEARBY_CONTACT_REQ) continue;
    quor_cbor_open_map_element(&w);
    if (e->kind == QUOR_NEARBY_LOCAL) {
      quor_cbor_put_text(&w, "type", "local");
      quor_cbor_put_text(&w, "name", e->name);
      quor_cbor_put_bytes(&w, "ruid", e->uid, 32);
      quor_cbor_put_bytes(&w, "rhid", e->host_id, 32);
      quor_cbor_put_bytes(&w, "pubkey", e->pubkey, 32);
      char t[32];
      // With four three-digit parts and a five-digit port this is 7 + 15 + 1 + 5 = 28 characters,
      // which fits with its terminator.
      snprintf(t, sizeof t, "quor://%hhu.%hhu.%hhu.%hhu:%d", e->ip[0], e->ip[1], e->ip[2], e->ip[3], e->port);
      quor_cbor_open_array(&w, "transports");
      quor_cbor_add_text(&w, t);
      quor_cbor_close_array(&w);
      // Both keys are left out when unset, so a reader must take a missing claim as false.
      if (e->claim) quor_cbor_put_bool(&w, "claim", true);
      if (e->product) quor_cbor_put_text(&w, "class", e->product);
    } else {
      quor_cbor_put_text(&w, "type", "contactReq");
      quor_cbor_put_text(&w, "name", e->name);
      quor_cbor_put_bytes(&w, "ruid", e->uid, 32);
      quor_cbor_put_bytes(&w, "rhid", e->host_id, 32);
      quor_cbor_put_bytes(&w, "rsid", e->service_id, 32);
      quor_cbor_put_bytes(&w, "pubkey", e->pubkey, 32);
    }
    quor_cbor_close(&w);
  }
  size_t n = quor_cbor_writer_finish(&w);
  // Zero means the writer could not complete the list, so an error goes out instead of a partial
  // answer.
  if (n == 0) {
    quor_platform_free(out);
    return quor_rpc_server_error(req, 303, "Failed writing response.");
  }
  quor_rpc_server_send_ack(req, out, n);
  quor_platform_free(out);
}

void op_nearby_announce(quor_rpc_request* req, const uint8_t*, size_t) {
  quor_nearby_broadcast_all(quor_app_request_core(req));
  ack_true(req, "nearby.announce");
}

void op_nearby_clear(quor_rpc_request* req, const uint8_t*, size_t) {
  quor_nearby_clear(quor_app_request_core(req));
  ack_true(req, "nearby.clear");
}

// Argument n as a 32-byte id; the refusals count the arguments from 1.
bool id_arg(quor_rpc_request* req, const uint8_t* args, size_t len, int n, uint8_t out[32]) {
  arg a = get(args, len, n);
  char msg[40];
  // The wrong type and the wrong length get different texts: 31 bytes as n = 2 gives "Argument 3
  // not Buffer(32)." On false the request has been answered, so the caller must return without
  // replying.
  if (!a.is_bytes()) {
    snprintf(msg, sizeof msg, "Argument %d not Buffer.", n + 1);
    quor_rpc_server_error(req, 307, msg);
    return false;
  }
  const uint8_t* d = a.bytes_of(32);
  if (!d) {
    snprintf(msg, sizeof msg, "Argument %d not Buffer(32).", n + 1);
    quor_rpc_server_error(req, 307, msg);
    return false;
  }
  memcpy(out, d, 32);
  return true;
}

// nearby.contactRequest [luid, ruid, rhid, meta?]: a contact request to an
// identity heard on the local network, over a link of its own.
void op_nearby_contact_request(quor_rpc_request* req, const uint8_t* args, size_t len) {
  quor_core* core = quor_app_request_core(req);
  uint8_t luid[32], ruid[32], rhid[32];
  // Stops at the first bad id, so exactly one refusal is sent.
  if (!id_arg(req, args, len, 0, luid) || !id_arg(req, args, len, 1, ruid) || !id_arg(req, args, len, 2, rhid)) return;
  // Points to the found entry, whose key, address and port are still read after the connection is
  // allocated. Looking it up first means there is no meta to free when it is missing.
  const quor_nearby_entry* entry = quor_nearby_find_host(core, ruid, rhid);
  if (!entry) return quor_rpc_server_error(req, 304, "Nearby entry not found.");
  uint8_t* meta = nullptr;
  size_t meta_len = 0;
  arg m = get(args, len, 3);
  // An argument 4 that is absent or not bytes is not refused: the request goes out with null meta
  // and length 0.
  if (m.is_bytes()) {
    const uint8_t* d = m.str(&meta_len);
    if (meta_len > kMetaMax) return quor_rpc_server_error(req, 340, "Argument 4 too big");
    // At least one byte is requested, because malloc of 0 may return null and an empty meta would
    // look like a failed allocation.
    meta = static_cast<uint8_t*>(quor_platform_malloc(meta_len ? meta_len : 1));
    if (!meta) return quor_rpc_server_error(req, 340, "Failed allocating memory for contact request meta.");
    if (!d) {
      quor_platform_free(meta);
      return quor_rpc_server_error(req, 340, "Failed reading contact request meta.");
    }
    memcpy(meta, d, meta_len);
  }
  quor_connection* c = quor_connection_alloc(core, luid, ruid);
  if (!c) {
    // No connection holds the copy yet, so it is freed here.
    if (meta) quor_platform_free(meta);
    return quor_rpc_server_error(req, 304, "No vacant connection available.");
  }
  c->contact_request = 1;
  memcpy(c->rhid, rhid, 32);
  // The connection now holds the only pointer to the copy, and this handler no longer frees it.
  c->contact_meta = meta;
  c->contact_meta_len = meta_len;
  // The announced key is the one the answer must be proven with.
  memcpy(c->contact_keys[0], entry->pubkey, 32);
  c->contact_num_keys = 1;
  // Called last, once the request flag, host id, meta and key are all set on the connection. The
  // ack that follows does not wait for the peer's answer.
  quor_host_tcp_connect(core, c, entry->ip, entry->port);
  ack_true(req, "nearby.contactRequest");
}

}  // namespace

int quor_nearby_ops_bind(quor_core* core) {
  static const quor_app_op_binding group[] = {
      {"nearby.list", op_nearby_list},
      {"nearby.announce", op_nearby_announce},
      {"nearby.clear", op_nearby_clear},
      {"nearby.contactRequest", op_nearby_contact_request},
  };
  // The count comes from the array, so a new operation needs only its row above and a matching
  // name in the operation table.
  return quor_core_app_op_bind_all(core, group, sizeof group / sizeof group[0]);
}
