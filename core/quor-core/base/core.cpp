#include "quor-core/base/core.h"

#include <cstring>

#include "quor-core/app/op_table.h"
#include "quor-core/state/config.h"
#include "quor-core/identity_hooks.h"
#include "quor-core/later_facilities.h"
#include "quor-core/base/platform.h"
#include "quor-core/app/registry.h"

quor_core* quor_core_instance() {
  static quor_core core;
  return &core;
}

bool quor_id_is_zero(const uint8_t id[32]) {
  for (int i = 0; i < 32; i++)
    if (id[i]) return false;
  return true;
}

void quor_core_set_port(quor_core* core, uint16_t port) { core->port = port; }
uint16_t quor_core_get_port(quor_core* core) { return core->port; }
uint32_t quor_core_now(quor_core* core) { return core->clock; }

void quor_core_get_host_id(quor_core* core, uint8_t out[32]) {
  if (quor_id_is_zero(core->host_id)) {
    uint8_t seed[32];
    quor_platform_random_bytes(nullptr, seed, sizeof seed);
    quor_host_id_derive(core, core->host_id, seed, sizeof seed);
    memset(seed, 0, sizeof seed);
    quor_config_save(core);
  }
  memcpy(out, core->host_id, 32);
}

int quor_core_init(quor_core* core) {
  quor_config_load(core);
  core->nearby_broadcast = true;
  uint8_t hid[32];
  quor_core_get_host_id(core, hid);
  if (core->port == 0) core->port = QUOR_DEFAULT_PORT;
  quor_core_network_init(core);
  quor_core_app_rpc_init(core);
  quor_service_registry_init(core);
  return 0;
}

void quor_core_tick(quor_core* core) {
  core->clock++;
  quor_core_network_tick(core);
}
