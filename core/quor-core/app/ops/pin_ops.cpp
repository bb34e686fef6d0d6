// What any registered application may ask about itself: the peers it keeps
// connected (peer.pin, peer.unpin, peer.pins) and its granted rights
// (permissions). Pins of a local identity need that identity's grant.
#include <cstdio>
#include <cstring>

#include "quor-core/app/op_table.h"
#include "quor-core/app/ops/args.h"
#include "quor-core/connect/strategy.h"
#include "quor-core/state/apps_db.h"
#include "quor-core/state/identity_db.h"

using namespace quor_op_args;

namespace {

// Argument n as a 32-byte id, with the two refusals of the pin operations
// ("Argument 0 must be luid Buffer(32)", "luid must be 32 bytes"); false when
// a refusal has been sent.
bool pin_id(quor_rpc_request* req, const uint8_t* args, size_t len, int n, const char* what, uint8_t out[32]) {
  arg a = get(args, len, n);
  char msg[64];
  if (!a.is_bytes()) {
    snprintf(msg, sizeof msg, "Argument %d must be %s Buffer(32)", n, what);
    quor_rpc_server_error(req, 400, msg);
    return false;
  }
  const uint8_t* d = a.bytes_of(32);
  if (!d) {
    snprintf(msg, sizeof msg, "%s must be 32 bytes", what);
    quor_rpc_server_error(req, 400, msg);
    return false;
  }
  memcpy(out, d, 32);
  return true;
}

// luid (with its grant), ruid and rhid of peer.pin and peer.unpin.
bool pin_target(quor_rpc_request* req, const uint8_t* args, size_t len, bool contact_rule, uint8_t luid[32],
                uint8_t ruid[32], uint8_t rhid[32]) {
  if (!pin_id(req, args, len, 0, "luid", luid)) return false;
  if (!quor_app_request_identity_permitted(req, luid)) return false;
  if (!pin_id(req, args, len, 1, "ruid", ruid)) return false;
  if (contact_rule && !quor_id_equal(luid, ruid) &&
      !quor_identity_is_contact(quor_app_request_core(req), luid, ruid)) {
    quor_rpc_server_error(req, 400, "ruid must be a contact of luid or same identity");
    return false;
  }
  return pin_id(req, args, len, 2, "rhid", rhid);
}

// peer.pin [luid, ruid, rhid, policy, priority?]: keeps the peer connected
// from now on (an all-zero rhid: any host of ruid).
void op_peer_pin(quor_rpc_request* req, const uint8_t* args, size_t len) {
  quor_core* core = quor_app_request_core(req);
  uint8_t luid[32], ruid[32], rhid[32];
  if (!pin_target(req, args, len, true, luid, ruid, rhid)) return;
  char policy_text[16];
  int rc = arg_text(args, len, 3, policy_text, sizeof policy_text, nullptr);
  if (rc == QUOR_ERR_ARG) return quor_rpc_server_error(req, 400, "Argument 3 must be policy string");
  uint8_t policy;
  if (rc == 0 && strcmp(policy_text, "always") == 0) policy = 0;
  else if (rc == 0 && strcmp(policy_text, "eager") == 0) policy = 1;
  else return quor_rpc_server_error(req, 400, "Policy must be 'always' or 'eager'");
  int64_t priority = 0;
  quor_cbor_reader r;
  quor_cbor_value v;
  if (quor_cbor_array_get(&r, args, len, 4, &v) == 0 && quor_cbor_value_type(&v) == CBOR_TYPE_INTEGER &&
      quor_cbor_get_int64(&v, &priority) == 0) {
    if (priority < 0) priority = 0;
    if (priority > 255) priority = 255;
  } else {
    priority = 0;
  }
  if (!req->service) return quor_rpc_server_error(req, 500, "Failed to add pin");
  const int pinned = quor_app_pin(core, req->service->wsid, luid, ruid, rhid, policy, static_cast<uint8_t>(priority));
  if (pinned == QUOR_ERR_IO) return quor_rpc_server_error(req, 500, "The pin could not be stored: nothing was changed");
  if (pinned != 0) return quor_rpc_server_error(req, 500, "Failed to add pin");
  // Connected now, not at the next timer.
  quor_core_connect_all(core);
  ack_true(req, "peer.pin");
}

// peer.unpin [luid, ruid, rhid].
void op_peer_unpin(quor_rpc_request* req, const uint8_t* args, size_t len) {
  quor_core* core = quor_app_request_core(req);
  uint8_t luid[32], ruid[32], rhid[32];
  if (!pin_target(req, args, len, false, luid, ruid, rhid)) return;
  const int rc = req->service ? quor_app_unpin(core, req->service->wsid, luid, ruid, rhid) : QUOR_ERR_NOT_FOUND;
  if (rc == QUOR_ERR_IO) return quor_rpc_server_error(req, 500, "The removal could not be stored: the pin stays");
  if (rc != 0) return quor_rpc_server_error(req, 404, "Pin not found");
  ack_true(req, "peer.unpin");
}

// peer.pins: the caller's pins, the most recently added first.
void op_peer_pins(quor_rpc_request* req, const uint8_t*, size_t) {
  quor_core* core = quor_app_request_core(req);
  quor_app_entry* e = req->service ? quor_app_find(core, req->service->wsid) : nullptr;
  size_t count = 0;
  for (quor_pin* p = e ? e->pins : nullptr; p; p = p->next) count++;
  size_t cap = count * 192 + 64;
  auto* out = static_cast<uint8_t*>(quor_platform_malloc(cap));
  if (!out) return quor_rpc_server_error(req, 500, "Memory allocation failed");
  quor_cbor_writer w;
  quor_cbor_writer_init_bare(&w, out, cap);
  quor_cbor_root_open_array(&w);
  for (quor_pin* p = e ? e->pins : nullptr; p; p = p->next) {
    quor_cbor_open_map_element(&w);
    quor_cbor_put_bytes(&w, "luid", p->luid, 32);
    quor_cbor_put_bytes(&w, "ruid", p->ruid, 32);
    quor_cbor_put_bytes(&w, "rhid", p->rhid, 32);
    quor_cbor_put_text(&w, "policy", p->policy == 0 ? "always" : "eager");
    quor_cbor_put_int(&w, "priority", p->priority);
    quor_cbor_close(&w);
  }
  ack_bytes(req, &w, "peer.pins");
  quor_platform_free(out);
}

// permissions: the caller's stored admin flag and granted identities.
void op_permissions(quor_rpc_request* req, const uint8_t*, size_t) {
  if (!req->service) return quor_rpc_server_error(req, 500, "App context not available");
  quor_app_entry* e = quor_app_find(quor_app_request_core(req), req->service->wsid);
  uint8_t out[64 + QUOR_APP_IDENTITIES_MAX * 34];
  quor_cbor_writer w;
  quor_cbor_writer_init(&w, out, sizeof out);
  quor_cbor_put_bool(&w, "admin", e && e->admin);
  quor_cbor_open_array(&w, "identities");
  for (int i = 0; e && i < e->identity_count; i++) quor_cbor_add_bytes(&w, e->identities[i], 32);
  quor_cbor_close_array(&w);
  ack_bytes(req, &w, "permissions");
}

}  // namespace

int quor_pin_ops_bind(quor_core* core) {
  static const quor_app_op_binding group[] = {
      {"peer.pin", op_peer_pin},
      {"peer.unpin", op_peer_unpin},
      {"peer.pins", op_peer_pins},
      {"permissions", op_permissions},
  };
  return quor_core_app_op_bind_all(core, group, sizeof group / sizeof group[0]);
}
