/*
 * Serves three relay operations on the running core: one walks the core's linked list of relays
 * and encodes it as a CBOR array, the other two change the relays and then write the
 * configuration. The two that change something read their address through one helper, which sends
 * the error itself, so they just return when it fails. The change in memory comes before the save,
 * so a failed save is reported while the change stays in force.
 */
#include "quor-core/app/ops/relay_ops.h"

#include <cstdio>
#include <cstring>

#include "quor-core/app/op_table.h"
#include "quor-core/app/ops/args.h"
#include "quor-core/base/defaults.h"
#include "quor-core/relay/relay.h"

using namespace quor_op_args;

namespace {

constexpr size_t kListMax = 16384;
constexpr size_t kAddressMax = 255;

#define RELAY_EXAMPLE "10.0.0.1:" QUOR_STR(QUOR_DEFAULT_RELAY_PORT)
// Two steps are needed because # does not expand its argument: QUOR_STR expands the port macro
// first and QUOR_STR2 quotes the result, so the example shows the port and not the macro's name.
#define QUOR_STR(x) QUOR_STR2(x)
#define QUOR_STR2(x) #x

// The relay address argument; answers the error itself (verb: "add", "remove").
bool address_arg(quor_rpc_request* req, const uint8_t* args, size_t len, const char* verb, char out[kAddressMax + 1]) {
  char msg[128];
  arg a = get(args, len, 0);
  if (!a.present) {
    snprintf(msg, sizeof msg, "Could not %s relay. Missing parameter 0.", verb);
    quor_rpc_server_error(req, 306, msg);
    return false;
  }
  if (!a.is_text()) {
    snprintf(msg, sizeof msg, "Could not %s relay. Expecting string parameter host: %s.", verb, RELAY_EXAMPLE);
    quor_rpc_server_error(req, 306, msg);
    return false;
  }
  size_t n = 0;
  const uint8_t* s = a.str(&n);
  // At most 255 bytes pass, so the text and the zero written at out[n] fit the 256 bytes of out.
  if (!s || n > kAddressMax) {
    quor_rpc_server_error(req, 306, "Could not read relay address string.");
    return false;
  }
  memcpy(out, s, n);
  out[n] = 0;
  return true;
}

void relay_list_op(quor_rpc_request* req, const uint8_t*, size_t) {
  quor_core* core = core_of(req);
  uint8_t buf[kListMax];
  quor_cbor_writer w;
  quor_cbor_writer_init_bare(&w, buf, sizeof buf);
  quor_cbor_root_open_array(&w);
  for (const quor_relay* r = core->relays; r; r = r->next) {
    // Four octets up to 255 and a port up to 65535 make 21 characters, 22 with the terminating
    // zero.
    char host[24];
    snprintf(host, sizeof host, "%d.%d.%d.%d:%d", r->address[0], r->address[1], r->address[2], r->address[3], r->port);
    quor_cbor_open_map_element(&w);
    quor_cbor_put_text(&w, "host", host);
    quor_cbor_put_bool(&w, "connected", r->relay_state == QUOR_RELAY_CONNECTED);
    quor_cbor_put_text(&w, "state", quor_relay_state_name(r->relay_state));
    quor_cbor_put_bytes(&w, "uid", r->uid, 32);
    quor_cbor_close(&w);
  }
  ack_or(req, &w, 305, "Failed writing cbor.");
}

void relay_add_op(quor_rpc_request* req, const uint8_t* args, size_t len) {
  char address[kAddressMax + 1];
  if (!address_arg(req, args, len, "add", address)) return;
  quor_core* core = core_of(req);
  quor_relay_add_for_local(core, address);
  if (quor_relay_save_config(core) < 0)
    return quor_rpc_server_error(req, 500, "The relay is used until the core stops but could not be stored in quor.conf");
  ack_bool(req, true);
}

void relay_remove_op(quor_rpc_request* req, const uint8_t* args, size_t len) {
  char address[kAddressMax + 1];
  if (!address_arg(req, args, len, "remove", address)) return;
  quor_core* core = core_of(req);
  const bool removed = quor_relay_remove(core, address) > 0;
  // The save runs even when nothing matched; the reply is then false, not an error.
  if (quor_relay_save_config(core) < 0)
    return quor_rpc_server_error(req, 500, "The relay is no longer used, but quor.conf could not be stored: it is back after a restart");
  ack_bool(req, removed);
}

}  // namespace

int quor_core_relay_ops_bind(quor_core* core) {
  static const quor_app_op_binding group[] = {
      {"relay.list", relay_list_op},
      {"relay.add", relay_add_op},
      {"relay.remove", relay_remove_op},
  };
  return quor_core_app_op_bind_all(core, group, sizeof group / sizeof group[0]);
}
