// Start and clock of the core: everything below is wired together here. The
// node binds every operation group, installs the hooks through which lower
// folders tell upper ones, and runs the one-second tick.
#pragma once

struct quor_core;

// quor.conf, host id, port, connection pool and core-to-core servers, the
// operation groups, the core-from-app server and the service registry. QUOR_OK,
// or the failed bind's status (QUOR_ERR_NOT_FOUND for an operation the table
// does not hold).
int quor_core_init(quor_core* core);
// The one-second clock step: the full connect pass once a minute, then the timers.
void quor_core_tick(quor_core* core);
