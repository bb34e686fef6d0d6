// The administrating application's view of the peer links: connection.list,
// connection.pool, connection.disconnect, connection.connect,
// connection.disconnectAll, connection.check and connection.apps. Every one
// needs the admin right (checked by the operation table) and answers once.
#pragma once

struct quor_core;

// Binds the handlers into the core-from-app operation table; 0, or -1 when a
// name is not in the table.
int quor_core_connection_ops_bind(quor_core* core);
