// The DHT operations of an admin application: dht.bootstrap, dht.status,
// dht.announce, dht.search and dht.mutable.list. Thin: the work is done by
// dht/. Every one needs the admin right (checked by the operation table).
// dht.announce answers once its puts end, counting the records some node said
// it kept; dht.mutable.list answers one page of at most 100 items from index
// `start` (argument 0, default 0), with `next` when more follow.
#pragma once

struct quor_core;

// Binds the handlers into the core-from-app operation table; 0, or -1 when a
// name is not in the table.
int quor_dht_ops_bind(quor_core* core);
