// The links of a core put together: the top of link/ (link/README.md), which
// starts each file of the folder from the bottom up, so that every one finds
// the ones below it ready and installs its own link hooks.
#pragma once

struct quor_core;

// The connection pool with its ping timer, the handshake, the running frames,
// the core-to-core servers and contact requests.
void quor_core_network_init(quor_core* core);
