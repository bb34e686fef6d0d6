// The administrating application's view of the upgrade slots: ice.list. It
// needs the admin right (checked by the operation table) and answers once.
#pragma once

struct quor_core;

// Binds the handler into the core-from-app operation table; 0, or -1 when the
// name is not in the table.
int quor_core_ice_ops_bind(quor_core* core);
