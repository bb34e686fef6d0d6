// ICE for direct paths, with the STUN client it uses and the STUN server of
// -S. Until they are built every entry point reports them as not
// initialised (ice.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/select.h>

struct quor_core;

int quor_ice_init(quor_core* core, const char* stun_host, uint16_t stun_port);
int quor_ice_slots_init(quor_core* core);
bool quor_ice_active(quor_core* core);
// Adds ICE descriptors to rd; may lower *timeout_ms.
void quor_ice_loop_fill(quor_core* core, fd_set* rd, int* maxfd, int* timeout_ms);
void quor_ice_loop_work(quor_core* core);

int quor_stun_server(quor_core* core, uint16_t port);
uint16_t quor_stun_server_port(quor_core* core);
