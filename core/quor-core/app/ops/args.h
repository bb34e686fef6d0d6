// The one set of argument and reply helpers of the operation groups
// (internal to app/ops).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "quor-core/app/registry.h"
#include "quor-core/base/core.h"
#include "quor-core/base/platform.h"
#include "quor-core/cbor/cbor.h"
#include "quor-core/rpc/rpc.h"

namespace quor_op_args {

// One positional argument of a request's args array.
struct arg {
  bool present = false;
  quor_cbor_value value{};

  uint8_t type() const { return present ? quor_cbor_value_type(&value) : static_cast<uint8_t>(CBOR_TYPE_INVALID); }
  bool is_bytes() const { return type() == CBOR_TYPE_BYTES; }
  bool is_text() const { return type() == CBOR_TYPE_TEXT; }
  bool is_map() const { return type() == CBOR_TYPE_MAP; }
  // Data and length of a definite byte or text string; nullptr otherwise.
  const uint8_t* str(size_t* n) const {
    if (!present) return nullptr;
    const uint8_t* d;
    uint64_t len;
    if (quor_cbor_value_string_ref(&value, &d, &len) != 0) return nullptr;
    *n = static_cast<size_t>(len);
    return d;
  }
  // A byte string of exactly n bytes.
  const uint8_t* bytes_of(size_t n) const {
    size_t got;
    const uint8_t* d = is_bytes() ? str(&got) : nullptr;
    return d && got == n ? d : nullptr;
  }
};

inline arg get(const uint8_t* args, size_t len, int n) {
  arg a;
  quor_cbor_reader r;
  if (args && quor_cbor_array_get(&r, args, len, n, &a.value) == 0) a.present = true;
  return a;
}

inline quor_core* core_of(quor_rpc_request* req) { return req->server->core; }
inline bool is_admin(quor_rpc_request* req) { return req->service && req->service->admin; }
// Tells the apps that the identity table changed.
inline void emit_identity(quor_core* core) { quor_core_signals_emit(core, "identity"); }

// A data argument: a byte string of 1 to max bytes. Otherwise answers the
// request with its error itself and gives nullptr.
inline const uint8_t* data_arg(quor_rpc_request* req, const arg& a, size_t max, size_t* n) {
  if (!a.is_bytes()) {
    quor_rpc_server_error(req, 345, "Invalid data: expected Buffer.");
    return nullptr;
  }
  const uint8_t* d = a.str(n);
  if (!d) {
    quor_rpc_server_error(req, 345, "Failed to read data.");
    return nullptr;
  }
  if (*n == 0 || *n > max) {
    quor_rpc_server_error(req, 345, "Data too large or empty.");
    return nullptr;
  }
  return d;
}

// Acks with the writer's bytes, or answers the given error when the writer failed.
inline void ack_or(quor_rpc_request* req, quor_cbor_writer* w, int code, const char* msg, const char* log = nullptr) {
  size_t n = quor_cbor_writer_finish(w);
  if (n == 0) {
    if (log) quor_platform_log_line(log);
    quor_rpc_server_error(req, code, msg);
    return;
  }
  quor_rpc_server_send_ack(req, quor_cbor_writer_buffer(w), n);
}

// True if v is the text `want`.
inline bool text_is(const quor_cbor_value* v, const char* want) {
  const uint8_t* d;
  uint64_t n;
  return quor_cbor_value_type(v) == CBOR_TYPE_TEXT && quor_cbor_value_string_ref(v, &d, &n) == 0 && n == strlen(want) &&
         memcmp(d, want, n) == 0;
}

inline void ack_bool(quor_rpc_request* req, bool v) {
  const uint8_t b = v ? 0xF5 : 0xF4;
  quor_rpc_server_send_ack(req, &b, 1);
}

inline void ack_null(quor_rpc_request* req) {
  const uint8_t b = 0xF6;
  quor_rpc_server_send_ack(req, &b, 1);
}

// Positional readers and replies of the service operations.

// Reads argument n as text into dst (cap bytes with the terminator);
// QUOR_ERR_ARG when it is not a text, QUOR_ERR_SIZE when it does not fit.
// *len gets its length.
inline int arg_text(const uint8_t* args, size_t len, int n, char* dst, size_t cap, size_t* out_len) {
  quor_cbor_reader r;
  quor_cbor_value v;
  if (quor_cbor_array_get(&r, args, len, n, &v) != 0 || quor_cbor_value_type(&v) != CBOR_TYPE_TEXT) return QUOR_ERR_ARG;
  size_t l = 0;
  int rc = quor_cbor_get_text(&v, dst, cap, &l);
  if (out_len) *out_len = l;
  if (rc != 0 || l >= cap) return QUOR_ERR_SIZE;
  dst[l] = 0;
  return QUOR_OK;

}

// Reads argument n as a byte string of exactly 32 bytes (an id) into out.
inline bool arg_id32(const uint8_t* args, size_t len, int n, uint8_t out[32]) {
  quor_cbor_reader r;
  quor_cbor_value v;
  size_t got = 0;
  return quor_cbor_array_get(&r, args, len, n, &v) == 0 && quor_cbor_value_type(&v) == CBOR_TYPE_BYTES &&
         quor_cbor_get_bytes(&v, out, 32, &got) == 0 && got == 32;
}

inline void ack_bytes(quor_rpc_request* req, quor_cbor_writer* w, const char* what) {
  size_t n = quor_cbor_writer_finish(w);
  if (n == 0) {
    quor_platform_log("CBOR error in %s", what);
    quor_rpc_server_error(req, 500, "Internal error");
    return;
  }
  quor_rpc_server_send_ack(req, quor_cbor_writer_buffer(w), n);
}

// The reply true.
inline void ack_true(quor_rpc_request* req, const char* what) {
  uint8_t out[8];
  quor_cbor_writer w;
  quor_cbor_writer_init_bare(&w, out, sizeof out);
  quor_cbor_root_bool(&w, true);
  ack_bytes(req, &w, what);
}

}  // namespace quor_op_args
