#include "quor-core/ice/ice.h"

int quor_ice_init(quor_core*, const char*, uint16_t) { return -1; }
int quor_ice_slots_init(quor_core*) { return -1; }
bool quor_ice_active(quor_core*) { return false; }
void quor_ice_loop_fill(quor_core*, fd_set*, int*, int*) {}
void quor_ice_loop_work(quor_core*) {}
int quor_stun_server(quor_core*, uint16_t) { return -1; }
uint16_t quor_stun_server_port(quor_core*) { return 0; }
