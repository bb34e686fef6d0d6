// admin.request and admin.response: an application asks for a right, the admin app answers.
#include <cstdio>
#include <cstring>

#include "quor-core/app/op_table.h"
#include "quor-core/app/ops/args.h"

using namespace quor_op_args;

namespace {

// Queues a request record on the core, announces it to the admin services listening on "signals",
// then answers the app with the id. The decision comes later through op_admin_response, which
// finds the record by that id.
void op_admin_request(quor_rpc_request* req, const uint8_t* args, size_t len) {
  quor_core* core = quor_app_request_core(req);
  quor_service_entry* svc = req->service;
  if (!svc) return quor_rpc_server_error(req, 500, "App context not found");
  char type[33];
  size_t tlen = 0;
  int rc = arg_text(args, len, 0, type, sizeof type, &tlen);
  if (rc == QUOR_ERR_ARG) return quor_rpc_server_error(req, 400, "Argument 0 (type) must be string");
  // tlen starts at 0, so an empty type is refused here together with one that does not fit.
  if (rc == QUOR_ERR_SIZE || tlen == 0) return quor_rpc_server_error(req, 400, "Invalid type length");
  // A motive longer than 255 bytes is left out rather than cut.
  char motive[256];
  bool has_motive = arg_text(args, len, 1, motive, sizeof motive, nullptr) == 0 && motive[0];
  int32_t id;
  // A zero counter means no id has been issued yet: the first request gets 1 and leaves 2, the
  // next gets 2 and leaves 3.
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
  // Copies at most 31 bytes without a terminator; the zero that ends the text comes from the
  // memset.
  memcpy(p->request_type, type, strnlen(type, 31));
  quor_admin_request** tail = &core->admin_requests;
  while (*tail) tail = &(*tail)->next;
  *tail = p;

  // One byte longer than the copy, so a name filling all 32 bytes still ends in zero.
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
  // If the event could not be encoded, the record stays queued and the app still gets its id.
  if (n) {
    quor_rpc_server* s = core->app_rpc;
    for (quor_rpc_request* r = s->requests; r;) {
      // Read before sending, so the walk does not depend on r afterwards.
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

// Passes the admin's decision to the asking app and drops the record. It changes no rights itself,
// whatever success says.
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
  // An answered request is gone from the list, so a second answer to the same id ends here.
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
      // Only the first signals stream of the asking app is told, unlike the request, which goes to
      // every admin stream.
      if (q->op && strcmp(q->op, "signals") == 0 && q->service && quor_id_equal(q->service->wsid, p->app_id)) {
        quor_rpc_server_send_sig(q, buf, n);
        break;
      }
    }
  }
  *at = p->next;
  // Freed last, because the event and the stream search read request_type and app_id from it.
  quor_platform_free(p);
  ack_true(req, "admin.response");
}

}  // namespace

int quor_admin_ops_bind(quor_core* core) {
  static const quor_app_op_binding group[] = {
      {"admin.request", op_admin_request},
      {"admin.response", op_admin_response},
  };
  return quor_core_app_op_bind_all(core, group, sizeof group / sizeof group[0]);
}
