// What applications see of remote cores, and the core-to-core operations that
// reach them.
//
// A remote service coming or going reaches the local applications of the same
// protocol as a peer notice
//   {type: "peer", peer: {luid, ruid, rhid, rsid, protocol, online}}
// and a payload sent with peer.send arrives as
//   {type: "frame", peer: {luid, ruid, rhid, rsid, protocol}, data}.
#pragma once

#include <cstddef>
#include <cstdint>

struct quor_core;
struct quor_connection;
struct quor_rpc_request;
struct quor_service_entry;

// Installs the registry's hooks: an application that is ready or removed
// is told to the peers and they to it.
void quor_peer_notices_init(quor_core* core);
// Registers "peers", "signals", "send" and "iceOffer" on the core-to-core
// server; QUOR_OK, QUOR_ERR without a server, QUOR_ERR_NO_MEMORY.
int quor_app_c2c_ops_register(quor_core* core);
// Binds peer.send into the core-from-app table; 0, or -1.
int quor_peer_ops_bind(quor_core* core);

// The link hooks (installed by node/): a remote service came or went, and the
// last link to a remote identity closed.
void quor_app_peer_service_notice(quor_core* core, quor_connection* c, const uint8_t rsid[32], const char* protocol,
                                  bool online);
void quor_app_peer_offline(quor_core* core, quor_connection* c);

void quor_core_peer_online_notify(quor_core* core, quor_connection* c, bool online);
void quor_core_peer_notify_service(quor_core* core, quor_connection* c, quor_service_entry* service, bool online);
void quor_core_app_peers_refresh(quor_core* core, const uint8_t wsid[32], const uint8_t luid[32]);
// Peer notices around a local application's life.
void quor_core_service_online_notify(quor_core* core, quor_service_entry* service, bool online);
void quor_core_peers_online_notify_all(quor_core* core);

// The application operation "peer.send": [peer {luid, ruid, rhid, rsid, protocol}, payload].
void quor_peer_send(quor_rpc_request* req, const uint8_t* args, size_t len);
