// RPC between cores over a link, and what applications see of remote cores.
//
// Messages on a running link: {req: <RPC request map>} and {res: <RPC reply
// map>}, each at most 16,384 bytes with its wrapper (peer.send builds its own,
// larger one). The server "core-to-core" offers peers, signals, send and
// iceOffer; "c2c insecure" serves contact-request links.
//
// Each side subscribes to the other's services with "peers"; every partial
// reply updates the link's remote-service list and reaches the local
// applications of the same protocol as a peer notice
//   {type: "peer", peer: {luid, ruid, rhid, rsid, protocol, online}}
// and a payload sent with peer.send arrives as
//   {type: "frame", peer: {luid, ruid, rhid, rsid, protocol}, data}.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quor-core/rpc/rpc.h"

struct quor_core;
struct quor_connection;
struct quor_service_entry;

constexpr size_t QUOR_C2C_MESSAGE_MAX = 16384;

void quor_core_c2c_init(quor_core* core);
void quor_core_c2c_acl(quor_rpc_request* req, const char* op, const char* perm, quor_rpc_acl_done done);
void quor_core_c2c_receive_request(quor_core* core, quor_connection* c, const uint8_t* bytes, size_t len);
void quor_core_c2c_receive_response(quor_core* core, quor_connection* c, const uint8_t* bytes, size_t len);
int quor_core_connection_send(quor_rpc_request* req, const uint8_t* bytes, size_t len);
int quor_core_rpc_client_send(quor_rpc_client_entry* e, const uint8_t* bytes, size_t len);
// Drops the link's client entries and its open server requests.
void quor_core_c2c_connection_closed(quor_core* core, quor_connection* c);

void quor_core_send_peers_rpc_req(quor_core* core, quor_connection* c);
void quor_core_peer_online_notify(quor_core* core, quor_connection* c, bool online);
void quor_core_peer_notify_service(quor_core* core, quor_connection* c, quor_service_entry* service, bool online);
void quor_core_app_peers_refresh(quor_core* core, const uint8_t wsid[32], const uint8_t luid[32]);

// The application operation "peer.send": [peer {luid, ruid, rhid, rsid, protocol}, payload].
void peer_send(quor_rpc_request* req, const uint8_t* args, size_t len);
