// Placeholders for networking facilities that are not built yet. Each one
// reports its facility as not initialised, the same way a failed start-up
// step does; delete a placeholder when its facility arrives.
#include <unistd.h>

#include <cstdio>

#include "quor-core/base/core.h"
#include "quor-core/later_facilities.h"

int quor_relay_load(quor_core*) { return 0; }
int quor_relay_count(quor_core*) { return 0; }
int quor_relay_add_for_local(quor_core*, const char*, uint16_t) { return -1; }

void quor_nearby_receive(quor_core*, const uint8_t*, uint16_t, const uint8_t*, size_t) {}


int quor_dht_init(quor_core*, uint16_t) { return -1; }
int quor_dht_bootstrap(quor_core*, const char*, uint16_t) { return -1; }
int quor_dht_socket(quor_core*) { return -1; }
bool quor_dht_is_packet(const uint8_t* data, size_t len) { return len >= 1 && data[0] == 'd'; }
void quor_dht_on_packet(quor_core*, const uint8_t*, size_t, const sockaddr*, socklen_t) {}
void quor_dht_tick(quor_core*) {}

int quor_utp_init(quor_core*) { return -1; }
int quor_ice_init(quor_core*, const char*, uint16_t) { return -1; }
int quor_ice_slots_init(quor_core*) { return -1; }
bool quor_ice_active(quor_core*) { return false; }
void quor_ice_loop_fill(quor_core*, fd_set*, int*, int*) {}
void quor_ice_loop_work(quor_core*) {}
int stun_server(quor_core*, uint16_t) { return -1; }
uint16_t quor_stun_server_port(quor_core*) { return 0; }
