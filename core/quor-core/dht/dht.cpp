#include "quor-core/dht/dht.h"

int quor_dht_init(quor_core*, uint16_t) { return -1; }
int quor_dht_bootstrap(quor_core*, const char*, uint16_t) { return -1; }
int quor_dht_socket(quor_core*) { return -1; }
bool quor_dht_is_packet(const uint8_t* data, size_t len) { return len >= 1 && data[0] == 'd'; }
void quor_dht_on_packet(quor_core*, const uint8_t*, size_t, const sockaddr*, socklen_t) {}
void quor_dht_tick(quor_core*) {}
