/*
 * Holds the process's single core record in a function-local static, constructed once on first
 * use.
 */
#include "quor-core/base/core.h"

quor_core* quor_core_instance() {
  static quor_core core;
  return &core;
}

void quor_core_set_port(quor_core* core, uint16_t port) { core->port = port; }
uint16_t quor_core_get_port(quor_core* core) { return core->port; }
uint32_t quor_core_now(quor_core* core) { return core->clock; }
