#include "quor-core/app/registry.h"

#include <cstdio>
#include <cstring>

#include "quor-core/app/op_table.h"
#include "quor-core/app/server.h"
#include "quor-core/state/apps_db.h"
#include "quor-core/cbor/cbor.h"
#include "quor-core/state/config.h"
#include "quor-core/state/identity_db.h"
#include "quor-core/state/config.h"
#include "quor-core/app/peer_notices.h"
#include "quor-core/link/c2c_rpc.h"
#include "quor-core/base/platform.h"
#include "quor-core/rpc/rpc.h"

namespace {

bool same(const uint8_t a[32], const uint8_t b[32]) { return memcmp(a, b, 32) == 0; }

// Reads argument n as text into dst (cap bytes with the terminator); -1 when
// it is not a text, -2 when it does not fit. *len gets its length.
int arg_text(const uint8_t* args, size_t len, int n, char* dst, size_t cap, size_t* out_len) {
  quor_cbor_reader r;
  quor_cbor_value v;
  if (quor_cbor_array_get(&r, args, len, n, &v) != 0 || quor_cbor_value_type(&v) != CBOR_TYPE_TEXT) return -1;
  size_t l = 0;
  int rc = quor_cbor_get_text(&v, dst, cap, &l);
  if (out_len) *out_len = l;
  if (rc != 0 || l >= cap) return -2;
  dst[l] = 0;
  return 0;
}

// Reads argument n as a byte string of exactly 32 bytes (an id) into out.
bool arg_id32(const uint8_t* args, size_t len, int n, uint8_t out[32]) {
  quor_cbor_reader r;
  quor_cbor_value v;
  size_t got = 0;
  return quor_cbor_array_get(&r, args, len, n, &v) == 0 && quor_cbor_value_type(&v) == CBOR_TYPE_BYTES &&
         quor_cbor_get_bytes(&v, out, 32, &got) == 0 && got == 32;
}

void ack_bytes(quor_rpc_request* req, quor_cbor_writer* w, const char* what) {
  size_t n = quor_cbor_writer_finish(w);
  if (n == 0) {
    quor_platform_printf("CBOR error in %s", what);
    quor_platform_printf("\n");
    quor_rpc_server_error(req, 500, "Internal error");
    return;
  }
  quor_rpc_server_send_ack(req, quor_cbor_writer_buffer(w), n);
}

// The reply true.
void ack_true(quor_rpc_request* req, const char* what) {
  uint8_t out[8];
  quor_cbor_writer w;
  quor_cbor_writer_init_bare(&w, out, sizeof out);
  quor_cbor_root_bool(&w, true);
  ack_bytes(req, &w, what);
}

// ---- general operations ---------------------------------------------------

void op_version(quor_rpc_request* req, const uint8_t*, size_t) {
  uint8_t buf[16];
  quor_cbor_writer w;
  quor_cbor_writer_init_bare(&w, buf, sizeof buf);
  quor_cbor_root_text(&w, QUOR_CORE_VERSION);
  ack_bytes(req, &w, "version");
}

void op_methods(quor_rpc_request* req, const uint8_t*, size_t) {
  static uint8_t buf[8192];
  quor_cbor_writer w;
  quor_cbor_writer_init(&w, buf, sizeof buf);
  for (quor_rpc_op* op = req->server->ops; op; op = op->next) {
    quor_cbor_open_map(&w, op->name);
    if (op->args) quor_cbor_put_text(&w, "args", op->args);
    if (op->doc) quor_cbor_put_text(&w, "doc", op->doc);
    quor_cbor_close(&w);
  }
  size_t n = quor_cbor_writer_finish(&w);
  if (n == 0) {
    quor_platform_printf("methods: CBOR buffer overflow (buf=%zu)", sizeof buf);
    quor_platform_printf("\n");
    quor_rpc_server_error(req, 500, "methods response too large");
    return;
  }
  quor_rpc_server_send_ack(req, buf, n);
}

void op_host_config(quor_rpc_request* req, const uint8_t*, size_t) {
  quor_core* core = quor_app_request_core(req);
  uint8_t hid[32];
  quor_core_get_host_id(core, hid);
  uint8_t buf[128];
  quor_cbor_writer w;
  quor_cbor_writer_init(&w, buf, sizeof buf);
  quor_cbor_put_text(&w, "version", QUOR_CORE_VERSION);
  quor_cbor_put_bytes(&w, "hid", hid, 32);
  ack_bytes(req, &w, "host.config");
}

void op_host_get(quor_rpc_request* req, const uint8_t*, size_t) {
  quor_core* core = quor_app_request_core(req);
  uint8_t hid[32];
  quor_core_get_host_id(core, hid);
  uint8_t buf[160];
  quor_cbor_writer w;
  quor_cbor_writer_init(&w, buf, sizeof buf);
  quor_cbor_put_bytes(&w, "hid", hid, 32);
  if (core->host_name[0]) quor_cbor_put_text(&w, "name", core->host_name);
  ack_bytes(req, &w, "host.get");
}

void op_host_set_name(quor_rpc_request* req, const uint8_t* args, size_t len) {
  quor_core* core = quor_app_request_core(req);
  char name[49];
  int rc = arg_text(args, len, 0, name, sizeof name, nullptr);
  if (rc == -1) return quor_rpc_server_error(req, 400, "Argument 1 must be string");
  if (rc == -2) return quor_rpc_server_error(req, 400, "Name too long");
  memset(core->host_name, 0, sizeof core->host_name);
  memcpy(core->host_name, name, strnlen(name, QUOR_HOST_NAME_MAX));
  quor_config_save(core);
  quor_core_publish_own_host(core);
  uint8_t buf[32];
  quor_cbor_writer w;
  quor_cbor_writer_init(&w, buf, sizeof buf);
  quor_cbor_put_bool(&w, "success", true);
  ack_bytes(req, &w, "host.setName");
}

void op_skip_connection_acl(quor_rpc_request* req, const uint8_t* args, size_t len) {
  quor_cbor_reader r;
  quor_cbor_value v;
  bool on;
  if (quor_cbor_array_get(&r, args, len, 0, &v) != 0 || quor_cbor_get_bool(&v, &on) != 0)
    return quor_rpc_server_error(req, 306, "Argument must be bool");
  quor_app_request_core(req)->claim = on;
  const char* text = on ? "Warning: the core is set to insecure state!" : "Note: the core is set to secure state.";
  quor_platform_log_line(text);
  uint8_t buf[96];
  quor_cbor_writer w;
  quor_cbor_writer_init(&w, buf, sizeof buf);
  quor_cbor_put_text(&w, "msg", text);
  ack_bytes(req, &w, "host.skipConnectionAcl");
}

void op_admin_request(quor_rpc_request* req, const uint8_t* args, size_t len) {
  quor_core* core = quor_app_request_core(req);
  quor_service_entry* svc = req->service;
  if (!svc) return quor_rpc_server_error(req, 500, "App context not found");
  char type[33];
  size_t tlen = 0;
  int rc = arg_text(args, len, 0, type, sizeof type, &tlen);
  if (rc == -1) return quor_rpc_server_error(req, 400, "Argument 0 (type) must be string");
  if (rc == -2 || tlen == 0) return quor_rpc_server_error(req, 400, "Invalid type length");
  // A motive longer than 255 bytes is left out rather than cut.
  char motive[256];
  bool has_motive = arg_text(args, len, 1, motive, sizeof motive, nullptr) == 0 && motive[0];
  int32_t id;
  if (core->admin_request_counter == 0) {
    id = 1;
    core->admin_request_counter = 2;
  } else {
    id = core->admin_request_counter++;
  }
  auto* p = static_cast<quor_admin_request*>(quor_platform_malloc(sizeof(quor_admin_request)));
  if (!p) return quor_rpc_server_error(req, 500, "Memory allocation failed");
  memset(p, 0, sizeof(*p));
  p->id = id;
  memcpy(p->app_id, svc->wsid, 32);
  memcpy(p->request_type, type, strnlen(type, 31));
  quor_admin_request** tail = &core->admin_requests;
  while (*tail) tail = &(*tail)->next;
  *tail = p;

  char app_name[33] = {0};
  memcpy(app_name, svc->name, 32);
  uint8_t buf[512];
  quor_cbor_writer w;
  quor_cbor_writer_init_bare(&w, buf, sizeof buf);
  quor_cbor_root_open_array(&w);
  quor_cbor_add_text(&w, "admin.request");
  quor_cbor_open_map_element(&w);
  quor_cbor_put_int(&w, "id", id);
  quor_cbor_put_bytes(&w, "appId", svc->wsid, 32);
  quor_cbor_put_text(&w, "requestType", p->request_type);
  quor_cbor_put_text(&w, "appName", app_name);
  if (has_motive) quor_cbor_put_text(&w, "motive", motive);
  size_t n = quor_cbor_writer_finish(&w);
  if (n) {
    quor_rpc_server* s = core->app_rpc;
    for (quor_rpc_request* r = s->requests; r;) {
      quor_rpc_request* next = r->next;
      if (r->op && strcmp(r->op, "signals") == 0 && r->service && r->service->admin) quor_rpc_server_send_sig(r, buf, n);
      r = next;
    }
  }
  uint8_t out[32];
  quor_cbor_writer wo;
  quor_cbor_writer_init(&wo, out, sizeof out);
  quor_cbor_put_int(&wo, "id", id);
  ack_bytes(req, &wo, "admin.request");
}

void op_admin_response(quor_rpc_request* req, const uint8_t* args, size_t len) {
  quor_core* core = quor_app_request_core(req);
  quor_cbor_reader r;
  quor_cbor_value v;
  int32_t id;
  bool success;
  if (quor_cbor_array_get(&r, args, len, 0, &v) != 0 || quor_cbor_get_int(&v, &id) != 0)
    return quor_rpc_server_error(req, 400, "Argument 0 (id) must be int");
  if (quor_cbor_array_get(&r, args, len, 1, &v) != 0 || quor_cbor_get_bool(&v, &success) != 0)
    return quor_rpc_server_error(req, 400, "Argument 1 (success) must be bool");
  char message[256];
  bool has_message = arg_text(args, len, 2, message, sizeof message, nullptr) == 0 && message[0];
  quor_admin_request** at = &core->admin_requests;
  while (*at && (*at)->id != id) at = &(*at)->next;
  if (!*at) return quor_rpc_server_error(req, 404, "Request not found");
  quor_admin_request* p = *at;

  uint8_t buf[512];
  quor_cbor_writer w;
  quor_cbor_writer_init_bare(&w, buf, sizeof buf);
  quor_cbor_root_open_array(&w);
  quor_cbor_add_text(&w, "admin.response");
  quor_cbor_open_map_element(&w);
  quor_cbor_put_int(&w, "id", id);
  quor_cbor_put_text(&w, "requestType", p->request_type);
  quor_cbor_put_bool(&w, "success", success);
  if (has_message) quor_cbor_put_text(&w, "message", message);
  size_t n = quor_cbor_writer_finish(&w);
  if (n) {
    for (quor_rpc_request* q = core->app_rpc->requests; q; q = q->next) {
      if (q->op && strcmp(q->op, "signals") == 0 && q->service && same(q->service->wsid, p->app_id)) {
        quor_rpc_server_send_sig(q, buf, n);
        break;
      }
    }
  }
  *at = p->next;
  quor_platform_free(p);
  ack_true(req, "admin.response");
}

// app.grantIdentity [wsid, uid]: lets an application act as one of this node's
// identities, then tells that application with the signal "identity". The
// admin right is checked before this runs.
void op_app_grant_identity(quor_rpc_request* req, const uint8_t* args, size_t len) {
  quor_core* core = quor_app_request_core(req);
  uint8_t wsid[32], uid[32];
  if (!arg_id32(args, len, 0, wsid)) return quor_rpc_server_error(req, 400, "Argument 0 (wsid) must be 32 bytes");
  if (!arg_id32(args, len, 1, uid)) return quor_rpc_server_error(req, 400, "Argument 1 (uid) must be 32 bytes");
  if (!quor_identity_find(core, uid)) return quor_rpc_server_error(req, 404, "Identity not found");
  int rc = quor_app_grant_identity(core, wsid, uid);
  if (rc == -1) return quor_rpc_server_error(req, 404, "App not found");
  if (rc != 0) return quor_rpc_server_error(req, 400, "App has reached max identities limit");

  uint8_t sig[32];
  quor_cbor_writer ws;
  quor_cbor_writer_init_bare(&ws, sig, sizeof sig);
  quor_cbor_root_open_array(&ws);
  quor_cbor_add_text(&ws, "identity");
  size_t sn = quor_cbor_writer_finish(&ws);
  for (quor_rpc_request* q = core->app_rpc->requests; sn && q; q = q->next) {
    if (q->op && strcmp(q->op, "signals") == 0 && q->service && same(q->service->wsid, wsid))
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
  if (rc == -1) return quor_rpc_server_error(req, 404, "App not found");
  if (rc == -2) return quor_rpc_server_error(req, 400, "Identity not granted to app");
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
void app_op_entry(quor_rpc_request* req, const uint8_t* args, size_t len) {
  int count;
  quor_app_op_row* rows = quor_core_app_op_table(&count);
  for (int i = 0; i < count; i++) {
    if (rows[i].name != req->op) continue;
    if (rows[i].right == QUOR_RIGHT_ADMIN && !(req->service && req->service->admin))
      return quor_rpc_server_error(req, 403, "Admin permission required");
    rows[i].handler(req, args, len);
    return;
  }
  quor_rpc_server_error(req, 8, "Command not found or permission denied.");
}

}  // namespace

// ---- registry -------------------------------------------------------------

void quor_service_registry_init(quor_core* core) {
  if (!core->services)
    core->services = static_cast<quor_service_entry*>(quor_platform_malloc(sizeof(quor_service_entry) * QUOR_SERVICES_MAX));
  if (core->services) memset(core->services, 0, sizeof(quor_service_entry) * QUOR_SERVICES_MAX);
}

quor_service_entry* quor_service_registry_get(quor_core* core) { return core->services; }

bool quor_service_entry_in_use(quor_core*, const quor_service_entry* e) { return e && e->name[0] != 0; }

quor_service_entry* quor_service_find_by_wsid(quor_core* core, const uint8_t wsid[32]) {
  if (!core->services) return nullptr;
  for (int i = 0; i < QUOR_SERVICES_MAX; i++) {
    quor_service_entry* e = &core->services[i];
    if (quor_service_entry_in_use(core, e) && same(e->wsid, wsid)) return e;
  }
  return nullptr;
}

void quor_service_register(quor_core* core, const uint8_t wsid[32], const char* name, const uint8_t* reg,
                           size_t len) {
  if (quor_service_entry* e = quor_service_find_by_wsid(core, wsid)) {
    char n[33] = {0};
    memcpy(n, e->name, 32);
    quor_platform_printf("Service was already registered %s", n);
    quor_platform_printf("\n");
    return;
  }
  quor_service_entry* e = nullptr;
  for (int i = 0; core->services && i < QUOR_SERVICES_MAX; i++) {
    if (!quor_service_entry_in_use(core, &core->services[i])) {
      e = &core->services[i];
      break;
    }
  }
  if (e) {
    memset(e, 0, sizeof(*e));
    memcpy(e->wsid, wsid, 32);
    memcpy(e->name, name, strnlen(name, sizeof e->name));
    quor_cbor_reader r;
    quor_cbor_value v, it;
    int taken = 0;
    if (quor_cbor_find_path(&r, reg, len, "protocols", &v) == 0 && quor_cbor_enter_array(&v, &it) == 0) {
      while (!quor_cbor_at_end(&it) && taken < 2) {
        char p[11];
        size_t n = 0;
        if (quor_cbor_get_text(&it, p, sizeof p, &n) == 0 && n <= 10) {
          p[n] = 0;
          strcpy(taken == 0 ? e->protocol1 : e->protocol2, p);
          taken++;
        }
        if (quor_cbor_next(&it) != 0) break;
      }
    }
    bool want_admin = false;
    if (quor_cbor_find_path(&r, reg, len, "permissions.admin", &v) == 0) {
      bool b;
      if (quor_cbor_get_bool(&v, &b) == 0) want_admin = b;
    }
    quor_app_entry* app = quor_app_get_or_create(core, wsid, name, want_admin);
    if (app) {
      e->admin = app->admin ? 1 : 0;
    } else {
      e->admin = 0;
      quor_platform_printf("Service %s: failed to create app permission entry", name);
      quor_platform_printf("\n");
    }
  }
  quor_core_send_peers_rpc_req_all(core);
}

void quor_service_remove(quor_core* core, const uint8_t wsid[32]) {
  quor_service_entry* e = quor_service_find_by_wsid(core, wsid);
  if (!e) return quor_platform_log_line("Error: Could not find a service entry with the specified wsid");
  quor_core_signals_emit(core, "app");
  quor_core_service_online_notify(core, e, false);
  for (int i = 0; i < QUOR_SERVICES_MAX; i++) {
    quor_service_entry* o = &core->services[i];
    if (o == e || !quor_service_entry_in_use(core, o)) continue;
    if (strncmp(o->protocol1, e->protocol1, 10) == 0) quor_service_send_local_peer(core, o->wsid, e, false);
  }
  memset(e, 0, sizeof(*e));
  quor_core_app_rpc_end_service(core, e);
}

bool quor_service_identity_permitted(quor_core* core, const uint8_t wsid[32], const uint8_t uid[32]) {
  quor_service_entry* e = quor_service_find_by_wsid(core, wsid);
  if (!e) return false;
  if (e->admin) return true;
  return quor_app_identity_granted(core, wsid, uid);
}

// ---- signals --------------------------------------------------------------

void quor_signals_op(quor_rpc_request* req, const uint8_t*, size_t) {
  uint8_t buf[300];
  quor_cbor_writer w;
  quor_cbor_writer_init_bare(&w, buf, sizeof buf);
  quor_cbor_root_open_array(&w);
  quor_cbor_add_text(&w, "ok");
  size_t n = quor_cbor_writer_finish(&w);
  quor_rpc_server_send_sig(req, buf, n);
}

static size_t signal_word(uint8_t* buf, size_t cap, const char* word) {
  quor_cbor_writer w;
  quor_cbor_writer_init_bare(&w, buf, cap);
  quor_cbor_root_open_array(&w);
  quor_cbor_add_text(&w, word);
  return quor_cbor_writer_finish(&w);
}

void quor_core_signals_emit(quor_core* core, const char* word) {
  uint8_t buf[1024];
  size_t n = signal_word(buf, sizeof buf, word);
  if (!n) return;
  if (core->app_rpc) {
    for (quor_rpc_request* r = core->app_rpc->requests; r;) {
      quor_rpc_request* next = r->next;
      if (r->op && strcmp(r->op, "signals") == 0 && r->service && r->service->admin) quor_rpc_server_send_sig(r, buf, n);
      r = next;
    }
  }
  quor_rpc_server_emit(core->c2c_rpc, "signals", buf, n);
}

void quor_core_signals_emit_to_app(quor_core* core, const uint8_t wsid[32], const char* word) {
  uint8_t buf[1024];
  size_t n = signal_word(buf, sizeof buf, word);
  if (!n || !core->app_rpc) return;
  for (quor_rpc_request* r = core->app_rpc->requests; r; r = r->next) {
    if (r->op && strcmp(r->op, "signals") == 0 && r->service && same(r->service->wsid, wsid)) {
      quor_rpc_server_send_sig(r, buf, n);
      return;
    }
  }
}

// ---- the core-from-app server ---------------------------------------------

int quor_app_core_ops_bind(quor_core*) {
  static const quor_app_op_binding groups[] = {
      {"methods", op_methods},
      {"signals", quor_signals_op},
      {"version", op_version},
      {"host.config", op_host_config},
      {"host.get", op_host_get},
      {"host.setName", op_host_set_name},
      {"host.skipConnectionAcl", op_skip_connection_acl},
      {"admin.request", op_admin_request},
      {"admin.response", op_admin_response},
      {"app.grantIdentity", op_app_grant_identity},
      {"app.setContacts", op_app_set_contacts},
      {"app.getContacts", op_app_get_contacts},
  };
  return quor_core_app_op_bind_all(groups, sizeof groups / sizeof groups[0]);
}

void quor_core_app_rpc_init(quor_core* core) {

  core->app_rpc = quor_rpc_server_create(core, quor_core_app_rpc_send);
  if (!core->app_rpc) return quor_platform_log_line("Failed to create the core-from-app server");
  quor_rpc_server_set_name(core->app_rpc, "core-from-app");
  int count;
  quor_app_op_row* rows = quor_core_app_op_table(&count);
  for (int i = 0; i < count; i++) {
    if (!rows[i].handler) continue;
    rows[i].op = {rows[i].name, rows[i].doc, rows[i].args, app_op_entry, nullptr};
    quor_rpc_server_register_op(core->app_rpc, &rows[i].op);
  }
}

int quor_core_app_rpc_send(quor_rpc_request* req, const uint8_t* data, size_t len) {
  if (!req->service) return -1;
  quor_send_core_to_app(req->server->core, req->service->wsid, data, len);
  return 0;
}

void quor_core_app_rpc_receive(quor_core* core, const uint8_t wsid[32], const uint8_t* msg, size_t len) {
  quor_service_entry* e = quor_service_find_by_wsid(core, wsid);
  if (!e || !core->app_rpc) return;
  quor_rpc_server_receive(core->app_rpc, nullptr, e, msg, len);
}

void quor_core_app_rpc_end_service(quor_core* core, quor_service_entry* service) {
  if (!core->app_rpc) return;
  quor_rpc_request* r = core->app_rpc->requests;
  while (r) {
    quor_rpc_request* next = r->next;
    if (r->service == service) quor_rpc_server_delete_request(r);
    r = next;
  }
}

void quor_service_send_local_peer(quor_core* core, const uint8_t wsid_a[32], quor_service_entry* b, bool online) {
  if (same(wsid_a, b->wsid)) return;
  uint8_t local[64][32];
  int n = quor_identity_local_uids(core, local, 64);
  if (n <= 0) return;
  uint8_t hid[32];
  quor_core_get_host_id(core, hid);
  for (int i = 0; i < n; i++) {
    if (!quor_service_identity_permitted(core, wsid_a, local[i])) continue;
    for (int j = 0; j < n; j++) {
      if (!quor_service_identity_permitted(core, b->wsid, local[j])) continue;
      uint8_t buf[338];
      quor_cbor_writer w;
      quor_cbor_writer_init(&w, buf, sizeof buf);
      quor_cbor_put_text(&w, "type", "peer");
      quor_cbor_open_map(&w, "peer");
      quor_cbor_put_bytes(&w, "luid", local[i], 32);
      quor_cbor_put_bytes(&w, "ruid", local[j], 32);
      quor_cbor_put_bytes(&w, "rsid", b->wsid, 32);
      quor_cbor_put_bytes(&w, "rhid", hid, 32);
      quor_cbor_put_text(&w, "protocol", b->protocol1);
      quor_cbor_put_text(&w, "type", "N");
      quor_cbor_put_bool(&w, "online", online);
      quor_cbor_close(&w);
      size_t len = quor_cbor_writer_finish(&w);
      if (len) quor_send_core_to_app(core, wsid_a, buf, len);
    }
  }
}
