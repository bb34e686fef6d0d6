/*
 * Runs both ends of a CBOR request protocol without knowing the transport. On the server side, a
 * received message becomes a heap request linked into the server's open list, passes the optional
 * acl, and reaches the handler registered for its op. The handler answers through the reply
 * functions, and a final reply, an error or an end of stream takes the request off the list and
 * frees it. On the client side, a request gets a number and a pending entry, and incoming replies
 * are matched to that entry by number. Both lists are plain linked lists without locking, so calls
 * on one server or client must not overlap.
 */
#include "quor-core/rpc/rpc.h"

#include <cstdio>
#include <cstring>

#include "quor-core/base/platform.h"
#include "quor-core/cbor/cbor.h"

namespace {

// Walks by the address of the link rather than by node, so removing the first request needs no
// special case. The request itself is not freed here.
void unlink_request(quor_rpc_request* req) {
  quor_rpc_server* s = req->server;
  for (quor_rpc_request** p = &s->requests; *p; p = &(*p)->next) {
    if (*p == req) {
      *p = req->next;
      return;
    }
  }
}

// Compares addresses and does not read through req, so it can also be asked about a request that
// was never linked.
bool in_list(quor_rpc_server* s, const quor_rpc_request* req) {
  for (quor_rpc_request* r = s->requests; r; r = r->next)
    if (r == req) return true;
  return false;
}

// A reply that could not be built must still end the request, or the caller
// would wait for ever: answer a short internal error instead.
void answer_unbuildable(quor_rpc_request* req, const char* what) {
  quor_platform_log_line(what);
  // quor_rpc_server_error encodes into a stack buffer, so this answer can still be built right
  // after a failed allocation.
  quor_rpc_server_error(req, 500, "Internal error: reply could not be built");
}

}  // namespace

quor_rpc_server* quor_rpc_server_create(quor_core* core, quor_rpc_send_fn send) {
  auto* s = static_cast<quor_rpc_server*>(quor_platform_malloc(sizeof(quor_rpc_server)));
  if (!s) return nullptr;
  memset(s, 0, sizeof(*s));
  s->core = core;
  s->send = send;
  return s;
}

quor_rpc_server* quor_rpc_server_create_c2c(quor_core* core, quor_rpc_send_fn send) {
  return quor_rpc_server_create(core, send);
}

void quor_rpc_server_set_name(quor_rpc_server* s, const char* name) {
  // A 16-character name fills the field without a terminator.
  memset(s->name, 0, sizeof(s->name));
  memcpy(s->name, name, strnlen(name, sizeof(s->name)));
}
void quor_rpc_server_set_acl(quor_rpc_server* s, quor_rpc_acl_fn acl) { s->acl = acl; }

// Links the caller's own op struct instead of a copy, so it must outlive the server and belong to
// one list. Ops are searched in order of registration, and the first matching name wins.
void quor_rpc_server_register_op(quor_rpc_server* s, quor_rpc_op* op) {
  op->next = nullptr;
  quor_rpc_op** p = &s->ops;
  while (*p) p = &(*p)->next;
  *p = op;
}

bool quor_rpc_server_request_open(quor_rpc_server* s, const quor_rpc_request* req) { return in_list(s, req); }

static void acl_done(quor_rpc_request* req, bool allowed) {
  if (!in_list(req->server, req)) return;
  if (!allowed) {
    quor_rpc_server_error(req, 200, "Permission denied.");
    return;
  }
  for (quor_rpc_op* op = req->server->ops; op; op = op->next) {
    // Comparing pointers is enough: receive set req->op from the name field of the op it found.
    if (op->name == req->op) {
      op->handler(req, req->args, req->args_len);
      return;
    }
  }
}

// Handles one incoming message. A text "op" starts a request; otherwise an integer "end" cancels
// one, and a message with neither is logged and dropped. With both keys present, "op" decides.
void quor_rpc_server_receive(quor_rpc_server* s, void* context, quor_service_entry* service, const uint8_t* msg,
                             size_t len) {
  // server name as text, bounded (a 16-character name has no terminator)
  char sname[17];
  memcpy(sname, s->name, 16);
  sname[16] = 0;

  quor_cbor_reader r;
  quor_cbor_value v;
  if (quor_cbor_find_path(&r, msg, len, "op", &v) != 0 || quor_cbor_value_type(&v) != CBOR_TYPE_TEXT) {
    int32_t id;
    if (quor_cbor_find_path(&r, msg, len, "end", &v) == 0 && quor_cbor_get_int(&v, &id) == 0) {
      quor_rpc_server_end_request(s, context, service, static_cast<uint32_t>(id));
      return;
    }
    quor_platform_log("rpc_server_receive: %s (no op or end)", sname);
    return;
  }
  // Op names have at most 47 characters. One of 48 still fits this buffer and is refused below
  // with error 63, while a longer one fails to be read and gets no reply, since no request exists
  // yet.
  char op[QUOR_RPC_OP_MAX];
  size_t op_len = 0;
  if (quor_cbor_get_text(&v, op, sizeof op, &op_len) != 0) {
    quor_platform_log_line("rpc_server_receive: failed to read op string");
    return;
  }

  // 0x80 is an encoded empty CBOR array, so a handler gets a valid array even when "args" is
  // absent or not an array. Otherwise args points into msg and is not copied.
  const uint8_t* args = reinterpret_cast<const uint8_t*>("\x80");
  size_t args_len = 1;
  if (quor_cbor_find_path(&r, msg, len, "args", &v) == 0 && quor_cbor_value_type(&v) == CBOR_TYPE_ARRAY) {
    size_t n;
    if (const uint8_t* raw = quor_cbor_value_raw(&v, &n)) {
      args = raw;
      args_len = n;
    }
  }
  // A missing or unreadable id becomes 0. For such requests final acks and ends of stream are not
  // sent, but errors are.
  uint32_t id = 0;
  int32_t idv;
  if (quor_cbor_find_path(&r, msg, len, "id", &v) == 0 && quor_cbor_get_int(&v, &idv) == 0)
    id = static_cast<uint32_t>(idv);

  auto* req = static_cast<quor_rpc_request*>(quor_platform_malloc(sizeof(quor_rpc_request)));
  if (!req) {
    quor_platform_log("quor_rpc_server_receive: out of memory (%s)", sname);
    // With no heap left, a request on the stack carries just enough for the error reply. The
    // delete at the end of that reply ignores it because it is not in the list.
    quor_rpc_request tmp{};
    tmp.server = s;
    tmp.id = id;
    tmp.context = context;
    tmp.service = service;
    tmp.send_ctx = &tmp;
    char text[64];
    snprintf(text, sizeof text, "rpc-server request memory full: %s", sname);
    // tmp is never in the open list: the error reply only sends.
    quor_rpc_server_error(&tmp, 63, text);
    return;
  }
  memset(req, 0, sizeof(*req));
  req->server = s;
  req->id = id;
  req->context = context;
  req->service = service;
  // The request is linked before the op is checked, so the refusals below go through the ordinary
  // error path, which unlinks and frees it.
  req->send_ctx = req;
  quor_rpc_request** tail = &s->requests;
  while (*tail) tail = &(*tail)->next;
  *tail = req;

  if (op_len >= QUOR_RPC_OP_MAX) {
    quor_platform_log("quor_rpc_server_receive(%s): too long op string.", sname);
    quor_rpc_server_error(req, 63, "Op string is too long.");
    return;
  }
  quor_rpc_op* found = nullptr;
  for (quor_rpc_op* o = s->ops; o; o = o->next) {
    if (strncmp(o->name, op, QUOR_RPC_OP_MAX) == 0) {
      found = o;
      break;
    }
  }
  if (!found) {
    quor_rpc_server_error(req, 8, "Command not found or permission denied.");
    return;
  }
  req->op = found->name;
  req->args = args;
  req->args_len = args_len;
  // The acl reports its verdict through acl_done, which then runs the handler. Either branch may
  // finish and free req before it returns, so req must not be touched afterwards.
  if (s->acl) {
    s->acl(req, op, "call", acl_done);
  } else {
    found->handler(req, args, args_len);
  }
}

// Common path of ack and sig: builds {data?, kind: id} and sends it. The request stays open after
// a partial reply and is deleted after a final one.
void quor_rpc_server_send_raw(quor_rpc_request* req, const uint8_t* data, size_t len, const char* kind, bool final_reply) {
  // Id 0 means the caller gave no number to match an ack against, so the request is closed without
  // sending.
  if (final_reply && req->id == 0) {
    quor_rpc_server_delete_request(req);
    return;
  }
  // The 64 spare bytes cover the map's start and end, both keys and the id. With a three-letter
  // kind these need at most 16 bytes in CBOR: 2 + 5 + 4 + 5.
  size_t cap = (data ? len : 0) + 64;
  auto* buf = static_cast<uint8_t*>(quor_platform_malloc(cap));
  if (!buf) {
    // This applies to partial replies too: a sig that cannot be built ends the whole request with
    // error 500.
    answer_unbuildable(req, "CBOR error in rpc_server_send_raw");
    return;
  }
  quor_cbor_writer w;
  quor_cbor_writer_init(&w, buf, cap);
  if (data) quor_cbor_put_raw(&w, "data", data, len);
  quor_cbor_put_int64(&w, kind, req->id);
  size_t n = quor_cbor_writer_finish(&w);
  if (n == 0) {
    quor_platform_free(buf);
    answer_unbuildable(req, "CBOR error in rpc_server_send_raw");
    return;
  }
  // The buffer is freed as soon as send returns, so the transport must be done with the bytes, or
  // have copied them, by then. Its result is not looked at.
  req->server->send(req, buf, n);
  quor_platform_free(buf);
  if (final_reply) quor_rpc_server_delete_request(req);
}

void quor_rpc_server_send_ack(quor_rpc_request* req, const uint8_t* data, size_t len) {
  quor_rpc_server_send_raw(req, data, len, "ack", true);
}

void quor_rpc_server_send_sig(quor_rpc_request* req, const uint8_t* data, size_t len) {
  quor_rpc_server_send_raw(req, data, len, "sig", false);
}

void quor_rpc_server_send(quor_rpc_request* req) {
  if (req->id != 0) {
    uint8_t buf[512];
    quor_cbor_writer w;
    quor_cbor_writer_init(&w, buf, sizeof buf);
    quor_cbor_put_int64(&w, "fin", req->id);
    size_t n = quor_cbor_writer_finish(&w);
    if (n == 0) {
      answer_unbuildable(req, "CBOR error in rpc_server_send");
      return;
    }
    req->server->send(req, buf, n);
  }
  quor_rpc_server_delete_request(req);
}

// Sends {data: {code, msg}, err: id} and closes the request. Unlike an ack, it is sent for id 0 as
// well.
void quor_rpc_server_error(quor_rpc_request* req, int code, const char* msg) {
  if (strlen(msg) >= 256) {
    quor_platform_log_line("Error message too long in quor_rpc_server_error");
    // Never leave the caller waiting: answer with the framework's own text.
    msg = "Internal error";
    code = 500;
  }
  // Big enough for the longest accepted text: 255 characters plus about 34 bytes of keys, heads
  // and numbers make 289.
  uint8_t buf[384];
  quor_cbor_writer w;
  quor_cbor_writer_init(&w, buf, sizeof buf);
  quor_cbor_open_map(&w, "data");
  quor_cbor_put_int(&w, "code", code);
  quor_cbor_put_text(&w, "msg", msg);
  quor_cbor_close(&w);
  quor_cbor_put_int64(&w, "err", req->id);
  size_t n = quor_cbor_writer_finish(&w);
  if (n == 0) {
    quor_platform_log_line("CBOR error in rpc_server_error_msg");
  } else {
    req->server->send(req, buf, n);
  }
  quor_rpc_server_delete_request(req);
}

// Sends a partial reply to every open request of the op; the requests stay open for the next
// event.
void quor_rpc_server_emit(quor_rpc_server* s, const char* op, const uint8_t* data, size_t len) {
  if (!s) return;
  quor_rpc_request* r = s->requests;
  while (r) {
    // The successor is read first because a sig that cannot be built deletes r.
    quor_rpc_request* next = r->next;
    // op is still null while receive is looking up a freshly linked request.
    if (r->op && strncmp(r->op, op, QUOR_RPC_OP_MAX) == 0) quor_rpc_server_send_sig(r, data, len);
    r = next;
  }
}

void quor_rpc_server_end_request(quor_rpc_server* s, void* context, quor_service_entry* service, uint32_t id) {
  for (quor_rpc_request* r = s->requests; r; r = r->next) {
    // Callers choose their own ids, so two of them may use the same one. Context and service must
    // match too, or one caller could end another's stream. An unknown id is ignored.
    if (r->id == id && r->context == context && r->service == service) {
      quor_rpc_server_send(r);
      return;
    }
  }
}

void quor_rpc_server_delete_request(quor_rpc_request* req) {
  quor_rpc_server* s = req->server;
  // Makes this a no-op for requests that are not in the list, such as the stack request used when
  // memory is out.
  if (!in_list(s, req)) return;
  // The callback runs while the request is still linked and readable. It must not finish the
  // request itself, since that would come back here and call it again.
  if (req->end_cb) req->end_cb(req);
  unlink_request(req);
  quor_platform_free(req);
}

// ---- Client ---------------------------------------------------------------

void quor_rpc_client_init(quor_rpc_client* c, const char* name, void* context, quor_rpc_client_send_fn send) {
  c->name = name;
  c->context = context;
  c->next_id = 1;
  c->pending = nullptr;
  c->send = send;
}

static void client_remove(quor_rpc_client* c, quor_rpc_client_entry* e) {
  for (quor_rpc_client_entry** p = &c->pending; *p; p = &(*p)->next) {
    if (*p == e) {
      *p = e->next;
      quor_platform_free(e);
      return;
    }
  }
}

// Sends {op, args, id} and returns the pending entry, or nullptr if nothing was sent. The client
// owns the entry and frees it after the final reply.
quor_rpc_client_entry* quor_rpc_client_request(quor_rpc_client* c, const char* op, const uint8_t* args, size_t args_len,
                                          quor_rpc_client_cb cb, void* context) {
  if (!cb) return quor_platform_log_line("rpc_client_request: cb == NULL"), nullptr;
  if (!op) return quor_platform_log_line("rpc_client_request: op == NULL"), nullptr;
  if (!c->send) return quor_platform_log_line("rpc_client_request: client->send == NULL"), nullptr;
  auto* e = static_cast<quor_rpc_client_entry*>(quor_platform_malloc(sizeof(quor_rpc_client_entry)));
  if (!e) return quor_platform_log_line("malloc fail"), nullptr;
  // 0 is skipped because a server treats it as "no id" and would not send the ack.
  int32_t id = c->next_id == 0 ? 1 : c->next_id;
  // The addition is unsigned because overflow of a signed integer is undefined in C++.
  c->next_id = static_cast<int32_t>(static_cast<uint32_t>(id) + 1);
  memset(e, 0, sizeof(*e));
  e->client = c;
  e->id = static_cast<uint32_t>(id);
  e->callback = cb;
  e->context = context;
  // The entry is linked before sending, so a reply delivered from within send already finds it.
  quor_rpc_client_entry** tail = &c->pending;
  while (*tail) tail = &(*tail)->next;
  *tail = e;

  size_t cap = (args ? args_len : 1) + strlen(op) + 64;
  auto* buf = static_cast<uint8_t*>(quor_platform_malloc(cap));
  size_t n = 0;
  if (buf) {
    quor_cbor_writer w;
    quor_cbor_writer_init(&w, buf, cap);
    quor_cbor_put_text(&w, "op", op);
    if (args) {
      quor_cbor_put_raw(&w, "args", args, args_len);
    } else {
      quor_cbor_open_array(&w, "args");
      quor_cbor_close(&w);
    }
    quor_cbor_put_int64(&w, "id", e->id);
    n = quor_cbor_writer_finish(&w);
  }
  if (n == 0) {
    quor_platform_log_line("rpc_client_request: failed to build request");
    quor_platform_free(buf);
    client_remove(c, e);
    return nullptr;
  }
  c->send(e, buf, n);
  quor_platform_free(buf);
  return e;
}

quor_rpc_client_entry* quor_rpc_client_find_id(quor_rpc_client* c, uint32_t id) {
  for (quor_rpc_client_entry* e = c->pending; e; e = e->next)
    if (e->id == id) return e;
  return nullptr;
}

// Finds the kind and id of a reply, sets the entry's flags and calls its callback. A sig keeps the
// entry for more replies; the other kinds remove it afterwards.
void quor_rpc_client_receive(quor_rpc_client* c, void* recv_ctx, const uint8_t* msg, size_t len) {
  static const char* kinds[] = {"ack", "sig", "err", "fin"};
  quor_cbor_reader r;
  quor_cbor_value v;
  int kind = -1;
  int32_t id = 0;
  // The order of kinds is the precedence: a message with both ack and sig counts as ack, wherever
  // the keys stand in the map.
  for (int k = 0; k < 4 && kind < 0; k++) {
    if (quor_cbor_find_path(&r, msg, len, kinds[k], &v) == 0 && quor_cbor_get_int(&v, &id) == 0) kind = k;
  }
  if (kind < 0) {
    quor_platform_log_line("RPC error: no ack, sig, err or fin");
    return;
  }
  quor_rpc_client_entry* e = quor_rpc_client_find_id(c, static_cast<uint32_t>(id));
  if (kind == 3) {
    if (!e) return;
    e->fin = true;
    if (e->callback) e->callback(e, recv_ctx, msg, len);
    client_remove(c, e);
    return;
  }
  if (!e) {
    quor_platform_log("No RPC entry for id %d %s", id, c->name ? c->name : "");
    return;
  }
  // A final ack has no flag of its own: the callback sees err, sig and fin all false.
  e->err = kind == 2;
  e->sig = kind == 1;
  e->fin = false;
  if (e->callback) {
    e->callback(e, recv_ctx, msg, len);
  } else {
    quor_platform_log("RPC callback is null! (id %d)", id);
  }
  if (kind != 1) client_remove(c, e);
}

// Drops the entries made with this context without calling their callbacks, for use before the
// context goes away. Later replies to them find no entry.
void quor_rpc_client_remove_by_context(quor_rpc_client* c, void* context) {
  quor_rpc_client_entry** p = &c->pending;
  while (*p) {
    if ((*p)->context == context) {
      quor_rpc_client_entry* e = *p;
      *p = e->next;
      quor_platform_free(e);
    } else {
      // Advance only when nothing was removed; after a removal *p already is the next entry.
      p = &(*p)->next;
    }
  }
}
