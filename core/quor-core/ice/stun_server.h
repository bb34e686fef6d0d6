// The STUN server of option -S: answers Binding requests with the address
// they came from (XOR-MAPPED-ADDRESS), on a UDP port of its own. It runs on
// a thread of its own and shares nothing with the core but its port.
#pragma once

#include <cstdint>

struct quor_stun_service;

// Binds all addresses on port (0: a free one) and starts the thread; null
// when the socket cannot be bound or the thread not started.
quor_stun_service* quor_stun_server_start(uint16_t port);
uint16_t quor_stun_server_port_of(const quor_stun_service* s);
// Ends the thread and closes the socket.
void quor_stun_server_stop(quor_stun_service* s);
