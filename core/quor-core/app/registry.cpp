/*
 * Keeps the table of registered applications and gives meaning to each message that the app server
 * hands over through core->app_hooks. A registration claims an entry for the connection's wsid, a
 * ready message announces that entry to local applications of the same first protocol, and other
 * messages go to the core-from-app RPC server as requests. Replies and signals travel back through
 * quor_core_app_rpc_send to the application's slot. Requests point straight at table entries, so
 * an entry's requests are ended when the entry is cleared. Run quor_service_registry_init before
 * messages arrive, and bind operation handlers before quor_core_app_rpc_init.
 */
#include "quor-core/app/registry.h"

#include <cstdio>
#include <cstring>

#include "quor-core/app/op_table.h"
#include "quor-core/app/server.h"
#include "quor-core/base/platform.h"
#include "quor-core/cbor/cbor.h"
#include "quor-core/link/c2c_rpc.h"
#include "quor-core/rpc/rpc.h"
#include "quor-core/state/apps_db.h"
#include "quor-core/state/config.h"
#include "quor-core/state/identity_db.h"

namespace {

// Every operation registered by quor_core_app_rpc_init enters here, so the administrator check
// sits in one place ahead of the row's handler.
void app_op_entry(quor_rpc_request* req, const uint8_t* args, size_t len) {
  int count;
  quor_app_op_row* rows = quor_core_app_op_table(req->server->core, &count);
  for (int i = 0; i < count; i++) {
    // This compares pointers, not text. Registration passes rows[i].name itself as the operation's
    // name, so a request matches as long as its op still carries that same pointer; a copied
    // string would fall through to error 8.
    if (rows[i].name != req->op) continue;
    if (rows[i].right == QUOR_RIGHT_ADMIN && !(req->service && req->service->admin))
      return quor_rpc_server_error(req, 403, "Admin permission required");
    rows[i].handler(req, args, len);
    return;
  }
  quor_rpc_server_error(req, 8, "Command not found or permission denied.");
}

// The server's hook: the message handled, and whether it made the service
// entry (only a registration does), so that only its connection ends it.
bool app_message(quor_core* core, const uint8_t wsid[32], const uint8_t* msg, size_t len) {
  // The entry is looked up before and after handling, and only the change from absent to present
  // gives true. A second connection that registers the same wsid therefore gets false, and closing
  // it does not remove the first one's service.
  const bool had = quor_service_find_by_wsid(core, wsid) != nullptr;
  quor_app_message_handler(core, wsid, msg, len);
  return !had && quor_service_find_by_wsid(core, wsid) != nullptr;
}

}  // namespace

// ---- registry -------------------------------------------------------------

void quor_service_registry_init(quor_core* core) {
  core->app_hooks.app_message = app_message;
  core->app_hooks.app_closed = quor_service_remove;
  // The table is allocated once and kept; a later call reuses the block and clears it, which drops
  // all registrations.
  if (!core->services)
    core->services = static_cast<quor_service_entry*>(quor_platform_malloc(sizeof(quor_service_entry) * QUOR_SERVICES_MAX));
  if (core->services) memset(core->services, 0, sizeof(quor_service_entry) * QUOR_SERVICES_MAX);
}

quor_service_entry* quor_service_registry_get(quor_core* core) { return core->services; }

// A non-empty name is the mark of a used entry, so zeroing an entry is enough to free it.
bool quor_service_entry_in_use(quor_core*, const quor_service_entry* e) { return e && e->name[0] != 0; }

// Free entries are skipped before the id is compared, so a cleared entry cannot match. Null means
// that the application is not registered or that there is no table.
quor_service_entry* quor_service_find_by_wsid(quor_core* core, const uint8_t wsid[32]) {
  if (!core->services) return nullptr;
  for (int i = 0; i < QUOR_SERVICES_MAX; i++) {
    quor_service_entry* e = &core->services[i];
    if (quor_service_entry_in_use(core, e) && quor_id_equal(e->wsid, wsid)) return e;
  }
  return nullptr;
}

void quor_service_register(quor_core* core, const uint8_t wsid[32], const char* name, const uint8_t* reg,
                           size_t len) {
  // The first registration of a wsid wins: a repeat changes neither name, protocols nor rights,
  // and sends no new peers request.
  if (quor_service_entry* e = quor_service_find_by_wsid(core, wsid)) {
    // The stored name may fill its field with no terminator, so it is copied into a longer zeroed
    // buffer before it is printed as a string.
    char n[33] = {0};
    memcpy(n, e->name, 32);
    quor_platform_log("Service was already registered %s", n);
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
    // Clearing first gives zero padding to the name and leaves the protocols as empty strings when
    // the registration supplies fewer than two.
    memset(e, 0, sizeof(*e));
    memcpy(e->wsid, wsid, 32);
    memcpy(e->name, name, strnlen(name, sizeof e->name));
    quor_cbor_reader r;
    quor_cbor_value v, it;
    int taken = 0;
    if (quor_cbor_find_path(&r, reg, len, "protocols", &v) == 0 && quor_cbor_enter_array(&v, &it) == 0) {
      // At most two protocols are kept, each of up to 10 characters. Unsuitable items are passed
      // over without using up a place: ["chat", "toolongprotocol", "files"] gives protocol1 "chat"
      // and protocol2 "files".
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
    // The registration can only ask for administrator rights; a missing or non-boolean value
    // counts as no. What the entry receives is the admin flag of the application record returned
    // below, and without a record it gets none.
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
      quor_platform_log("Service %s: failed to create app permission entry", name);
    }
  }
  quor_core_send_peers_rpc_req_all(core);
}

// The order matters here: the hook and the local peers need the entry's wsid and protocol, so both
// are told before it is cleared, and requests are ended last.
void quor_service_remove(quor_core* core, const uint8_t wsid[32]) {
  quor_service_entry* e = quor_service_find_by_wsid(core, wsid);
  if (!e) return quor_platform_log_line("Error: Could not find a service entry with the specified wsid");
  quor_core_signals_emit(core, "app");
  if (core->app_hooks.service_removed) core->app_hooks.service_removed(core, e);
  for (int i = 0; i < QUOR_SERVICES_MAX; i++) {
    quor_service_entry* o = &core->services[i];
    if (o == e || !quor_service_entry_in_use(core, o)) continue;
    // Only the first protocol decides who is told, the same test that the ready message uses, so
    // the offline notices go by the same rule as the online ones.
    if (strncmp(o->protocol1, e->protocol1, 10) == 0) quor_service_send_local_peer(core, o->wsid, e, false);
  }
  // This frees the entry but not its memory, so the pointer stays good for the call below, which
  // compares only addresses. Ending the requests keeps them from passing to whichever application
  // takes this entry next.
  memset(e, 0, sizeof(*e));
  quor_core_app_rpc_end_service(core, e);
}

// An unregistered application is permitted nothing, an administrator every identity, and another
// application just those granted to it in the application records.
bool quor_service_identity_permitted(quor_core* core, const uint8_t wsid[32], const uint8_t uid[32]) {
  quor_service_entry* e = quor_service_find_by_wsid(core, wsid);
  if (!e) return false;
  if (e->admin) return true;
  return quor_app_identity_granted(core, wsid, uid);
}

// ---- messages of the applications -----------------------------------------

void quor_app_message_handler(quor_core* core, const uint8_t wsid[32], const uint8_t* msg, size_t len) {
  quor_cbor_reader r;
  quor_cbor_value v;
  // A byte string under "wsid" is what makes a message a registration. The connection's login
  // message carries the same key and is delivered too, so one message can both log in and
  // register.
  if (quor_cbor_find_path(&r, msg, len, "wsid", &v) == 0 && quor_cbor_value_type(&v) == CBOR_TYPE_BYTES) {
    uint8_t reg[32];
    size_t n = 0;
    if (quor_cbor_get_bytes(&v, reg, sizeof reg, &n) != 0) return quor_platform_log_line("Failed to extract WSID");
    if (n != 32) return quor_platform_log_line("WSID format fail");
    // The wsid in the message must be the one the connection logged in with, so an application
    // cannot register under another id.
    if (memcmp(reg, wsid, 32) != 0) return quor_platform_log_line("WSID mismatch");
    if (quor_cbor_find_path(&r, msg, len, "name", &v) != 0 || quor_cbor_value_type(&v) != CBOR_TYPE_TEXT)
      return quor_platform_log_line("Cannot get service name");
    char name[33];
    if (quor_cbor_get_text(&v, name, sizeof name, &n) != 0) return quor_platform_log_line("Failed to extract service name");
    if (n == 33 || n > 32) return quor_platform_log_line("Service name too long");
    // Only the presence and type of the array are checked here; quor_service_register reads the
    // items from the same message.
    if (quor_cbor_find_path(&r, msg, len, "protocols", &v) != 0 || quor_cbor_value_type(&v) != CBOR_TYPE_ARRAY)
      return quor_platform_log_line("Cannot get protocols array");
    quor_service_register(core, wsid, name, msg, len);
    uint8_t buf[64];
    quor_cbor_writer w;
    quor_cbor_writer_init(&w, buf, sizeof buf);
    quor_cbor_put_text(&w, "type", "signal");
    quor_cbor_put_text(&w, "signal", "ready");
    size_t out = quor_cbor_writer_finish(&w);
    quor_send_core_to_app(core, wsid, buf, out);
    return;
  }
  bool ready;
  // A "ready" that is not a boolean does not count as this message and falls through to the RPC
  // server.
  if (quor_cbor_find_path(&r, msg, len, "ready", &v) == 0 && quor_cbor_get_bool(&v, &ready) == 0) {
    if (!ready) return quor_platform_log_line("'ready: false' from service, what does that mean?!");
    quor_core_signals_emit(core, "app");
    quor_service_entry* me = quor_service_find_by_wsid(core, wsid);
    if (core->app_hooks.service_ready) core->app_hooks.service_ready(core, me);
    if (!me) return quor_platform_log_line("Error getting service entry");
    quor_service_entry* reg = quor_service_registry_get(core);
    // Notices go both ways for each match: if B becomes ready while A is registered with the same
    // first protocol, B hears of A and A hears of B. Applications that become ready one after the
    // other can thus hear of the same pair twice.
    for (int i = 0; i < QUOR_SERVICES_MAX; i++) {
      quor_service_entry* other = &reg[i];
      if (!quor_service_entry_in_use(core, other) || other == me) continue;
      if (strncmp(other->protocol1, me->protocol1, 10) != 0) continue;
      quor_service_send_local_peer(core, wsid, other, true);
      quor_service_send_local_peer(core, other->wsid, me, true);
    }
    return;
  }
  quor_core_app_rpc_receive(core, wsid, msg, len);
}

// ---- signals --------------------------------------------------------------

void quor_signals_op(quor_rpc_request* req, const uint8_t*, size_t) {
  // The "ok" is a first partial reply. The request is not ended here, because the emit functions
  // find subscribers by walking the server's open requests.
  uint8_t buf[300];
  quor_cbor_writer w;
  quor_cbor_writer_init_bare(&w, buf, sizeof buf);
  quor_cbor_root_open_array(&w);
  quor_cbor_add_text(&w, "ok");
  size_t n = quor_cbor_writer_finish(&w);
  quor_rpc_server_send_sig(req, buf, n);
}

// Builds a one-item array such as ["app"]. The callers treat a length of 0 as nothing to send.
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
  // "identity" also goes to the other applications: it tells only that something
  // changed, and what they may read of it identity.list decides.
  const bool every_app = strcmp(word, "identity") == 0;
  if (core->app_rpc) {
    for (quor_rpc_request* r = core->app_rpc->requests; r;) {
      // The successor is read before anything is sent, so the walk does not rely on this request
      // afterwards.
      quor_rpc_request* next = r->next;
      if (r->op && strcmp(r->op, "signals") == 0 && r->service && (r->service->admin || every_app))
        quor_rpc_server_send_sig(r, buf, n);
      r = next;
    }
  }
  // Remote subscribers get the same word, with no test for administrator rights at this point.
  quor_rpc_server_emit(core->c2c_rpc, "signals", buf, n);
}

void quor_core_signals_emit_to_app(quor_core* core, const uint8_t wsid[32], const char* word) {
  uint8_t buf[1024];
  size_t n = signal_word(buf, sizeof buf, word);
  if (!n || !core->app_rpc) return;
  // Stops at the first open "signals" request of the application, so one with two subscriptions
  // gets the word once.
  for (quor_rpc_request* r = core->app_rpc->requests; r; r = r->next) {
    if (r->op && strcmp(r->op, "signals") == 0 && r->service && quor_id_equal(r->service->wsid, wsid)) {
      quor_rpc_server_send_sig(r, buf, n);
      return;
    }
  }
}

// ---- the core-from-app server ---------------------------------------------

void quor_core_app_rpc_init(quor_core* core) {

  core->app_rpc = quor_rpc_server_create(core, quor_core_app_rpc_send);
  if (!core->app_rpc) return quor_platform_log_line("Failed to create the core-from-app server");
  quor_rpc_server_set_name(core->app_rpc, "core-from-app");
  int count;
  quor_app_op_row* rows = quor_core_app_op_table(core, &count);
  for (int i = 0; i < count; i++) {
    // A row without a handler is not registered at all, which is why handlers bound after this
    // call would not be reachable.
    if (!rows[i].handler) continue;
    // The operation record is stored in the table row rather than in a local, so its address
    // outlives this function.
    rows[i].op = {rows[i].name, rows[i].doc, rows[i].args, app_op_entry, nullptr};
    quor_rpc_server_register_op(core->app_rpc, &rows[i].op);
  }
}

// QUOR_OK means only that the frame was handed on: quor_send_core_to_app returns nothing and may
// drop it when the application is gone or not reading.
int quor_core_app_rpc_send(quor_rpc_request* req, const uint8_t* data, size_t len) {
  if (!req->service) return QUOR_ERR_NOT_FOUND;
  quor_send_core_to_app(req->server->core, req->service->wsid, data, len);
  return QUOR_OK;
}

// Requests from an application that has not registered are dropped without a reply, since a
// request needs its service entry for rights and for the way back.
void quor_core_app_rpc_receive(quor_core* core, const uint8_t wsid[32], const uint8_t* msg, size_t len) {
  quor_service_entry* e = quor_service_find_by_wsid(core, wsid);
  if (!e || !core->app_rpc) return;
  quor_rpc_server_receive(core->app_rpc, nullptr, e, msg, len);
}

void quor_core_app_rpc_end_service(quor_core* core, quor_service_entry* service) {
  if (!core->app_rpc) return;
  quor_rpc_request* r = core->app_rpc->requests;
  while (r) {
    // Deleting a request ends the use of its next pointer, so that is saved first.
    quor_rpc_request* next = r->next;
    if (r->service == service) quor_rpc_server_delete_request(r);
    r = next;
  }
}

// Sends one notice for each pair of identities in which A may use the first and B the second. With
// three local identities, two permitted to A and one to B, A gets two notices; both sides may be
// the same identity.
void quor_service_send_local_peer(quor_core* core, const uint8_t wsid_a[32], quor_service_entry* b, bool online) {
  if (quor_id_equal(wsid_a, b->wsid)) return;
  uint8_t local[64][32];
  int n = quor_identity_local_uids(core, local, 64);
  if (n <= 0) return;
  uint8_t hid[32];
  // Both applications run on this core, so the remote host id in the notice is this core's own.
  quor_core_get_host_id(core, hid);
  for (int i = 0; i < n; i++) {
    // The first identity is checked before the inner loop, so one that A may not use costs no
    // further lookups and is not revealed to A.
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
