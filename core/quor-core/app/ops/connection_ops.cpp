/*
 * Answers an administrating application's questions about the peer links and lets it open or close
 * them. The list handlers walk the core's connection pool, write one CBOR map per slot into a heap
 * buffer, reply through the local ack_or and then free the buffer. The other handlers check their
 * positional arguments, call into the link layer and answer true or a small map. The cid in both
 * lists is the slot's index in the pool, and it is the number that connection.disconnect takes
 * back. The bind function at the end ties the operation names to the handlers.
 */
#include "quor-core/app/ops/connection_ops.h"

#include <cstdio>
#include <cstring>

#include "quor-core/app/op_table.h"
#include "quor-core/base/core.h"
#include "quor-core/base/platform.h"
#include "quor-core/cbor/cbor.h"
#include "quor-core/connect/strategy.h"
#include "quor-core/link/handshake.h"
#include "quor-core/link/link.h"
#include "quor-core/rpc/rpc.h"

namespace {

// Size of the heap buffer for one list reply. A list that outgrows it is answered with an error
// instead of a shortened array, because ack_or sends nothing unless the writer finished.
constexpr size_t kListMax = 65536;

// The numeric state is the index into the table, so the order of the names has to follow the state
// values: 1 gives "wait_frame_len", 5 gives "connecting", 6 and above give "unknown". A new state
// needs its name here and a higher bound.
const char* transport_state_name(uint32_t s) {
  static const char* names[] = {"initial", "wait_frame_len", "wait_payload", "server_wait_initial",
                                "relay_client_send_session_id", "connecting"};
  return s < 6 ? names[s] : "unknown";
}

// Works by index like the transport names, with ten entries: 5 gives "quor_running" and 10 gives
// "unknown".
const char* protocol_state_name(uint32_t s) {
  static const char* names[] = {"initial", "dh", "id_verify_send_client_hash", "id_verify_server_hash",
                                "quor_handshake", "quor_running", "server_dh", "server_verify_client_hash",
                                "server_quor_send_handshake", "server_quor_handshake_read_reply"};
  return s < 10 ? names[s] : "unknown";
}

// Matches the constants themselves, so their numeric order does not matter here. A free slot would
// come out as "unknown", but connection.pool skips those before asking.
const char* pool_state_name(uint32_t s) {
  switch (s) {
    case QUOR_CONN_CONNECTING: return "in_making";
    case QUOR_CONN_CONNECTED: return "connected";
    case QUOR_CONN_CLOSING: return "closing";
    case QUOR_CONN_DRAINING: return "draining";
    default: return "unknown";
  }
}

// Replies with the writer's item, or the given error when it did not fit.
void ack_or(quor_rpc_request* req, quor_cbor_writer* w, int code, const char* msg) {
  size_t n = quor_cbor_writer_finish(w);
  if (n == 0) return quor_rpc_server_error(req, code, msg);
  quor_rpc_server_send_ack(req, quor_cbor_writer_buffer(w), n);
}

// Eight bytes are ample, since CBOR true is a single byte. The code and message are passed on for
// the case that the writer fails.
void ack_true(quor_rpc_request* req, int code, const char* msg) {
  uint8_t buf[8];
  quor_cbor_writer w;
  quor_cbor_writer_init_bare(&w, buf, sizeof buf);
  quor_cbor_root_bool(&w, true);
  ack_or(req, &w, code, msg);
}

// Argument n as a 32-byte string; QUOR_ERR_ARG absent or another type, QUOR_ERR_SIZE wrong length.
int id_arg(const uint8_t* args, size_t len, int n, uint8_t out[32]) {
  quor_cbor_reader r;
  quor_cbor_value v;
  uint64_t full = 0;
  size_t got = 0;
  // Asking for the length first is what separates the two errors: an absent argument or a value
  // that has no byte length ends here as QUOR_ERR_ARG, while a string of 31 bytes gets to the next
  // line and ends as QUOR_ERR_SIZE. connection.connect depends on the difference for its optional
  // rhid.
  if (quor_cbor_array_get(&r, args, len, n, &v) != 0 || quor_cbor_get_bytes_length(&v, &full) != 0) return QUOR_ERR_ARG;
  if (full != 32 || quor_cbor_get_bytes(&v, out, 32, &got) != 0 || got != 32) return QUOR_ERR_SIZE;
  return QUOR_OK;
}

void connection_list_op(quor_rpc_request* req, const uint8_t*, size_t) {
  quor_core* core = quor_app_request_core(req);
  auto* buf = static_cast<uint8_t*>(quor_platform_malloc(kListMax));
  if (!buf) return quor_rpc_server_error(req, 303, "Failed writing response.");
  quor_cbor_writer w;
  quor_cbor_writer_init_bare(&w, buf, kListMax);
  quor_cbor_root_open_array(&w);
  // Read once, so that the ages of all entries refer to the same moment.
  uint32_t now = quor_core_now(core);
  // Without a pool the loop body does not run and the reply is an empty array, not an error.
  for (int i = 0; core->connections && i < QUOR_POOL_SIZE; i++) {
    const quor_connection* c = &core->connections[i];
    // A drained duplicate carries nothing new: the pool lists it, this list does not.
    if (c->state == QUOR_CONN_FREE || c->state == QUOR_CONN_DRAINING || c->protocol_state != QUOR_PS_RUNNING) continue;
    // The longest text has 15 characters of address, a colon and 5 digits of port, 21 in all, so
    // 32 bytes hold it with its terminator.
    char addr[32];
    snprintf(addr, sizeof addr, "%u.%u.%u.%u:%u", c->remote_ip[0], c->remote_ip[1], c->remote_ip[2], c->remote_ip[3],
             c->remote_port);
    quor_cbor_open_map_element(&w);
    quor_cbor_put_int(&w, "cid", i);
    quor_cbor_put_bytes(&w, "luid", c->luid, 32);
    quor_cbor_put_bytes(&w, "ruid", c->ruid, 32);
    quor_cbor_put_bytes(&w, "rhid", c->rhid, 32);
    quor_cbor_put_bool(&w, "outgoing", c->outgoing);
    quor_cbor_put_bool(&w, "relay", c->via_relay);
    // A contact-request link names the uid its requester claims: no sign the identity is online.
    quor_cbor_put_bool(&w, "contactRequest", c->contact_request);
    quor_cbor_put_text(&w, "transport", c->via_utp ? "utp" : "tcp");
    quor_cbor_put_text(&w, "remoteAddress", addr);
    // Widened to 64 bits before subtracting: a time stamp of 103 against a now of 100 gives -3,
    // where 32-bit unsigned arithmetic would wrap to 4294967293.
    quor_cbor_put_int64(&w, "age", static_cast<int64_t>(now) - c->created_at);
    quor_cbor_put_int64(&w, "bytesIn", c->bytes_in);
    quor_cbor_put_int64(&w, "bytesOut", c->bytes_out);
    quor_cbor_put_text(&w, "transportState", transport_state_name(c->transport_state));
    quor_cbor_put_text(&w, "protocolState", protocol_state_name(c->protocol_state));
    quor_cbor_put_bool(&w, "eagain", c->out_pending);
    // Bytes of the current output buffer still to be sent: with out_len 1000 and out_sent 400 it
    // reports 600. Without a buffer the two counters are not looked at and 0 is reported.
    quor_cbor_put_int64(&w, "outBufferPending", c->out_buf ? static_cast<int64_t>(c->out_len) - c->out_sent : 0);
    quor_cbor_put_int64(&w, "outQueued", c->out_queued);
    quor_cbor_put_bool(&w, "sendNull", c->send == nullptr);
    quor_cbor_put_int64(&w, "idleInput", static_cast<int64_t>(now) - c->last_input);
    // A last_ping of zero means there is no ping to measure from; -1 keeps that apart from a ping
    // in this very second or tick, which gives 0.
    quor_cbor_put_int64(&w, "ageSinceLastPing", c->last_ping ? static_cast<int64_t>(now) - c->last_ping : -1);
    quor_cbor_close(&w);
  }
  // The writer's bytes lie in buf, so the buffer may be freed only after this reply.
  ack_or(req, &w, 303, "Failed writing response.");
  quor_platform_free(buf);
}

void connection_pool_op(quor_rpc_request* req, const uint8_t*, size_t) {
  quor_core* core = quor_app_request_core(req);
  auto* buf = static_cast<uint8_t*>(quor_platform_malloc(kListMax));
  if (!buf) return quor_rpc_server_error(req, 303, "Failed writing response.");
  quor_cbor_writer w;
  quor_cbor_writer_init_bare(&w, buf, kListMax);
  quor_cbor_root_open_array(&w);
  uint32_t now = quor_core_now(core);
  for (int i = 0; core->connections && i < QUOR_POOL_SIZE; i++) {
    const quor_connection* c = &core->connections[i];
    // Wider than connection.list: closing and draining links and those still in their handshake
    // are shown too, and just the free slots are left out.
    if (c->state == QUOR_CONN_FREE) continue;
    quor_cbor_open_map_element(&w);
    quor_cbor_put_int(&w, "cid", i);
    quor_cbor_put_text(&w, "state", pool_state_name(c->state));
    quor_cbor_put_bytes(&w, "luid", c->luid, 32);
    quor_cbor_put_bytes(&w, "ruid", c->ruid, 32);
    quor_cbor_put_bool(&w, "outgoing", c->outgoing);
    quor_cbor_put_bool(&w, "relay", c->via_relay);
    quor_cbor_put_int64(&w, "idle", static_cast<int64_t>(now) - c->last_input);
    quor_cbor_close(&w);
  }
  ack_or(req, &w, 303, "Failed writing response.");
  quor_platform_free(buf);
}

void connection_disconnect_op(quor_rpc_request* req, const uint8_t* args, size_t len) {
  quor_core* core = quor_app_request_core(req);
  quor_cbor_reader r;
  quor_cbor_value v;
  int64_t index;
  if (quor_cbor_array_get(&r, args, len, 0, &v) != 0 || quor_cbor_value_type(&v) != CBOR_TYPE_INTEGER ||
      quor_cbor_get_int64(&v, &index) != 0)
    return quor_rpc_server_error(req, 343, "Invalid argument. Int index required.");
  // The index is still 64 bits wide here, so a huge number is refused by the range check and not
  // cut down to a valid slot.
  if (index < 0 || index >= QUOR_POOL_SIZE || !core->connections)
    return quor_rpc_server_error(req, 344, "Invalid connection index");
  // Closing a free slot changes nothing and still answers true.
  quor_host_connection_close(core, &core->connections[index]);
  ack_true(req, 344, "Failed writing response.");
}

void connection_connect_op(quor_rpc_request* req, const uint8_t* args, size_t len) {
  quor_core* core = quor_app_request_core(req);
  uint8_t luid[32], ruid[32], rhid[32];
  if (id_arg(args, len, 0, luid) != 0)
    return quor_rpc_server_error(req, 343, "Invalid argument. luid (Buffer of QUOR_ID_LEN) required.");
  if (id_arg(args, len, 1, ruid) != 0)
    return quor_rpc_server_error(req, 343, "Invalid argument. ruid (Buffer of QUOR_ID_LEN) required.");
  // The third argument is optional. QUOR_ERR_ARG, meaning absent or not a byte string, lets the
  // call go on without a rhid; a byte string of another length is refused.
  int rc = id_arg(args, len, 2, rhid);
  if (rc == QUOR_ERR_SIZE) return quor_rpc_server_error(req, 343,
 "Invalid argument. rhid must be Buffer of QUOR_WHID_LEN.");
  // rhid was filled only when rc is 0, hence the null pointer in the other case.
  int attempts = quor_core_connect_identity(core, luid, ruid, rc == 0 ? rhid : nullptr);
  uint8_t buf[32];
  quor_cbor_writer w;
  quor_cbor_writer_init(&w, buf, sizeof buf);
  quor_cbor_put_int(&w, "attempts", attempts);
  ack_or(req, &w, 344, "Failed writing response.");
}

void connection_disconnect_all_op(quor_rpc_request* req, const uint8_t*, size_t) {
  quor_connection_disconnect_all(quor_app_request_core(req));
  ack_true(req, 344, "Failed writing response.");
}

void connection_check_op(quor_rpc_request* req, const uint8_t*, size_t) {
  quor_core_connect_all(quor_app_request_core(req));
  ack_true(req, 344, "Failed writing response.");
}

void connection_apps_op(quor_rpc_request* req, const uint8_t* args, size_t len) {
  quor_core* core = quor_app_request_core(req);
  quor_cbor_reader r;
  quor_cbor_value v;
  if (quor_cbor_array_get(&r, args, len, 0, &v) != 0 || quor_cbor_value_type(&v) != CBOR_TYPE_MAP)
    return quor_rpc_server_error(req, 307, "Argument 0 not object.");
  uint8_t ids[3][32];
  const char* keys[] = {"luid", "ruid", "rhid"};
  // The three ids are required and are looked up by name, so their order in the map is free. The
  // first one that is missing or has the wrong length ends the request with its own message.
  for (int i = 0; i < 3; i++) {
    quor_cbor_value f;
    uint64_t full = 0;
    size_t got = 0;
    char msg[48];
    if (quor_cbor_map_find(&v, keys[i], &f) != 0 || quor_cbor_get_bytes_length(&f, &full) != 0) {
      snprintf(msg, sizeof msg, "Argument %s not Buffer.", keys[i]);
      return quor_rpc_server_error(req, 307, msg);
    }
    if (full != 32 || quor_cbor_get_bytes(&f, ids[i], 32, &got) != 0 || got != 32) {
      snprintf(msg, sizeof msg, "Argument %s not Buffer(32).", keys[i]);
      return quor_rpc_server_error(req, 307, msg);
    }
  }
  quor_connection* c = quor_connection_find_latest(core, ids[0], ids[1], ids[2]);
  if (!c) return quor_rpc_server_error(req, 39, "Connection not found.");
  auto* buf = static_cast<uint8_t*>(quor_platform_malloc(kListMax));
  if (!buf) return quor_rpc_server_error(req, 344, "Failed writing response.");
  quor_cbor_writer w;
  quor_cbor_writer_init_bare(&w, buf, kListMax);
  quor_cbor_root_open_array(&w);
  for (const quor_remote_service* s = c->remote_services; s; s = s->next) {
    // One byte longer than the 32 copied and zeroed first, so a name that fills its whole field
    // still ends in a terminator.
    char name[33] = {0};
    memcpy(name, s->name, 32);
    quor_cbor_open_map_element(&w);
    quor_cbor_put_text(&w, "name", name);
    quor_cbor_put_bytes(&w, "rsid", s->rsid, 32);
    // The reply carries protocols as an array although a remote service record holds a single
    // protocol, so this array has exactly one element.
    quor_cbor_open_array(&w, "protocols");
    quor_cbor_add_text(&w, s->protocol);
    quor_cbor_close_array(&w);
    quor_cbor_close(&w);
  }
  ack_or(req, &w, 344, "Failed writing response.");
  quor_platform_free(buf);
}

}  // namespace

int quor_core_connection_ops_bind(quor_core* core) {
  static const quor_app_op_binding group[] = {
      {"connection.list", connection_list_op},
      {"connection.pool", connection_pool_op},
      {"connection.disconnect", connection_disconnect_op},
      {"connection.connect", connection_connect_op},
      {"connection.disconnectAll", connection_disconnect_all_op},
      {"connection.check", connection_check_op},
      {"connection.apps", connection_apps_op},
  };
  return quor_core_app_op_bind_all(core, group, sizeof group / sizeof group[0]);
}
