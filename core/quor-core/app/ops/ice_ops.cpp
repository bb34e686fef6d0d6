/*
 * Answers ice.list with one CBOR map for each slot in use, built in a fixed stack buffer and sent
 * in a single reply. The handler only reads the core's slot table and changes nothing in it. It
 * can be reached by name once quor_core_ice_ops_bind has put it in the operation table.
 */
#include "quor-core/app/ops/ice_ops.h"

#include "quor-core/app/op_table.h"
#include "quor-core/app/ops/args.h"
#include "quor-core/connect/ice_upgrade.h"
#include "quor-core/utp/utp.h"

using namespace quor_op_args;

namespace {

constexpr size_t kListMax = 16384;

void ice_list_op(quor_rpc_request* req, const uint8_t*, size_t) {
  quor_core* core = core_of(req);
  uint8_t buf[kListMax];
  quor_cbor_writer w;
  quor_cbor_writer_init_bare(&w, buf, sizeof buf);
  quor_cbor_root_open_array(&w);
  uint32_t now = quor_core_now(core);
  // The slot table may be null, and the loop condition then ends at once, so the reply is an empty
  // array and not an error. Free slots are skipped, so "slot" carries the real index and may jump.
  for (int i = 0; core->ice_slots && i < QUOR_ICE_SLOTS_MAX; i++) {
    const quor_ice_slot& s = core->ice_slots[i];
    if (!s.in_use) continue;
    quor_cbor_open_map_element(&w);
    quor_cbor_put_int(&w, "slot", i);
    quor_cbor_put_text(&w, "state", quor_ice_state_name(s.ice_state));
    quor_cbor_put_text(&w, "upgradeState", quor_ice_upgrade_state_name(s.upgrade_state));
    quor_cbor_put_bytes(&w, "luid", s.luid, 32);
    quor_cbor_put_bytes(&w, "ruid", s.ruid, 32);
    quor_cbor_put_bool(&w, "initiator", s.initiator);
    quor_cbor_put_bool(&w, "outgoingSwapped", s.outgoing_swapped);
    quor_cbor_put_bool(&w, "incomingSwapped", s.incoming_swapped);
    quor_cbor_put_bool(&w, "hasUtpSocket", s.utp_sock != nullptr);
    quor_cbor_put_bool(&w, "hasRelayConn", s.relay_conn != nullptr);
    quor_cbor_put_bool(&w, "awaitingUtpAccept", s.awaiting_utp_accept);
    quor_cbor_put_bool(&w, "pendingClose", s.pending_close);
    quor_cbor_put_int(&w, "retryCount", static_cast<int32_t>(s.retry_count));
    quor_cbor_put_int(&w, "age", static_cast<int32_t>(now - s.created_at));
    // An upgrade_at of zero means no time was recorded; -1 marks that case, since 0 would read as
    // an upgrade begun just now.
    quor_cbor_put_int(&w, "upgradeAge", s.upgrade_at ? static_cast<int32_t>(now - s.upgrade_at) : -1);
    quor_cbor_put_int64(&w, "pendingUtpBytes", static_cast<int64_t>(s.pre_swap_len));
    quor_cbor_close(&w);
  }
  ack_or(req, &w, 303, "Failed writing response.");
}

}  // namespace

int quor_core_ice_ops_bind(quor_core* core) {
  static const quor_app_op_binding group[] = {{"ice.list", ice_list_op}};
  return quor_core_app_op_bind_all(core, group, 1);
}
