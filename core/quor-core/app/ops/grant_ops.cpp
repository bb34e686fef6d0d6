// The grants of the admin app: identities and contact settings per application.
#include <cstdio>
#include <cstring>

#include "quor-core/app/op_table.h"
#include "quor-core/app/ops/args.h"
#include "quor-core/app/peer_notices.h"
#include "quor-core/state/apps_db.h"
#include "quor-core/state/identity_db.h"

using namespace quor_op_args;

namespace {

void op_app_grant_identity(quor_rpc_request* req, const uint8_t* args, size_t len) {
  quor_core* core = quor_app_request_core(req);
  uint8_t wsid[32], uid[32];
  if (!arg_id32(args, len, 0, wsid)) return quor_rpc_server_error(req, 400, "Argument 0 (wsid) must be 32 bytes");
  if (!arg_id32(args, len, 1, uid)) return quor_rpc_server_error(req, 400, "Argument 1 (uid) must be 32 bytes");
  if (!quor_identity_find(core, uid)) return quor_rpc_server_error(req, 404, "Identity not found");
  int rc = quor_app_grant_identity(core, wsid, uid);
  if (rc == QUOR_ERR_NOT_FOUND) return quor_rpc_server_error(req, 404, "App not found");
  if (rc != 0) return quor_rpc_server_error(req, 400, "App has reached max identities limit");

  uint8_t sig[32];
  quor_cbor_writer ws;
  quor_cbor_writer_init_bare(&ws, sig, sizeof sig);
  quor_cbor_root_open_array(&ws);
  quor_cbor_add_text(&ws, "identity");
  size_t sn = quor_cbor_writer_finish(&ws);
  for (quor_rpc_request* q = core->app_rpc->requests; sn && q; q = q->next) {
    if (q->op && strcmp(q->op, "signals") == 0 && q->service && quor_id_equal(q->service->wsid, wsid))
      quor_rpc_server_send_sig(q, sig, sn);
  }
  ack_true(req, "app.grantIdentity");
}

// Arguments 0 and 1 of app.setContacts and app.getContacts; false when a
// refusal has been sent.
bool contacts_target(quor_rpc_request* req, const uint8_t* args, size_t len, uint8_t wsid[32], uint8_t uid[32]) {
  if (!arg_id32(args, len, 0, wsid)) {
    quor_rpc_server_error(req, 400, "Argument 0 must be wsid Buffer(32)");
    return false;
  }
  if (!arg_id32(args, len, 1, uid)) {
    quor_rpc_server_error(req, 400, "Argument 1 must be uid Buffer(32)");
    return false;
  }
  return true;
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
  if (!contacts_target(req, args, len, wsid, uid)) return;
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
  if (!contacts_target(req, args, len, wsid, uid)) return;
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

// Every registered operation enters here: the admin right is tested before
// any argument is read.
}  // namespace

int quor_grant_ops_bind(quor_core* core) {
  static const quor_app_op_binding group[] = {
      {"app.grantIdentity", op_app_grant_identity},
      {"app.setContacts", op_app_set_contacts},
      {"app.getContacts", op_app_get_contacts},
  };
  return quor_core_app_op_bind_all(core, group, sizeof group / sizeof group[0]);
}
