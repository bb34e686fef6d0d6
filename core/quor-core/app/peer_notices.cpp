/*
 * Tells applications which services are reachable on connected peers and carries frames between
 * applications, on one host or across a link. Local service changes go out on the "peers" requests
 * that peers keep open; remote ones go to local applications that run the protocol and may see the
 * identity pair. An outgoing frame is delivered directly when the target host is this one, else
 * wrapped for the link, where the other core's "send" handler unpacks it. The shared state is the
 * service registry and each connection's remote_services list, which is freed when the peer goes
 * offline.
 */
#include "quor-core/app/peer_notices.h"

#include <cstring>

#include "quor-core/app/op_table.h"
#include "quor-core/app/registry.h"
#include "quor-core/app/server.h"
#include "quor-core/base/platform.h"
#include "quor-core/cbor/cbor.h"
#include "quor-core/connect/ice_upgrade.h"
#include "quor-core/link/c2c_rpc.h"
#include "quor-core/link/handshake.h"
#include "quor-core/link/link.h"
#include "quor-core/state/apps_db.h"
#include "quor-core/state/config.h"

namespace {

// An empty a never matches, so an unused protocol slot does not pair with an empty name. At most
// ten characters are compared, the longest name the send operations accept.
bool protocol_is(const char* a, const char* b) { return a[0] && strncmp(a, b, 10) == 0; }

// {type: "peer", peer: {luid, ruid, rhid, rsid, protocol, online}}.
size_t build_notice(uint8_t* buf, size_t cap, const quor_connection* c, const uint8_t rsid[32], const char* protocol,
                    bool online) {
  // Returns the encoded length; callers treat 0 as failure and send nothing. The four ids take 128
  // bytes, so the callers' 400-byte buffers leave 272 for keys, protocol and the rest.
  quor_cbor_writer w;
  quor_cbor_writer_init(&w, buf, cap);
  quor_cbor_put_text(&w, "type", "peer");
  quor_cbor_open_map(&w, "peer");
  quor_cbor_put_bytes(&w, "luid", c->luid, 32);
  quor_cbor_put_bytes(&w, "ruid", c->ruid, 32);
  quor_cbor_put_bytes(&w, "rhid", c->rhid, 32);
  quor_cbor_put_bytes(&w, "rsid", rsid, 32);
  quor_cbor_put_text(&w, "protocol", protocol);
  quor_cbor_put_bool(&w, "online", online);
  quor_cbor_close(&w);
  return quor_cbor_writer_finish(&w);
}

// {type: "frame", peer: {luid, ruid, rhid, rsid, protocol}, data: payload}, as an
// application receives a peer's frame.
size_t build_frame(uint8_t* buf, size_t cap, const uint8_t luid[32], const uint8_t ruid[32], const uint8_t rhid[32],
                   const uint8_t rsid[32], const char* protocol, const uint8_t* payload, size_t plen) {
  // The ids are passed one by one and not as a connection, because local delivery has no
  // connection and swaps luid and ruid.
  quor_cbor_writer w;
  quor_cbor_writer_init(&w, buf, cap);
  quor_cbor_put_text(&w, "type", "frame");
  quor_cbor_open_map(&w, "peer");
  quor_cbor_put_bytes(&w, "luid", luid, 32);
  quor_cbor_put_bytes(&w, "ruid", ruid, 32);
  quor_cbor_put_bytes(&w, "rhid", rhid, 32);
  quor_cbor_put_bytes(&w, "rsid", rsid, 32);
  quor_cbor_put_text(&w, "protocol", protocol);
  quor_cbor_close(&w);
  quor_cbor_put_bytes(&w, "data", payload, plen);
  return quor_cbor_writer_finish(&w);
}

// Sends a notice to every local service that runs the protocol (as protocol 1,
// or also as protocol 2 when either_protocol) and may see (luid, ruid).
void notify_services(quor_core* core, const quor_connection* c, const uint8_t* msg, size_t n, const char* protocol,
                     bool either_protocol) {
  // One encoded message is shared by all receivers. Without a registry the loop does not run and
  // nobody is told.
  quor_service_entry* reg = quor_service_registry_get(core);
  for (int i = 0; reg && i < QUOR_SERVICES_MAX; i++) {
    quor_service_entry* s = &reg[i];
    if (!quor_service_entry_in_use(core, s)) continue;
    // Both protocols feed one condition, so a service that matches on both still gets a single
    // notice.
    bool match = protocol_is(s->protocol1, protocol) || (either_protocol && protocol_is(s->protocol2, protocol));
    if (!match || !quor_app_peer_permitted(core, s->wsid, c->luid, c->ruid)) continue;
    quor_send_core_to_app(core, s->wsid, msg, n);
  }
}

// The next pointer is read before the entry is freed, and the head is cleared at the end, so a
// second call finds an empty list.
void free_services(quor_connection* c) {
  for (quor_remote_service* s = c->remote_services; s;) {
    quor_remote_service* next = s->next;
    quor_platform_free(s);
    s = next;
  }
  c->remote_services = nullptr;
}

// Sends the peer one signal for each local service that has a first protocol and may deal with
// this pair of identities. quor_core_service_online_notify later finds this request by its name
// "peers" and sends changes on it.
void peers_op_handler(quor_rpc_request* req, const uint8_t*, size_t) {
  quor_core* core = req->server->core;
  quor_connection* c = quor_c2c_request_link(req);
  if (!c) return quor_rpc_server_error(req, 500, "No connection.");
  quor_service_entry* reg = quor_service_registry_get(core);
  for (int i = 0; reg && i < QUOR_SERVICES_MAX; i++) {
    quor_service_entry* s = &reg[i];
    if (!quor_service_entry_in_use(core, s) || !s->protocol1[0]) continue;
    if (!quor_app_peer_permitted(core, s->wsid, c->luid, c->ruid)) continue;
    // One byte longer than the copied field, so a name that fills all 32 bytes still ends in a
    // zero.
    char name[33] = {0};
    memcpy(name, s->name, 32);
    uint8_t buf[300];
    quor_cbor_writer w;
    quor_cbor_writer_init(&w, buf, sizeof buf);
    quor_cbor_put_bytes(&w, "rsid", s->wsid, 32);
    quor_cbor_put_text(&w, "name", name);
    quor_cbor_put_text(&w, "protocol", s->protocol1);
    quor_cbor_put_bool(&w, "online", true);
    size_t n = quor_cbor_writer_finish(&w);
    if (n) quor_rpc_server_send_sig(req, buf, n);
  }
  // The request stays open: later changes follow as partial replies.
}

// Takes [rsid, lsid, protocol, payload] from the sending core: rsid is the sender's service and
// lsid the local target, in the order quor_peer_send writes them. The identities and host come
// from the connection, not from the arguments.
void send_op_handler(quor_rpc_request* req, const uint8_t* args, size_t len) {
  quor_core* core = req->server->core;
  quor_connection* c = quor_c2c_request_link(req);
  if (!c) return quor_rpc_server_error(req, 500, "No connection.");
  quor_cbor_reader r;
  quor_cbor_value v;
  uint8_t rsid[32], lsid[32];
  size_t n = 0;
  struct {
    uint8_t* out;
    const char* not_bytes;
    const char* log_missing;
    const char* not_32;
    const char* log_len;
  } ids[] = {
      {rsid, "rsid not Buffer.", "send_op_handler: Could not get rsid", "rsid not Buffer(32).",
       "send_op_handler: rsid not Buffer(32)"},
      {lsid, "lsid not Buffer.", "send_op_handler: Could not get lsid", "lsid not Buffer(32).",
       "send_op_handler: lsid not Buffer(32)"},
  };
  for (int i = 0; i < 2; i++) {
    uint64_t full = 0;
    // The full length is asked for first, so that a value of the wrong type and a byte string of
    // the wrong size get different errors.
    if (quor_cbor_array_get(&r, args, len, i, &v) != 0 || quor_cbor_get_bytes_length(&v, &full) != 0) {
      quor_platform_log_line(ids[i].log_missing);
      return quor_rpc_server_error(req, 41, ids[i].not_bytes);
    }
    if (full != 32 || quor_cbor_get_bytes(&v, ids[i].out, 32, &n) != 0 || n != 32) {
      quor_platform_log_line(ids[i].log_len);
      return quor_rpc_server_error(req, 41, ids[i].not_32);
    }
  }
  char protocol[11];
  if (quor_cbor_array_get(&r, args, len, 2, &v) != 0 || quor_cbor_value_type(&v) != CBOR_TYPE_TEXT) {
    quor_platform_log_line("send_op_handler: Could not get protocol");
    return quor_rpc_server_error(req, 41, "Protocol not string.");
  }
  // With n at most 10, the terminating zero lands inside the 11 bytes of protocol.
  if (quor_cbor_get_text(&v, protocol, sizeof protocol, &n) != 0 || n > 10) {
    quor_platform_log_line("send_op_handler: protocol longer than 10 characters");
    return quor_rpc_server_error(req, 41, "Protocol too long.");
  }
  protocol[n] = 0;
  if (quor_cbor_array_get(&r, args, len, 3, &v) != 0 || quor_cbor_value_type(&v) != CBOR_TYPE_BYTES) {
    quor_platform_log_line("send_op_handler: Could not get payload");
    return quor_rpc_server_error(req, 41, "payload not Buffer.");
  }
  size_t plen = 0;
  // Refers to the payload in place; it is copied once, into the frame.
  const uint8_t* payload = quor_cbor_bytes_ref(&v, &plen);
  if (!payload) {
    quor_platform_log_line("send_op_handler: Invalid payload encoding");
    return quor_rpc_server_error(req, 41, "Invalid payload encoding.");
  }
  // The 438 bytes beyond the payload hold four ids (128 bytes), a protocol of up to ten
  // characters, the keys and the CBOR heads.
  size_t cap = plen + 438;
  auto* buf = static_cast<uint8_t*>(quor_platform_malloc(cap));
  if (!buf) {
    quor_platform_log("send_op_handler: Failed to allocate %zu bytes", cap);
    return quor_rpc_server_error(req, 500, "Memory allocation failed.");
  }
  size_t mlen = build_frame(buf, cap, c->luid, c->ruid, c->rhid, rsid, protocol, payload, plen);
  // The acknowledgement does not prove delivery: a frame for an application that may not see this
  // pair is dropped, and the peer still gets an empty ack.
  if (mlen && quor_app_peer_permitted(core, lsid, c->luid, c->ruid)) quor_send_core_to_app(core, lsid, buf, mlen);
  quor_platform_free(buf);
  quor_rpc_server_send_ack(req, nullptr, 0);
}

void ice_offer_op_handler(quor_rpc_request* req, const uint8_t* args, size_t len) { quor_ice_offer_op(req, args, len); }

// Reads "0.<key>" as a 32-byte string; the error text for each fault.
const char* peer_id_arg(const uint8_t* args, size_t len, const char* path, uint8_t out[32], const char* not_bytes,
                        const char* bad_len) {
  quor_cbor_reader r;
  quor_cbor_value v;
  uint64_t full = 0;
  size_t n = 0;
  if (quor_cbor_find_path(&r, args, len, path, &v) != 0 || quor_cbor_get_bytes_length(&v, &full) != 0) return not_bytes;
  // Comparing the full length with 32 before copying keeps a longer id from being accepted in
  // shortened form.
  if (full != 32 || quor_cbor_get_bytes(&v, out, 32, &n) != 0 || n != 32) return bad_len;
  return nullptr;
}

}  // namespace

void quor_app_peer_service_notice(quor_core* core, quor_connection* c, const uint8_t rsid[32], const char* protocol,
                                  bool online) {
  // Covers one remote service and reaches only applications that have the protocol as their first;
  // quor_core_peer_online_notify also accepts the second.
  uint8_t buf[400];
  size_t mlen = build_notice(buf, sizeof buf, c, rsid, protocol, online);
  if (mlen) notify_services(core, c, buf, mlen, protocol, false);
}

// Uses up the connection's service list: it is walked for the offline notices and then freed.
void quor_app_peer_offline(quor_core* core, quor_connection* c) { quor_core_peer_online_notify(core, c, false); }

namespace {

// An application said it is ready: the peers hear of it, and it of them.
void service_ready(quor_core* core, quor_service_entry* service) {
  // Without a service only the second half runs. That half goes to every matching application, so
  // those already running can get an online notice again.
  if (service) quor_core_service_online_notify(core, service, true);
  quor_core_peers_online_notify_all(core);
}

// Has to run while the registry entry is still in use, since the notify function returns early for
// a freed slot and the peers would hear nothing.
void service_removed(quor_core* core, quor_service_entry* service) {
  quor_core_service_online_notify(core, service, false);
}

}  // namespace

void quor_peer_notices_init(quor_core* core) {
  core->app_hooks.service_ready = service_ready;
  core->app_hooks.service_removed = service_removed;
}

int quor_app_c2c_ops_register(quor_core* core) {
  // The core-to-core server must exist before this is called.
  if (!core->c2c_rpc) return QUOR_ERR;
  // One op table per core: registration links the entries into the server.
  auto* ops = static_cast<quor_rpc_op*>(quor_platform_malloc(sizeof(quor_rpc_op) * 4));
  if (!ops) return quor_platform_log_line("Failed to create the core-to-core servers"), QUOR_ERR_NO_MEMORY;
  ops[0] = {"peers", nullptr, nullptr, peers_op_handler, nullptr};
  ops[1] = {"signals", nullptr, nullptr, quor_signals_op, nullptr};
  ops[2] = {"send", nullptr, nullptr, send_op_handler, nullptr};
  ops[3] = {"iceOffer", nullptr, nullptr, ice_offer_op_handler, nullptr};
  for (int i = 0; i < 4; i++) quor_rpc_server_register_op(core->c2c_rpc, &ops[i]);
  return QUOR_OK;
}

int quor_peer_ops_bind(quor_core* core) { return quor_core_app_op_bind(core, "peer.send", quor_peer_send); }

void quor_core_peer_online_notify(quor_core* core, quor_connection* c, bool online) {
  for (quor_remote_service* s = c->remote_services; s; s = s->next) {
    // An entry without a protocol cannot match a local service, so it is passed over.
    if (!s->protocol[0]) continue;
    uint8_t buf[400];
    size_t n = build_notice(buf, sizeof buf, c, s->rsid, s->protocol, online);
    if (n) notify_services(core, c, buf, n, s->protocol, true);
  }
  // Freed only after the loop, because the offline notices are built from these entries.
  if (!online) free_services(c);
}

// The reverse view of quor_core_peer_online_notify: one local service is told of each remote
// service on the connection that shares either of its protocols, one notice per remote service.
void quor_core_peer_notify_service(quor_core* core, quor_connection* c, quor_service_entry* service, bool online) {
  for (quor_remote_service* s = c->remote_services; s; s = s->next) {
    if (!protocol_is(service->protocol1, s->protocol) && !protocol_is(service->protocol2, s->protocol)) continue;
    if (!quor_app_peer_permitted(core, service->wsid, c->luid, c->ruid)) continue;
    uint8_t buf[400];
    size_t n = build_notice(buf, sizeof buf, c, s->rsid, s->protocol, online);
    if (n) quor_send_core_to_app(core, service->wsid, buf, n);
  }
}

// Brings one application up to date for one identity: first the connected peers of luid, then the
// other local services with the same first protocol, which are introduced in both directions.
void quor_core_app_peers_refresh(quor_core* core, const uint8_t wsid[32], const uint8_t luid[32]) {
  quor_service_entry* me = quor_service_find_by_wsid(core, wsid);
  if (!me) return;
  for (int i = 0; core->connections && i < QUOR_POOL_SIZE; i++) {
    quor_connection* c = &core->connections[i];
    if (c->state == QUOR_CONN_CONNECTED && quor_id_equal(c->luid, luid)) quor_core_peer_notify_service(core, c, me, true);
  }
  quor_service_entry* reg = quor_service_registry_get(core);
  for (int i = 0; reg && i < QUOR_SERVICES_MAX; i++) {
    quor_service_entry* o = &reg[i];
    // If this application has no first protocol, the comparison fails for every other service and
    // no local introductions are made.
    if (o == me || !quor_service_entry_in_use(core, o) || !protocol_is(o->protocol1, me->protocol1)) continue;
    quor_service_send_local_peer(core, wsid, o, true);
    quor_service_send_local_peer(core, o->wsid, me, true);
  }
}

// The service must still be registered, since its wsid and protocol are read from the entry. Peers
// without an open "peers" request are not told.
void quor_core_service_online_notify(quor_core* core, quor_service_entry* service, bool online) {
  if (!service || !quor_service_entry_in_use(core, service) || !service->protocol1[0] || !core->c2c_rpc) return;
  uint8_t buf[128];
  quor_cbor_writer w;
  quor_cbor_writer_init(&w, buf, sizeof buf);
  quor_cbor_put_bytes(&w, "rsid", service->wsid, 32);
  quor_cbor_put_text(&w, "protocol", service->protocol1);
  quor_cbor_put_bool(&w, "online", online);
  size_t n = quor_cbor_writer_finish(&w);
  if (!n) return;
  quor_rpc_request* r = core->c2c_rpc->requests;
  while (r) {
    // Saved before the signal is sent, so the walk does not depend on r afterwards.
    quor_rpc_request* next = r->next;
    quor_connection* c = r->op && strcmp(r->op, "peers") == 0 ? quor_c2c_request_link(r) : nullptr;
    if (c && quor_app_peer_permitted(core, service->wsid, c->luid, c->ruid)) quor_rpc_server_send_sig(r, buf, n);
    r = next;
  }
}

void quor_core_peers_online_notify_all(quor_core* core) {
  for (int i = 0; core->connections && i < QUOR_POOL_SIZE; i++) {
    quor_connection* c = &core->connections[i];
    if (c->state == QUOR_CONN_CONNECTED) quor_core_peer_online_notify(core, c, true);
  }
}

void quor_peer_send(quor_rpc_request* req, const uint8_t* args, size_t len) {
  quor_core* core = quor_app_request_core(req);
  if (!req->service) return quor_rpc_server_error(req, 500, "App context not found");
  uint8_t luid[32], ruid[32], rhid[32], rsid[32];
  if (const char* e = peer_id_arg(args, len, "0.luid", luid, "Invalid peer. (luid not Buffer)", "Invalid peer. (luid length)"))
    return quor_rpc_server_error(req, 311, e);
  // Checked as soon as luid is known, before the other fields are parsed; a plain return is enough
  // here.
  if (!quor_app_request_identity_permitted(req, luid)) return;
  struct {
    const char* path;
    uint8_t* out;
    const char* not_bytes;
    const char* bad_len;
  } rest[] = {
      {"0.ruid", ruid, "Invalid peer. (ruid not Buffer)", "Invalid peer. (ruid length)"},
      {"0.rhid", rhid, "Invalid peer. (rhid not Buffer)", "Invalid peer. (rhid length)"},
      {"0.rsid", rsid, "Invalid peer. (rsid not Buffer)", "Invalid peer. (rsid length)"},
  };
  for (auto& a : rest)
    if (const char* e = peer_id_arg(args, len, a.path, a.out, a.not_bytes, a.bad_len)) return quor_rpc_server_error(req, 311, e);
  quor_cbor_reader r;
  quor_cbor_value v;
  char protocol[11];
  size_t n = 0;
  if (quor_cbor_find_path(&r, args, len, "0.protocol", &v) != 0 || quor_cbor_value_type(&v) != CBOR_TYPE_TEXT)
    return quor_rpc_server_error(req, 311, "Invalid peer. (protocol not String)");
  if (quor_cbor_get_text(&v, protocol, sizeof protocol, &n) != 0 || n > 10)
    return quor_rpc_server_error(req, 311, "Invalid peer. (protocol name length)");
  protocol[n] = 0;
  if (quor_cbor_array_get(&r, args, len, 1, &v) != 0 || quor_cbor_value_type(&v) != CBOR_TYPE_BYTES)
    return quor_rpc_server_error(req, 311, "Invalid payload.");
  size_t plen = 0;
  const uint8_t* payload = quor_cbor_bytes_ref(&v, &plen);
  if (!payload) return quor_rpc_server_error(req, 311, "Invalid payload encoding.");
  const uint8_t* wsid = req->service->wsid;

  uint8_t hid[32];
  quor_core_get_host_id(core, hid);
  // The target is on this host, so the frame skips the link. If the sender gave luid A and ruid B,
  // the receiver sees luid B and ruid A, with the sender's wsid as rsid.
  if (quor_id_equal(rhid, hid)) {
    size_t cap = plen + 243;
    auto* buf = static_cast<uint8_t*>(quor_platform_malloc(cap));
    if (!buf) {
      quor_platform_log("Failed to allocate %zu bytes for local service frame", cap);
      return quor_rpc_server_error(req, 500, "Memory allocation failed.");
    }
    // Seen from the receiving application: the sender is its remote end.
    size_t m = build_frame(buf, cap, ruid, luid, hid, wsid, protocol, payload, plen);
    if (m == 0) {
      quor_platform_free(buf);
      quor_platform_log_line("Error creating frame to local service");
      return quor_rpc_server_error(req, 312, "Error creating frame for local service");
    }
    quor_send_core_to_app(core, rsid, buf, m);
    quor_platform_free(buf);
    quor_app_hold_sender(core, wsid, rsid);
    return quor_rpc_server_send_ack(req, nullptr, 0);
  }

  quor_connection* c = quor_connection_find_latest(core, luid, ruid, rhid);
  if (!c || c->state != QUOR_CONN_CONNECTED) return quor_rpc_server_error(req, 311, "No connection.");

  // 128 bytes beyond payload and protocol cover the two 32-byte ids, the keys and the heads; the
  // outer map adds 32. A payload of 1000 bytes with a four-character protocol gives 1132 and 1164.
  // The size limit is tested against this upper bound, not the exact length.
  size_t inner_cap = plen + strlen(protocol) + 128;
  size_t outer_cap = inner_cap + 32;
  // The receiving core closes a link whose frame exceeds its maximum.
  if (outer_cap + QUOR_GCM_TAG_LEN > c->max_frame) return quor_rpc_server_error(req, 400, "Payload too large.");
  // One block holds both buffers, so freeing inner releases outer too, and outer must not be freed
  // by itself.
  auto* inner = static_cast<uint8_t*>(quor_platform_malloc(inner_cap + outer_cap));
  if (!inner) return quor_rpc_server_error(req, 500, "Memory allocation failed.");
  uint8_t* outer = inner + inner_cap;
  quor_cbor_writer w;
  quor_cbor_writer_init(&w, inner, inner_cap);
  quor_cbor_put_text(&w, "op", "send");
  quor_cbor_open_array(&w, "args");
  // The order is fixed by the receiver's send_op_handler: our wsid arrives there as rsid, and the
  // target's rsid as its lsid.
  quor_cbor_add_bytes(&w, wsid, 32);
  quor_cbor_add_bytes(&w, rsid, 32);
  quor_cbor_add_text(&w, protocol);
  quor_cbor_add_bytes(&w, payload, plen);
  quor_cbor_close_array(&w);
  size_t in_len = quor_cbor_writer_finish(&w);
  size_t out_len = 0;
  if (in_len) {
    quor_cbor_writer_init(&w, outer, outer_cap);
    quor_cbor_put_bytes(&w, "req", inner, in_len);
    out_len = quor_cbor_writer_finish(&w);
  }
  if (out_len == 0) {
    quor_platform_free(inner);
    quor_platform_log_line("CBOR write error, args_buffer");
    return quor_rpc_server_error(req, 500, "Internal error");
  }
  // The buffers are freed right after the call, whatever its result, so nothing below may read
  // them.
  int rc = quor_core_send_message(core, c, outer, out_len);
  quor_platform_free(inner);
  switch (rc) {
    case QUOR_SEND_OK: return quor_rpc_server_send_ack(req, nullptr, 0);
    // Both results tell the application to try again later; the frame is not kept here for a
    // retry.
    case QUOR_SEND_BUSY:
    case QUOR_SEND_DEAD: return quor_rpc_server_error(req, 507, "Out buffer full, try again later...");
    case QUOR_SEND_PARTIAL:
      // Queued behind earlier output: past the queue's mark the sender waits
      // until its frame is next, so that one sender keeps a few frames in
      // flight and no more. A frame partly written is the link's to finish.
      if (c->out_queue_tail && c->out_queue_tail->ack_request == nullptr &&
          (c->out_queued > QUOR_LINK_QUEUE_MARK_FRAMES || c->out_queued_bytes > QUOR_LINK_QUEUE_MARK_BYTES)) {
        // The reply is put off by leaving req with the last queued frame. That field holds one
        // request, so when it is already taken the code below acknowledges at once.
        c->out_queue_tail->ack_request = req;
        return;
      }
      return quor_rpc_server_send_ack(req, nullptr, 0);
    default: return quor_rpc_server_error(req, 311, "No connection.");
  }
}
