/*
 * Runs the RPC engine over links between cores: it sets the link hooks, wraps outgoing maps as
 * {req} or {res}, and hands incoming ones to a server or to the link's own client. An established
 * link asks for the other side's services with "peers", and peers_callback keeps the link's
 * service list in step with the replies. When a link ends, its client entries and open server
 * requests are dropped together, since both refer to the connection.
 */
#include "quor-core/link/c2c_rpc.h"

#include <cstring>

#include "quor-core/base/core.h"
#include "quor-core/base/platform.h"
#include "quor-core/cbor/cbor.h"
#include "quor-core/link/link.h"

// The context is passed through quor_connection_is_valid before its state is read, because a
// request can outlast the link it came in on.
quor_connection* quor_c2c_request_link(quor_rpc_request* req) {
  auto* c = quor_connection_is_valid(req->server->core, req->context);
  return c && c->state != QUOR_CONN_FREE ? c : nullptr;
}

namespace {

// Wraps one RPC map as {key: bytes} and sends it on the link.
int send_wrapped(quor_core* core, quor_connection* c, const char* key, const uint8_t* bytes, size_t len) {
  uint8_t buf[QUOR_C2C_MESSAGE_MAX];
  quor_cbor_writer w;
  quor_cbor_writer_init(&w, buf, sizeof buf);
  quor_cbor_put_bytes(&w, key, bytes, len);
  size_t n = quor_cbor_writer_finish(&w);
  if (n == 0) return QUOR_ERR_SIZE;
  return quor_core_send_message(core, c, buf, n);
}

// Handles one reply to "peers"; a finished entry is ignored. A service is identified by rsid and
// protocol together. A reply lacking protocol, rsid or online is logged and dropped before the
// list changes, while a missing name just stays empty.
void peers_callback(quor_rpc_client_entry* e, void* recv_ctx, const uint8_t* reply, size_t len) {
  if (e->fin) return;
  auto* c = static_cast<quor_connection*>(recv_ctx);
  quor_core* core = c->core;
  quor_cbor_reader r;
  quor_cbor_value v;
  // Ten characters and the terminator; a longer protocol is refused rather than cut.
  char protocol[11];
  size_t n = 0;
  if (quor_cbor_find_path(&r, reply, len, "data.protocol", &v) != 0 || quor_cbor_value_type(&v) != CBOR_TYPE_TEXT ||
      quor_cbor_get_text(&v, protocol, sizeof protocol, &n) != 0 || n > 10)
    return quor_platform_log_line("No data.protocol in peers_callback!");
  protocol[n] = 0;
  uint8_t rsid[32];
  if (quor_cbor_find_path(&r, reply, len, "data.rsid", &v) != 0 || quor_cbor_get_bytes(&v, rsid, sizeof rsid, &n) != 0 ||
      n != 32)
    return quor_platform_log_line("No data.rsid in peers_callback!");
  char name[256] = {0};
  if (quor_cbor_find_path(&r, reply, len, "data.name", &v) == 0 && quor_cbor_value_type(&v) == CBOR_TYPE_TEXT) {
    if (quor_cbor_get_text(&v, name, sizeof name, &n) != 0 || n > 255) n = 0;
    name[n < sizeof name ? n : sizeof name - 1] = 0;
  }
  bool online = false;
  if (quor_cbor_find_path(&r, reply, len, "data.online", &v) != 0 || quor_cbor_get_bool(&v, &online) != 0)
    return quor_platform_log_line("No data.online in peers_callback!");

  // at points to the pointer that holds the matching entry, or to the final null one. Adding and
  // removing both write through it, so the head of the list needs no case of its own.
  quor_remote_service** at = &c->remote_services;
  while (*at && !(quor_id_equal((*at)->rsid, rsid) && strncmp((*at)->protocol, protocol, 10) == 0)) at = &(*at)->next;
  if (!*at) {
    auto* s = static_cast<quor_remote_service*>(quor_platform_malloc(sizeof(quor_remote_service)));
    if (!s) {
      quor_platform_log_line("Out of memory when adding context peer!");
    } else {
      memset(s, 0, sizeof *s);
      memcpy(s->name, name, strnlen(name, sizeof s->name));
      memcpy(s->rsid, rsid, 32);
      memcpy(s->protocol, protocol, strlen(protocol));
      *at = s;
    }
  }
  // The hook runs before an offline service is unlinked, so the entry is still in the list during
  // the call. A first reply that already says offline adds the entry, calls the hook and removes
  // it again.
  if (core->hooks.peer_service) core->hooks.peer_service(core, c, rsid, protocol, online);
  if (!online && *at) {
    quor_remote_service* gone = *at;
    *at = gone->next;
    quor_platform_free(gone);
  }
}

// The connection given here as the client's context is what quor_core_rpc_client_send casts back
// to find its link.
void link_opened(quor_core*, quor_connection* c) {
  quor_rpc_client_init(&c->rpc_client, "core-to-core", c, quor_core_rpc_client_send);
}

}  // namespace

// The hooks are set before the servers are created. If creation fails they stay in place, which is
// why the receive and close functions test the server pointers for null.
void quor_core_c2c_init(quor_core* core) {
  core->link_hooks.opened = link_opened;
  core->link_hooks.established = quor_core_send_peers_rpc_req;
  core->link_hooks.request = quor_core_c2c_receive_request;
  core->link_hooks.response = quor_core_c2c_receive_response;
  core->link_hooks.rpc_closed = quor_core_c2c_connection_closed;
  core->c2c_rpc = quor_rpc_server_create_c2c(core, quor_core_connection_send);
  core->c2c_insecure_rpc = quor_rpc_server_create_c2c(core, quor_core_connection_send);
  if (!core->c2c_rpc || !core->c2c_insecure_rpc) return quor_platform_log_line("Failed to create the core-to-core servers");
  quor_rpc_server_set_name(core->c2c_rpc, "core-to-core");
  quor_rpc_server_set_acl(core->c2c_rpc, quor_core_c2c_acl);
  quor_rpc_server_set_name(core->c2c_insecure_rpc, "c2c insecure");
}

// Calls done exactly once on each path. Permissions other than "call" are refused, and so are
// operations not listed here.
void quor_core_c2c_acl(quor_rpc_request* req, const char* op, const char* perm, quor_rpc_acl_done done) {
  if (strcmp(perm, "call") != 0) {
    quor_platform_log("core2core ACL check for op %s, test for illegal permission %s", op, perm);
    return done(req, false);
  }
  static const char* allowed[] = {"send", "peers", "signals", "iceOffer"};
  for (const char* a : allowed)
    if (strncmp(op, a, QUOR_RPC_OP_MAX) == 0) return done(req, true);
  done(req, false);
}

void quor_core_c2c_receive_request(quor_core* core, quor_connection* c, const uint8_t* bytes, size_t len) {
  // Requests on a contact-request link go to the insecure server, so they do not reach the
  // operations registered on the other one.
  quor_rpc_server* s = c->contact_request ? core->c2c_insecure_rpc : core->c2c_rpc;
  if (s) quor_rpc_server_receive(s, c, nullptr, bytes, len);
}

void quor_core_c2c_receive_response(quor_core*, quor_connection* c, const uint8_t* bytes, size_t len) {
  quor_rpc_client_receive(&c->rpc_client, c, bytes, len);
}

int quor_core_connection_send(quor_rpc_request* req, const uint8_t* bytes, size_t len) {
  quor_core* core = req->server->core;
  quor_connection* c = quor_connection_is_valid(core, req->context);
  if (!c || c->state == QUOR_CONN_FREE) return quor_platform_log_line("quor_core_connection_send: The connection is null, bailing."), QUOR_ERR_NOT_FOUND;
  // The 32 bytes leave room for the map head, the key and the byte string's head: a reply of
  // 16,352 bytes passes, one of 16,353 is refused.
  if (len + 32 > QUOR_C2C_MESSAGE_MAX) return quor_platform_log_line("quor_core_connection_send: response too large"), QUOR_ERR_SIZE;
  return send_wrapped(core, c, "res", bytes, len);
}

// Each pointer on the way from entry to core is checked in turn, and the connection must still be
// live before anything is written to it.
int quor_core_rpc_client_send(quor_rpc_client_entry* e, const uint8_t* bytes, size_t len) {
  if (!e) return quor_platform_log_line("quor_core_rpc_client_send: req is NULL"), QUOR_ERR_ARG;
  if (!e->client) return quor_platform_log_line("quor_core_rpc_client_send: req->client is NULL"), QUOR_ERR_ARG;
  auto* c = static_cast<quor_connection*>(e->client->context);
  if (!c) return quor_platform_log_line("quor_core_rpc_client_send: req->client->context is NULL"), QUOR_ERR_ARG;
  if (!c->core) return quor_platform_log_line("quor_core_rpc_client_send: connection->core is NULL"), QUOR_ERR_ARG;
  if (!quor_connection_is_valid(c->core, c) || c->state == QUOR_CONN_FREE)
    return quor_platform_log_line("quor_core_rpc_client_send: connection is invalid"), QUOR_ERR_NOT_FOUND;
  if (len + 32 > QUOR_C2C_MESSAGE_MAX) return quor_platform_log_line("quor_core_rpc_client_send: request too large"), QUOR_ERR_SIZE;
  int rc = send_wrapped(c->core, c, "req", bytes, len);
  if (rc == QUOR_ERR_SIZE)
    quor_platform_log_line("quor_core_rpc_client_send: CBOR error");
  return rc;
}

void quor_core_c2c_connection_closed(quor_core* core, quor_connection* c) {
  // The client's entries go first: peers_callback takes the connection as its context and must not
  // be called for a link that has ended.
  quor_rpc_client_remove_by_context(&c->rpc_client, c);
  quor_rpc_server* servers[] = {core->c2c_rpc, core->c2c_insecure_rpc};
  for (quor_rpc_server* s : servers) {
    if (!s) continue;
    quor_rpc_request* r = s->requests;
    while (r) {
      // Read before the request is deleted, as the walk cannot go on from a deleted entry.
      quor_rpc_request* next = r->next;
      if (r->context == c) quor_rpc_server_delete_request(r);
      r = next;
    }
  }
}

void quor_core_send_peers_rpc_req(quor_core*, quor_connection* c) {
  if (!quor_rpc_client_request(&c->rpc_client, "peers", nullptr, 0, peers_callback, c))
    quor_platform_log_line("quor_core_send_peers_rpc_req: rpc_client_request failed");
}

// Covers links that are both connected and running, and does nothing while the connection pool
// does not exist.
void quor_core_send_peers_rpc_req_all(quor_core* core) {
  for (int i = 0; core->connections && i < QUOR_POOL_SIZE; i++) {
    quor_connection* c = &core->connections[i];
    if (c->state == QUOR_CONN_CONNECTED && c->protocol_state == QUOR_PS_RUNNING) quor_core_send_peers_rpc_req(core, c);
  }
}

