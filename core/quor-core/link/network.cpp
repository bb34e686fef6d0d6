/*
 * Starts a core's link layer; the timer list is emptied first, because the connection pool adds
 * its ping timer and clearing later would drop it.
 */
#include "quor-core/link/network.h"

#include "quor-core/base/core.h"
#include "quor-core/link/c2c_rpc.h"
#include "quor-core/link/contact_request.h"
#include "quor-core/link/frames.h"
#include "quor-core/link/handshake.h"
#include "quor-core/link/link.h"

void quor_core_network_init(quor_core* core) {
  core->timers = nullptr;
  core->last_connect_all = 0;
  quor_connection_pool_init(core);
  quor_handshake_init(core);
  quor_frames_init(core);
  quor_core_c2c_init(core);
  quor_contact_requests_init(core);
}
