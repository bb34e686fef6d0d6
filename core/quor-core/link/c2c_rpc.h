// RPC between cores over a link.
//
// Messages on a running link: {req: <RPC request map>} and {res: <RPC reply
// map>}, each at most 16,384 bytes with its wrapper (peer.send builds its own,
// larger one). The server "core-to-core" offers peers, signals, send and
// iceOffer (registered by app/peer_notices.h); "c2c insecure" serves
// contact-request links.
//
// Each side subscribes to the other's services with "peers"; every partial
// reply updates the link's remote-service list and is passed on through the
// core's peer_service hook.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quor-core/rpc/rpc.h"

struct quor_core;
struct quor_connection;

constexpr size_t QUOR_C2C_MESSAGE_MAX = 16384;

// The two servers, and the link hooks of this file: each new link's client,
// "peers" once it is established, its {req} and {res} messages, its end.
void quor_core_c2c_init(quor_core* core);
void quor_core_c2c_acl(quor_rpc_request* req, const char* op, const char* perm, quor_rpc_acl_done done);
void quor_core_c2c_receive_request(quor_core* core, quor_connection* c, const uint8_t* bytes, size_t len);
void quor_core_c2c_receive_response(quor_core* core, quor_connection* c, const uint8_t* bytes, size_t len);
// The send functions of the engine for links: a quor_send_result, or
// QUOR_ERR_NOT_FOUND without a live link, QUOR_ERR_SIZE for a message too large.
int quor_core_connection_send(quor_rpc_request* req, const uint8_t* bytes, size_t len);

int quor_core_rpc_client_send(quor_rpc_client_entry* e, const uint8_t* bytes, size_t len);
// Drops the link's client entries and its open server requests.
void quor_core_c2c_connection_closed(quor_core* core, quor_connection* c);

void quor_core_send_peers_rpc_req(quor_core* core, quor_connection* c);
// The same on every running link.
void quor_core_send_peers_rpc_req_all(quor_core* core);
// The link a core-to-core request came in on, or nullptr.
quor_connection* quor_c2c_request_link(quor_rpc_request* req);
