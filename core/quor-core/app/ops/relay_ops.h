// The administrating application's relay list: relay.list, relay.add and
// relay.remove. Each needs the admin right (checked by the operation table)
// and answers once; add and remove save quor.conf after the reply.
#pragma once

struct quor_core;

// Binds the handlers into the core-from-app operation table; 0, or -1 when a
// name is not in the table.
int quor_core_relay_ops_bind(quor_core* core);
