// Any bytes given to the core's CBOR reader, and to the RPC engine that sits
// on it, must be read within bounds; a complete item copied through the
// writer stays one complete item.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "quor-core/base/platform.h"
#include "quor-core/cbor/cbor.h"
#include "quor-core/rpc/rpc.h"

namespace {

int quiet(const char*, va_list) { return 0; }
int sink(quor_rpc_request*, const uint8_t*, size_t) { return 0; }

void touch(const quor_cbor_value* v) {
  char text[64];
  uint8_t bytes[64];
  int32_t i;
  int64_t l;
  bool b;
  uint64_t n;
  size_t len;
  quor_cbor_get_text(v, text, sizeof text, &len);
  quor_cbor_get_bytes(v, bytes, sizeof bytes, &len);
  quor_cbor_get_int(v, &i);
  quor_cbor_get_int64(v, &l);
  quor_cbor_get_bool(v, &b);
  quor_cbor_get_bytes_length(v, &n);
  if (const uint8_t* p = quor_cbor_bytes_ref(v, &len)) {
    volatile uint8_t x = len ? p[len - 1] : 0;
    (void)x;
  }
  quor_cbor_value it;
  if (quor_cbor_enter_array(v, &it) == 0) {
    for (int k = 0; k < 64 && !quor_cbor_at_end(&it); k++) {
      quor_cbor_value_type(&it);
      if (quor_cbor_next(&it) != 0) break;
    }
  }
  quor_cbor_value found;
  if (quor_cbor_map_find(v, "data", &found) == 0) quor_cbor_value_type(&found);
}

void handler(quor_rpc_request* req, const uint8_t* args, size_t len) {
  quor_cbor_reader r;
  quor_cbor_value v;
  for (int k = 0; k < 3; k++)
    if (quor_cbor_array_get(&r, args, len, k, &v) == 0) touch(&v);
  if (req->id & 1) {
    quor_rpc_server_send_ack(req, args, len);
  } else {
    quor_rpc_server_error(req, 400, "bad");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static quor_rpc_server* server = [] {
    quor_platform_install_host_hooks();
    quor_platform_set_vprintf(quiet);
    static quor_rpc_op ops[] = {{"a", nullptr, nullptr, handler, nullptr}, {"version", nullptr, nullptr, handler, nullptr}};
    quor_rpc_server* s = quor_rpc_server_create(nullptr, sink);
    quor_rpc_server_set_name(s, "fuzz");
    for (auto& op : ops) quor_rpc_server_register_op(s, &op);
    return s;
  }();

  size_t item = quor_cbor_item_length(data, size);
  if (item > size) abort();

  static const char* paths[] = {"", "op", "args", "0", "0.luid", "data.code", "hosts.0.transports.0", "a.b.c.d", "1.2"};
  quor_cbor_reader r;
  quor_cbor_value v;
  for (const char* p : paths)
    if (quor_cbor_find_path(&r, data, size, p, &v) == 0) touch(&v);

  // A complete item is copied through the writer verbatim: {"v": item}.
  if (item > 0) {
    size_t cap = item + 16;
    auto* out = static_cast<uint8_t*>(malloc(cap));
    quor_cbor_writer w;
    quor_cbor_writer_init(&w, out, cap);
    quor_cbor_put_raw(&w, "v", data, item);
    size_t n = quor_cbor_writer_finish(&w);
    if (n != item + 4 || memcmp(out + 3, data, item) != 0 || out[n - 1] != 0xFF) abort();
    free(out);
  }

  quor_rpc_server_receive(server, nullptr, nullptr, data, size);
  // Requests left open by the fuzz handlers do not exist; nothing may stay behind.
  while (server->requests) quor_rpc_server_delete_request(server->requests);
  return 0;
}
