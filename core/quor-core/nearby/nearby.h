// Local discovery: the UDP socket on port 9090 and its broadcasts. What a
// received datagram means is not built yet (quor_nearby_receive drops it).
#pragma once

#include <cstddef>
#include <cstdint>

struct quor_core;

constexpr uint16_t QUOR_NEARBY_PORT = 9090;

// Binds the local-discovery socket on UDP 9090 (exits when it cannot).
void quor_nearby_listen(quor_core* core);
// The local-discovery socket, or -1.
int quor_nearby_fd(quor_core* core);
// Reads one datagram from the socket and hands it to quor_nearby_receive.
void quor_nearby_read(quor_core* core);
// One local-discovery datagram.
void quor_nearby_receive(quor_core* core, const uint8_t ip[4], uint16_t port, const uint8_t* data, size_t len);
