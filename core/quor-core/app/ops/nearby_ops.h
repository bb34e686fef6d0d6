// The local-discovery operations of the admin app: nearby.list,
// nearby.announce, nearby.clear and nearby.contactRequest.
#pragma once

struct quor_core;

// Binds the handlers into the core-from-app operation table; 0, or -1 when a
// name is not in the table.
int quor_nearby_ops_bind(quor_core* core);
