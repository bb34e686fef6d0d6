// Arguments from applications into every identity and contact operation:
// no input crashes a handler, and every request gets exactly one reply.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "quor-core/app/ops/identity_ops.h"
#include "quor-core/app/ops/service_ops.h"
#include "quor-core/app/registry.h"
#include "quor-core/base/core.h"
#include "quor-core/cbor/cbor.h"
#include "quor-core/rpc/rpc.h"
#include "quor-core/state/identity_db.h"
#include "quor-core/testing/memfs.h"

using namespace identity_memfs;

namespace {

int replies = 0;
int count_send(quor_rpc_request*, const uint8_t*, size_t) {
  replies++;
  return 0;
}

const char* const kOps[] = {
    "identity.create",        "identity.list",          "identity.get",           "identity.update",
    "identity.remove",        "identity.export",        "identity.sign",          "identity.signer.create",
    "identity.signer.add",    "identity.signer.remove", "identity.join.enable",   "identity.join.disable",
    "identity.verify",        "identity.verifyGenesis", "identity.verifyRaw",     "identity.verify.response",
    "identity.contact.import", "identity.contact.list", "identity.contact.add",
};
constexpr int kOpCount = sizeof kOps / sizeof kOps[0];

quor_core core;
quor_service_entry admin, app;

void send(quor_service_entry* who, const char* op, const uint8_t* args, size_t len) {
  static uint8_t buf[70000];
  quor_cbor_writer w;
  quor_cbor_writer_init(&w, buf, sizeof buf);
  quor_cbor_put_text(&w, "op", op);
  quor_cbor_put_raw(&w, "args", args, len);
  quor_cbor_put_int(&w, "id", 7);
  size_t n = quor_cbor_writer_finish(&w);
  if (n == 0) return;
  replies = 0;
  quor_rpc_server_receive(core.app_rpc, nullptr, who, buf, n);
  if (replies != 1) abort();
}

}  // namespace

// Input: one byte choosing the operation (its high bit: an app without admin
// rights), then the arguments as they arrive on the wire.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = false;
  if (!ready) {
    install();
    quor_host_ops_bind(&core);
    quor_admin_ops_bind(&core);
    quor_grant_ops_bind(&core);
    quor_identity_ops_bind(&core);
    quor_core_app_rpc_init(&core);
    core.app_rpc->send = count_send;
    admin.admin = 1;
    strcpy(admin.name, "admin");
    memset(admin.wsid, 1, 32);
    strcpy(app.name, "app");
    memset(app.wsid, 2, 32);
    ready = true;
  }
  if (size == 0) return 0;
  reset();
  quor_identity_db_clear(&core);
  // One local identity whose uid inputs can name: 32 bytes of 0x11.
  quor_identity id;
  memset(&id, 0, sizeof id);
  memset(id.uid, 0x11, 32);
  strcpy(id.name, "local");
  memset(id.signers[0].pubkey, 0x22, 32);
  memset(id.signers[0].privkey, 0x33, 64);
  id.signers[0].has_privkey = 1;
  id.num_signers = 1;
  id.has_privkey = 1;
  quor_identity_save(&core, &id);

  quor_service_entry* who = (data[0] & 0x80) ? &app : &admin;
  const char* op = kOps[(data[0] & 0x7F) % kOpCount];
  const uint8_t* args = data + 1;
  size_t args_len = size - 1;
  // Wire arguments are one CBOR item; anything else the framework never hands on.
  if (args_len == 0 || quor_cbor_item_length(args, args_len) != args_len) return 0;
  send(who, op, args, args_len);
  return 0;
}
