// Entry points of the core's networking facilities (peer connections, relays,
// local discovery, DHT, uTP, ICE, STUN) as the main loop and the app server
// call them. Until a facility is built its entry point reports it as not
// initialised (see later_facilities_stub.cpp).
#pragma once

#include <sys/select.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

struct quor_core;
struct quor_connection;
struct quor_service_entry;

// Core start and clock: connection pool and timers, core-to-core servers,
// relay list, nearby table; the timer walk of the one-second tick.
void quor_core_network_init(quor_core* core);
void quor_core_network_tick(quor_core* core);

// Relays named in quor.conf: turns them into relay records; the count.
int quor_relay_load(quor_core* core);
int quor_relay_count(quor_core* core);
int quor_relay_add_for_local(quor_core* core, const char* address, uint16_t port);

// Peer connections and relay control connections inside the select loop.
// Socket errors met here (getsockopt, accept, read) are logged and the loop
// goes on; a full send buffer is retried when the descriptor is writable.
void quor_core_loop_fill(quor_core* core, fd_set* rd, fd_set* wr, int* maxfd);
void quor_core_loop_serve(quor_core* core, fd_set* rd, fd_set* wr);
// A TCP connection accepted by the listening socket for peer cores.
void quor_core_accept_peer(quor_core* core, int fd);
// One queued core event (connection receive, established, close).
void quor_core_connection_event_run(quor_core* core, uint32_t kind, quor_connection* c);

// Local discovery datagram.
void quor_nearby_receive(quor_core* core, const uint8_t ip[4], uint16_t port, const uint8_t* data, size_t len);

// Peer notices around a local application's life (core-to-core side).
void quor_core_service_online_notify(quor_core* core, quor_service_entry* service, bool online);
void quor_core_peers_online_notify_all(quor_core* core);
void quor_core_send_peers_rpc_req_all(quor_core* core);

// DHT.
int quor_dht_init(quor_core* core, uint16_t port);
int quor_dht_bootstrap(quor_core* core, const char* host, uint16_t port);
int quor_dht_socket(quor_core* core);
bool quor_dht_is_packet(const uint8_t* data, size_t len);
void quor_dht_on_packet(quor_core* core, const uint8_t* data, size_t len, const sockaddr* from, socklen_t fromlen);
void quor_dht_tick(quor_core* core);

// uTP, ICE and STUN.
int quor_utp_init(quor_core* core);
int quor_ice_init(quor_core* core, const char* stun_host, uint16_t stun_port);
int quor_ice_slots_init(quor_core* core);
bool quor_ice_active(quor_core* core);
// Adds ICE descriptors to rd; may lower *timeout_ms.
void quor_ice_loop_fill(quor_core* core, fd_set* rd, int* maxfd, int* timeout_ms);
void quor_ice_loop_work(quor_core* core);
int stun_server(quor_core* core, uint16_t port);
uint16_t quor_stun_server_port(quor_core* core);
