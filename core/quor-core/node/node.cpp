/*
 * Wires the core together and drives its clock. quor_core_init installs the hooks through which
 * links, relays and nearby discovery report upwards, loads the configuration, sets up the network
 * and the timers, and binds the operation groups. Most hooks declared here turn a change into a
 * signal for apps or into a new connection attempt. After that quor_core_tick, called about once a
 * second by the main loop, advances the clock, starts the full connect pass and runs the timers.
 */
#include "quor-core/node/node.h"

#include "quor-core/app/ops/connection_ops.h"
#include "quor-core/app/ops/dht_ops.h"
#include "quor-core/app/ops/identity_ops.h"
#include "quor-core/app/ops/ice_ops.h"
#include "quor-core/app/ops/relay_ops.h"
#include "quor-core/app/ops/nearby_ops.h"
#include "quor-core/app/ops/service_ops.h"
#include "quor-core/app/peer_notices.h"
#include "quor-core/app/registry.h"
#include "quor-core/base/core.h"
#include "quor-core/base/platform.h"
#include "quor-core/base/timers.h"
#include "quor-core/connect/ice_upgrade.h"
#include "quor-core/connect/strategy.h"
#include "quor-core/link/link.h"
#include "quor-core/link/network.h"
#include "quor-core/relay/relay.h"
#include "quor-core/nearby/nearby.h"
#include "quor-core/state/config.h"
#include "quor-core/state/set_aside.h"

namespace {

void identity_changed(quor_core* core) { quor_core_signals_emit(core, "identity"); }
void links_changed(quor_core* core) { quor_core_signals_emit(core, "connection"); }
// Relay code calls this once a relay has given its session id, so peers are tried again now that
// the relay is usable.
void relay_ready(quor_core* core) { quor_core_connect_all(core); }
void contact_made(quor_core* core, const uint8_t luid[32], const uint8_t ruid[32]) {
  quor_core_connect_identity(core, luid, ruid, nullptr);
}
// A joining core acts as another identity now: its relay records follow.
void local_identity_replaced(quor_core* core, const uint8_t old_uid[32], const uint8_t new_uid[32]) {
  // Removing also closes the control connections held for the old identity, so the relay no longer
  // serves it from here.
  quor_relay_remove_uid(core, old_uid);
  quor_relay_add_for_identity(core, new_uid);
}
void nearby_changed(quor_core* core) { quor_core_signals_emit(core, "nearby"); }

}  // namespace

int quor_core_init(quor_core* core) {
  // Cleared first, so a hook that is not set stays null; callers such as the relay code test for
  // that before the call.
  core->hooks = {};
  core->hooks.identity_changed = identity_changed;
  core->hooks.links_changed = links_changed;
  core->hooks.peer_offline = quor_app_peer_offline;
  core->hooks.peer_service = quor_app_peer_service_notice;
  core->hooks.signal = quor_core_signals_emit;
  core->hooks.relay_ready = relay_ready;
  core->hooks.local_identity_replaced = local_identity_replaced;
  core->hooks.contact_made = contact_made;
  core->hooks.nearby_changed = nearby_changed;
  core->hooks.link_closed = quor_ice_connection_closed;
  core->hooks.relay_last_frame = quor_ice_on_last_frame;
  core->hooks.relay_closed = quor_ice_fail_pending_offers;
  core->hooks.relay_transports = quor_relay_transports;
  // 0 is a valid descriptor, so -1 marks the listeners as not open until the main loop opens them.
  core->server_fd = -1;
  core->nearby_fd = -1;
  // Copies kept by earlier runs first, so that they are told apart from this run's.
  quor_state_find_set_aside(core);
  quor_config_load(core);
  core->nearby_broadcast = true;
  uint8_t hid[32];
  quor_core_get_host_id(core, hid);
  // A port from -p or from the configuration is kept; only 0 is replaced.
  if (core->port == 0) core->port = QUOR_DEFAULT_PORT;

  // The list is emptied before the first quor_timer_add. Clearing it later would lose the timers
  // of the pins and the relays.
  core->timers = nullptr;
  core->last_connect_all = 0;
  quor_core_network_init(core);
  quor_timer_add(core, quor_core_pins_tick, nullptr, 30);
  quor_relay_init(core);
  int rc = QUOR_OK;
  struct {
    const char* what;
    int result;
  } groups[] = {
      {"connection", quor_core_connection_ops_bind(core)},
      {"relay", quor_core_relay_ops_bind(core)},
      {"ice", quor_core_ice_ops_bind(core)},
      {"core-to-core", quor_app_c2c_ops_register(core)},
      {"peer", quor_peer_ops_bind(core)},
      {"host", quor_host_ops_bind(core)},
      {"admin", quor_admin_ops_bind(core)},
      {"grant", quor_grant_ops_bind(core)},
      {"pin", quor_pin_ops_bind(core)},
      {"nearby", quor_nearby_ops_bind(core)},
      {"identity", quor_identity_ops_bind(core)},
      {"dht", quor_dht_ops_bind(core)},
  };
  for (const auto& g : groups) {
    if (g.result == 0) continue;
    quor_platform_log("Binding the %s operations failed: %s", g.what, quor_status_text(g.result));
    // With several failures the last one is returned; the log names each.
    rc = g.result;
  }
  quor_core_app_rpc_init(core);
  quor_service_registry_init(core);
  quor_peer_notices_init(core);
  quor_nearby_init(core);
  return rc;
}

void quor_core_tick(quor_core* core) {
  core->clock++;
  uint32_t now = quor_core_now(core);
  // After a pass at 100 the next one comes with the first tick past 160.
  if (now > core->last_connect_all + 60) {
    core->last_connect_all = now;
    quor_core_connect_all(core);
  }
  quor_timers_run(core);
}
