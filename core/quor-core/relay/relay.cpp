#include "quor-core/relay/relay.h"

int quor_relay_load(quor_core*) { return 0; }
int quor_relay_count(quor_core*) { return 0; }
int quor_relay_add_for_local(quor_core*, const char*, uint16_t) { return -1; }
