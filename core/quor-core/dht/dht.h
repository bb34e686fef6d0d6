// The DHT on its UDP socket. Until it is built every entry point reports
// it as not initialised (dht.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

struct quor_core;

int quor_dht_init(quor_core* core, uint16_t port);
int quor_dht_bootstrap(quor_core* core, const char* host, uint16_t port);
int quor_dht_socket(quor_core* core);
bool quor_dht_is_packet(const uint8_t* data, size_t len);
void quor_dht_on_packet(quor_core* core, const uint8_t* data, size_t len, const sockaddr* from, socklen_t fromlen);
void quor_dht_tick(quor_core* core);
