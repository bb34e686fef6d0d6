// The core's RPC engine, shared by the app-facing server and the servers and
// clients between cores. Messages are CBOR maps:
//   request {op, args, id}   cancel {end: id}
//   final {data?, ack: id}   partial {data?, sig: id}
//   error {data: {code, msg}, err: id}   end of stream {fin: id}
// The engine knows no transport: servers and clients get a send function.
#pragma once

#include <cstddef>
#include <cstdint>

struct quor_core;
struct quor_service_entry;
struct quor_rpc_request;
struct quor_rpc_server;

constexpr int QUOR_RPC_OP_MAX = 48;  // op names are compared on 48 characters

using quor_rpc_handler = void (*)(quor_rpc_request* req, const uint8_t* args, size_t args_len);
using quor_rpc_send_fn = int (*)(quor_rpc_request* req, const uint8_t* data, size_t len);
using quor_rpc_acl_done = void (*)(quor_rpc_request* req, bool allowed);
using quor_rpc_acl_fn = void (*)(quor_rpc_request* req, const char* op, const char* perm, quor_rpc_acl_done done);
using quor_rpc_end_fn = void (*)(quor_rpc_request* req);

struct quor_rpc_op {
  const char* name;
  const char* doc;   // or nullptr
  const char* args;  // argument signature, or nullptr
  quor_rpc_handler handler;
  quor_rpc_op* next;
};

struct quor_rpc_request {
  quor_rpc_server* server;
  const char* op;
  const uint8_t* args;  // valid only while the handler runs synchronously
  size_t args_len;
  uint32_t id;
  void* context;                // the peer connection of core-to-core requests
  quor_service_entry* service;  // the requesting application
  void* send_ctx;               // the request itself
  quor_rpc_end_fn end_cb;
  void* handler_state;  // for handlers that answer in a later pass
  quor_rpc_request* next;
};

struct quor_rpc_server {
  char name[16];
  quor_rpc_op* ops;
  quor_core* core;
  quor_rpc_send_fn send;
  quor_rpc_request* requests;
  quor_rpc_acl_fn acl;
};

quor_rpc_server* quor_rpc_server_create(quor_core* core, quor_rpc_send_fn send);
quor_rpc_server* quor_rpc_server_create_c2c(quor_core* core, quor_rpc_send_fn send);
void quor_rpc_server_set_name(quor_rpc_server* s, const char* name);
void quor_rpc_server_set_acl(quor_rpc_server* s, quor_rpc_acl_fn acl);
void quor_rpc_server_register_op(quor_rpc_server* s, quor_rpc_op* op);
void quor_rpc_server_receive(quor_rpc_server* s, void* context, quor_service_entry* service, const uint8_t* msg,
                             size_t len);

// Replies. data is one encoded CBOR item, or nullptr for none.
void quor_rpc_server_send_ack(quor_rpc_request* req, const uint8_t* data, size_t len);
void quor_rpc_server_send_sig(quor_rpc_request* req, const uint8_t* data, size_t len);
void quor_rpc_server_send_raw(quor_rpc_request* req, const uint8_t* data, size_t len, const char* kind, bool final_reply);
void quor_rpc_server_send(quor_rpc_request* req);  // end of stream {fin}
void quor_rpc_server_error(quor_rpc_request* req, int code, const char* msg);
void quor_rpc_server_emit(quor_rpc_server* s, const char* op, const uint8_t* data, size_t len);
void quor_rpc_server_end_request(quor_rpc_server* s, void* context, quor_service_entry* service, uint32_t id);
void quor_rpc_server_delete_request(quor_rpc_request* req);
// Whether req is still an open request of s.
bool quor_rpc_server_request_open(quor_rpc_server* s, const quor_rpc_request* req);

// ---- Client ---------------------------------------------------------------

struct quor_rpc_client;
struct quor_rpc_client_entry;

using quor_rpc_client_cb = void (*)(quor_rpc_client_entry* e, void* recv_ctx, const uint8_t* reply, size_t len);
using quor_rpc_client_send_fn = int (*)(quor_rpc_client_entry* e, const uint8_t* data, size_t len);

struct quor_rpc_client_entry {
  quor_rpc_client* client;
  uint32_t id;
  quor_rpc_client_cb callback;
  void* context;
  quor_rpc_client_entry* next;
  bool err, sig, fin;
};

struct quor_rpc_client {
  const char* name;
  void* context;
  int32_t next_id;
  quor_rpc_client_entry* pending;
  quor_rpc_client_send_fn send;
};

void quor_rpc_client_init(quor_rpc_client* c, const char* name, void* context, quor_rpc_client_send_fn send);
quor_rpc_client_entry* quor_rpc_client_request(quor_rpc_client* c, const char* op, const uint8_t* args, size_t args_len,
                                          quor_rpc_client_cb cb, void* context);
void quor_rpc_client_receive(quor_rpc_client* c, void* recv_ctx, const uint8_t* msg, size_t len);
quor_rpc_client_entry* quor_rpc_client_find_id(quor_rpc_client* c, uint32_t id);
void quor_rpc_client_remove_by_context(quor_rpc_client* c, void* context);
