// The general and host operations: methods, signals, version, host.*.
#include <cstdio>
#include <cstring>

#include "quor-core/app/op_table.h"
#include "quor-core/app/ops/args.h"
#include "quor-core/link/host.h"
#include "quor-core/state/config.h"
#include "quor-core/state/identity_db.h"

using namespace quor_op_args;

namespace {

// The reply is a bare text value, not a map. Its CBOR head takes one of the 16 bytes, so a version
// of up to 15 characters fits.
void op_version(quor_rpc_request* req, const uint8_t*, size_t) {
  uint8_t buf[16];
  quor_cbor_writer w;
  quor_cbor_writer_init_bare(&w, buf, sizeof buf);
  quor_cbor_root_text(&w, QUOR_CORE_VERSION);
  ack_bytes(req, &w, "version");
}

// Walks the server's own list of operations, so the reply shows what is registered there, with one
// map per operation under its name.
void op_methods(quor_rpc_request* req, const uint8_t*, size_t) {
  // Static to keep 8 KiB off the stack; each call overwrites the reply of the one before.
  static uint8_t buf[8192];
  quor_cbor_writer w;
  quor_cbor_writer_init(&w, buf, sizeof buf);
  for (quor_rpc_op* op = req->server->ops; op; op = op->next) {
    quor_cbor_open_map(&w, op->name);
    // An operation without args or doc simply lacks that key.
    if (op->args) quor_cbor_put_text(&w, "args", op->args);
    if (op->doc) quor_cbor_put_text(&w, "doc", op->doc);
    quor_cbor_close(&w);
  }
  size_t n = quor_cbor_writer_finish(&w);
  // Zero can only mean failure, since even an empty CBOR map takes a byte. Longer or more numerous
  // doc texts may call for a larger buf.
  if (n == 0) {
    quor_platform_log("methods: CBOR buffer overflow (buf=%zu)", sizeof buf);
    quor_rpc_server_error(req, 500, "methods response too large");
    return;
  }
  quor_rpc_server_send_ack(req, buf, n);
}

void op_host_config(quor_rpc_request* req, const uint8_t*, size_t) {
  quor_core* core = quor_app_request_core(req);
  uint8_t hid[32];
  quor_core_get_host_id(core, hid);
  // The hid entry takes 38 bytes, 4 for the key and 34 for the value, which leaves 90 for the
  // version and the map itself.
  uint8_t buf[128];
  quor_cbor_writer w;
  quor_cbor_writer_init(&w, buf, sizeof buf);
  quor_cbor_put_text(&w, "version", QUOR_CORE_VERSION);
  quor_cbor_put_bytes(&w, "hid", hid, 32);
  ack_bytes(req, &w, "host.config");
}

void op_host_get(quor_rpc_request* req, const uint8_t*, size_t) {
  quor_core* core = quor_app_request_core(req);
  uint8_t hid[32];
  quor_core_get_host_id(core, hid);
  uint8_t buf[400];
  quor_cbor_writer w;
  quor_cbor_writer_init(&w, buf, sizeof buf);
  quor_cbor_put_bytes(&w, "hid", hid, 32);
  // An unset name is left out, whereas "transports" is present even when empty.
  if (core->host_name[0]) quor_cbor_put_text(&w, "name", core->host_name);
  // Where peers can dial this core directly: its port on each address beyond loopback
  // (none while it does not listen).
  quor_cbor_open_array(&w, "transports");
  if (quor_host_server_fd(core) >= 0) {
    // Sixteen bytes hold the longest dotted IPv4 address, 15 characters, and its terminator.
    char ips[QUOR_HOST_TRANSPORTS_MAX][16];
    const int n = quor_host_local_ipv4_all(ips, QUOR_HOST_TRANSPORTS_MAX);
    for (int i = 0; i < n; i++) {
      char t[40];
      // At most 7 characters of scheme, 15 of address, a colon and 5 port digits: 28 and the
      // terminator, within the 40.
      snprintf(t, sizeof t, "quor://%.15s:%u", ips[i], static_cast<unsigned>(quor_core_get_port(core)));
      quor_cbor_add_text(&w, t);
    }
  }
  quor_cbor_close_array(&w);
  ack_bytes(req, &w, "host.get");
}

// host.status: what the person must know about this core's own files: the
// state files that failed to load and where each was kept (earlier: found
// at start, set aside by an earlier run).
void op_host_status(quor_rpc_request* req, const uint8_t*, size_t) {
  quor_core* core = quor_app_request_core(req);
  // Sized for a full table. The three keys take 5, 7 and 8 bytes in CBOR, 20 of the 24 added per
  // entry, so a further field needs a larger allowance.
  uint8_t buf[64 + QUOR_SET_ASIDE_MAX * (sizeof core->set_aside[0] + 24)];
  quor_cbor_writer w;
  quor_cbor_writer_init(&w, buf, sizeof buf);
  quor_cbor_open_array(&w, "setAside");
  for (int i = 0; i < core->set_aside_count; i++) {
    quor_cbor_open_map_element(&w);
    quor_cbor_put_text(&w, "file", core->set_aside[i].file);
    quor_cbor_put_text(&w, "keptAs", core->set_aside[i].kept_as);
    quor_cbor_put_bool(&w, "earlier", core->set_aside[i].earlier);
    quor_cbor_close(&w);
  }
  quor_cbor_close_array(&w);
  ack_bytes(req, &w, "host.status");
}

// Changes the name in memory, saves, and puts the old name back if the save fails, so memory and
// the stored configuration stay in step.
void op_host_set_name(quor_rpc_request* req, const uint8_t* args, size_t len) {
  quor_core* core = quor_app_request_core(req);
  // Room for 48 bytes and the terminator; the limit is in bytes, so accented letters in UTF-8 use
  // up more than one.
  char name[49];
  int rc = arg_text(args, len, 0, name, sizeof name, nullptr);
  if (rc == QUOR_ERR_ARG) return quor_rpc_server_error(req, 400, "Argument 1 must be string");
  if (rc == QUOR_ERR_SIZE) return quor_rpc_server_error(req, 400, "Name too long");
  char before[sizeof core->host_name];
  memcpy(before, core->host_name, sizeof before);
  // Clearing the whole field supplies the terminator that the copy below does not bring, and
  // removes the old tail: "alpha" over "workstation" would otherwise read "alphatation". An empty
  // name leaves the field zero, and host.get then omits it.
  memset(core->host_name, 0, sizeof core->host_name);
  memcpy(core->host_name, name, strnlen(name, QUOR_HOST_NAME_MAX));
  if (quor_config_save(core) < 0) {
    memcpy(core->host_name, before, sizeof before);
    return quor_rpc_server_error(req, 500, "The name could not be stored in quor.conf: nothing was changed");
  }
  // Comes after the save, so a name that had to be rolled back is not published.
  quor_core_publish_own_host(core);
  uint8_t buf[32];
  quor_cbor_writer w;
  quor_cbor_writer_init(&w, buf, sizeof buf);
  quor_cbor_put_bool(&w, "success", true);
  ack_bytes(req, &w, "host.setName");
}

void op_skip_connection_acl(quor_rpc_request* req, const uint8_t* args, size_t len) {
  quor_cbor_reader r;
  quor_cbor_value v;
  bool on;
  // The order matters: v is filled by the first call and read by the second, and on is set only if
  // both succeed.
  if (quor_cbor_array_get(&r, args, len, 0, &v) != 0 || quor_cbor_get_bool(&v, &on) != 0)
    return quor_rpc_server_error(req, 306, "Argument must be bool");
  // Sets the flag in memory and calls no save. The same text goes to the log and to the caller, so
  // the change shows in both places.
  quor_app_request_core(req)->claim = on;
  const char* text = on ? "Warning: the core is set to insecure state!" : "Note: the core is set to secure state.";
  quor_platform_log_line(text);
  uint8_t buf[96];
  quor_cbor_writer w;
  quor_cbor_writer_init(&w, buf, sizeof buf);
  quor_cbor_put_text(&w, "msg", text);
  ack_bytes(req, &w, "host.skipConnectionAcl");
}

}  // namespace

// Binds the handlers above together with quor_signals_op, which is defined elsewhere. A new
// operation needs just a row here, as the count is taken from the array, and its name in the
// operation table.
int quor_host_ops_bind(quor_core* core) {
  static const quor_app_op_binding group[] = {
      {"methods", op_methods},
      {"signals", quor_signals_op},
      {"version", op_version},
      {"host.config", op_host_config},
      {"host.get", op_host_get},
      {"host.status", op_host_status},
      {"host.setName", op_host_set_name},
      {"host.skipConnectionAcl", op_skip_connection_acl},
  };
  return quor_core_app_op_bind_all(core, group, sizeof group / sizeof group[0]);
}
