// The admin app's view of the other applications: their entries in the
// permission store, admin flags, granted identities, contact settings and the
// peers they reach. Every one needs the admin right (checked by the table).
#include <cstdio>
#include <cstring>

#include "quor-core/app/op_table.h"
#include "quor-core/app/ops/args.h"
#include "quor-core/app/peer_notices.h"
#include "quor-core/link/handshake.h"
#include "quor-core/link/link.h"
#include "quor-core/state/apps_db.h"
#include "quor-core/state/identity_db.h"

using namespace quor_op_args;

namespace {

// Argument 0 as a wsid; false when the refusal has been sent.
bool wsid_arg(quor_rpc_request* req, const uint8_t* args, size_t len, uint8_t wsid[32]) {
  if (arg_id32(args, len, 0, wsid)) return true;
  quor_rpc_server_error(req, 400, "Argument 0 must be wsid Buffer(32)");
  return false;
}

// Arguments 0 and 1 as wsid and uid; false when the refusal has been sent.
bool wsid_uid_args(quor_rpc_request* req, const uint8_t* args, size_t len, uint8_t wsid[32], uint8_t uid[32]) {
  if (!wsid_arg(req, args, len, wsid)) return false;
  if (arg_id32(args, len, 1, uid)) return true;
  quor_rpc_server_error(req, 400, "Argument 1 must be uid Buffer(32)");
  return false;
}

// What an application's grants changed: the application itself hears
// "identity", the admin apps "app".
void grants_changed(quor_core* core, const uint8_t wsid[32]) {
  quor_core_signals_emit_to_app(core, wsid, "identity");
  quor_core_signals_emit(core, "app");
}

// True when rc says the permission store could not be written (the change was
// undone), after answering the error; a caller must not answer again.
bool not_stored(quor_rpc_request* req, int rc, const char* what, const char* outcome = "nothing was changed") {
  if (rc != QUOR_ERR_IO && rc != QUOR_ERR_NO_MEMORY) return false;
  char text[192];
  snprintf(text, sizeof text, "%s could not be stored (%s): %s", what, quor_status_text(rc), outcome);
  quor_rpc_server_error(req, 500, text);
  return true;
}

// app.list: every entry of the permission store.
void op_app_list(quor_rpc_request* req, const uint8_t*, size_t) {
  quor_core* core = quor_app_request_core(req);
  size_t cap = static_cast<size_t>(quor_apps_count(core)) * 426 + 128;
  auto* out = static_cast<uint8_t*>(quor_platform_malloc(cap));
  if (!out) return quor_rpc_server_error(req, 500, "Memory allocation failed");
  quor_cbor_writer w;
  quor_cbor_writer_init_bare(&w, out, cap);
  quor_cbor_root_open_array(&w);
  for (quor_app_entry* e = core->apps; e; e = static_cast<quor_app_entry*>(e->hh.next)) {
    quor_service_entry* reg = quor_service_find_by_wsid(core, e->wsid);
    quor_cbor_open_map_element(&w);
    quor_cbor_put_bytes(&w, "wsid", e->wsid, 32);
    quor_cbor_put_text(&w, "name", e->name);
    quor_cbor_put_bool(&w, "admin", e->admin);
    quor_cbor_put_bool(&w, "online", reg != nullptr);
    if (reg && reg->protocol1[0]) {
      char protocol[sizeof reg->protocol1 + 1] = {0};
      memcpy(protocol, reg->protocol1, sizeof reg->protocol1);
      quor_cbor_put_text(&w, "protocol", protocol);
    }
    quor_cbor_open_array(&w, "identities");
    for (int i = 0; i < e->identity_count; i++) quor_cbor_add_bytes(&w, e->identities[i], 32);
    quor_cbor_close_array(&w);
    quor_cbor_close(&w);
  }
  ack_bytes(req, &w, "app.list");
  quor_platform_free(out);
}

// app.remove [wsid]: the entry and its grants; a registered app loses its
// registration (its connection stays open).
void op_app_remove(quor_rpc_request* req, const uint8_t* args, size_t len) {
  quor_core* core = quor_app_request_core(req);
  uint8_t wsid[32];
  if (!wsid_arg(req, args, len, wsid)) return;
  if (req->service && quor_id_equal(req->service->wsid, wsid))
    return quor_rpc_server_error(req, 400, "Cannot remove yourself");
  if (!quor_app_find(core, wsid)) return quor_rpc_server_error(req, 404, "App not found");
  if (quor_service_find_by_wsid(core, wsid)) quor_service_remove(core, wsid);
  const int rc = quor_app_remove(core, wsid);
  if (not_stored(req, rc, "The removal", "the entry stays; its registration has ended")) return;
  bool removed = rc == 0;
  if (removed) quor_core_signals_emit(core, "app");
  ack_bool(req, removed);
}

// app.grantIdentity [wsid, uid]: lets an application act as one of this
// node's identities. A running application learns at once of the peers it may
// now see, and the remote cores of the application's new right.
void op_app_grant_identity(quor_rpc_request* req, const uint8_t* args, size_t len) {
  quor_core* core = quor_app_request_core(req);
  uint8_t wsid[32], uid[32];
  if (!wsid_uid_args(req, args, len, wsid, uid)) return;
  const int rc = quor_app_grant_identity(core, wsid, uid);
  if (not_stored(req, rc, "The grant")) return;
  if (rc != 0) return ack_bool(req, false);
  grants_changed(core, wsid);
  quor_core_app_peers_refresh(core, wsid, uid);
  if (quor_service_entry* service = quor_service_find_by_wsid(core, wsid))
    quor_core_service_online_notify(core, service, true);
  ack_bool(req, true);
}

// app.revokeIdentity [wsid, uid].
void op_app_revoke_identity(quor_rpc_request* req, const uint8_t* args, size_t len) {
  quor_core* core = quor_app_request_core(req);
  uint8_t wsid[32], uid[32];
  if (!wsid_uid_args(req, args, len, wsid, uid)) return;
  const int rc = quor_app_revoke_identity(core, wsid, uid);
  if (not_stored(req, rc, "The revocation")) return;
  if (rc != 0) return ack_bool(req, false);
  grants_changed(core, wsid);
  ack_bool(req, true);
}

// app.setAdmin [wsid, admin]: takes effect at the app's next registration.
void op_app_set_admin(quor_rpc_request* req, const uint8_t* args, size_t len) {
  quor_core* core = quor_app_request_core(req);
  uint8_t wsid[32];
  if (!wsid_arg(req, args, len, wsid)) return;
  quor_cbor_reader r;
  quor_cbor_value v;
  bool admin;
  if (quor_cbor_array_get(&r, args, len, 1, &v) != 0 || quor_cbor_get_bool(&v, &admin) != 0)
    return quor_rpc_server_error(req, 400, "Argument 1 must be boolean");
  quor_app_entry* e = quor_app_find(core, wsid);
  if (!admin && e && e->admin && quor_apps_admin_count(core) <= 1)
    return quor_rpc_server_error(req, 400, "Cannot remove admin from the last admin app");
  const int rc = quor_app_set_admin(core, wsid, admin);
  if (not_stored(req, rc, "The admin flag")) return;
  ack_bool(req, rc == 0);
}

// app.peers [wsid]: the running links that carry a service of the app's
// first protocol, one map per link.
void op_app_peers(quor_rpc_request* req, const uint8_t* args, size_t len) {
  quor_core* core = quor_app_request_core(req);
  uint8_t wsid[32];
  if (!wsid_arg(req, args, len, wsid)) return;
  static uint8_t out[16384];
  quor_cbor_writer w;
  quor_cbor_writer_init_bare(&w, out, sizeof out);
  quor_cbor_root_open_array(&w);
  quor_service_entry* reg = quor_service_find_by_wsid(core, wsid);
  for (int i = 0; reg && reg->protocol1[0] && core->connections && i < QUOR_POOL_SIZE; i++) {
    quor_connection* c = &core->connections[i];
    if (c->state == QUOR_CONN_FREE || c->state == QUOR_CONN_DRAINING || c->protocol_state != QUOR_PS_RUNNING) continue;
    bool match = false;
    for (quor_remote_service* rs = c->remote_services; rs && !match; rs = rs->next)
      match = strncmp(rs->protocol, reg->protocol1, sizeof rs->protocol) == 0;
    if (!match) continue;
    quor_cbor_open_map_element(&w);
    quor_cbor_put_bytes(&w, "ruid", c->ruid, 32);
    quor_cbor_put_bytes(&w, "rhid", c->rhid, 32);
    quor_cbor_put_int64(&w, "bytesIn", c->bytes_in);
    quor_cbor_put_int64(&w, "bytesOut", c->bytes_out);
    quor_cbor_put_text(&w, "transport", c->via_utp ? "utp" : "tcp");
    quor_cbor_close(&w);
  }
  size_t n = quor_cbor_writer_finish(&w);
  if (n == 0) return quor_rpc_server_error(req, 303, "Failed writing response.");
  quor_rpc_server_send_ack(req, out, n);
}

const char* contact_mode_name(int mode) {
  switch (mode) {
    case QUOR_CONTACTS_ALL: return "all";
    case QUOR_CONTACTS_ALLOW: return "allow";
    case QUOR_CONTACTS_DENY: return "deny";
    default: return "none";
  }
}

// app.setContacts [wsid, uid, {mode, contacts?}]: which contacts of an
// identity a non-admin application may see as peers.
void op_app_set_contacts(quor_rpc_request* req, const uint8_t* args, size_t len) {
  quor_core* core = quor_app_request_core(req);
  uint8_t wsid[32], uid[32];
  if (!wsid_uid_args(req, args, len, wsid, uid)) return;
  quor_cbor_reader r;
  quor_cbor_value settings, v;
  if (quor_cbor_array_get(&r, args, len, 2, &settings) != 0 || quor_cbor_value_type(&settings) != CBOR_TYPE_MAP)
    return quor_rpc_server_error(req, 400, "Argument 2 must be settings object");
  if (quor_cbor_map_find(&settings, "mode", &v) != 0 || quor_cbor_value_type(&v) != CBOR_TYPE_TEXT)
    return quor_rpc_server_error(req, 400, "settings.mode must be string");
  char mode_text[16];
  size_t mode_len = 0;
  int mode = QUOR_CONTACTS_NONE;
  if (quor_cbor_get_text(&v, mode_text, sizeof mode_text, &mode_len) == 0 && mode_len < sizeof mode_text) {
    mode_text[mode_len] = 0;
    if (strcmp(mode_text, "all") == 0) mode = QUOR_CONTACTS_ALL;
    else if (strcmp(mode_text, "allow") == 0) mode = QUOR_CONTACTS_ALLOW;
    else if (strcmp(mode_text, "deny") == 0) mode = QUOR_CONTACTS_DENY;
  }
  uint8_t contacts[QUOR_APP_CONTACTS_MAX][32];
  int count = 0;
  quor_cbor_value list, it;
  if (quor_cbor_map_find(&settings, "contacts", &list) == 0 && quor_cbor_value_type(&list) == CBOR_TYPE_ARRAY &&
      quor_cbor_enter_array(&list, &it) == 0) {
    while (count < QUOR_APP_CONTACTS_MAX && !quor_cbor_at_end(&it)) {
      size_t n = 0;
      if (quor_cbor_value_type(&it) == CBOR_TYPE_BYTES && quor_cbor_get_bytes(&it, contacts[count], 32, &n) == 0 &&
          n == 32)
        count++;
      if (quor_cbor_next(&it) != 0) break;
    }
  }
  int rc = quor_app_set_contacts(core, wsid, uid, mode, contacts, count);
  if (rc == QUOR_ERR_NOT_FOUND) return quor_rpc_server_error(req, 404, "App not found");
  if (rc == QUOR_ERR_DENIED) return quor_rpc_server_error(req, 400, "Identity not granted to app");
  if (not_stored(req, rc, "The contact settings")) return;

  if (rc != 0) return quor_rpc_server_error(req, 500, "Failed to set contact settings");

  // The new settings decide at once which peers the application sees, here
  // and on the remote cores that follow this core's services.
  quor_core_signals_emit_to_app(core, wsid, "identity");
  quor_core_app_peers_refresh(core, wsid, uid);
  if (quor_service_entry* service = quor_service_find_by_wsid(core, wsid))
    quor_core_service_online_notify(core, service, true);
  ack_true(req, "app.setContacts");
}

// app.getContacts [wsid, uid]: {mode, contacts}.
void op_app_get_contacts(quor_rpc_request* req, const uint8_t* args, size_t len) {
  quor_core* core = quor_app_request_core(req);
  uint8_t wsid[32], uid[32];
  if (!wsid_uid_args(req, args, len, wsid, uid)) return;
  if (!quor_app_identity_granted(core, wsid, uid)) {
    if (!quor_app_find(core, wsid)) return quor_rpc_server_error(req, 404, "App not found");
    return quor_rpc_server_error(req, 400, "Identity not granted to app");
  }
  const quor_contact_setting* s = quor_app_contact_setting(core, wsid, uid);
  uint8_t out[64 + QUOR_APP_CONTACTS_MAX * 36];
  quor_cbor_writer w;
  quor_cbor_writer_init(&w, out, sizeof out);
  quor_cbor_put_text(&w, "mode", contact_mode_name(s ? s->mode : QUOR_CONTACTS_NONE));
  quor_cbor_open_array(&w, "contacts");
  for (int i = 0; s && i < s->contact_count; i++) quor_cbor_add_bytes(&w, s->contacts[i], 32);
  quor_cbor_close_array(&w);
  ack_bytes(req, &w, "app.getContacts");
}

}  // namespace

int quor_grant_ops_bind(quor_core* core) {
  static const quor_app_op_binding group[] = {
      {"app.list", op_app_list},
      {"app.remove", op_app_remove},
      {"app.grantIdentity", op_app_grant_identity},
      {"app.revokeIdentity", op_app_revoke_identity},
      {"app.setAdmin", op_app_set_admin},
      {"app.peers", op_app_peers},
      {"app.setContacts", op_app_set_contacts},
      {"app.getContacts", op_app_get_contacts},
  };
  return quor_core_app_op_bind_all(core, group, sizeof group / sizeof group[0]);
}
