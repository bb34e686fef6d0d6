// Whom the core connects to, and how. Every attempt is one outgoing TCP
// connection on a context from the pool; the handshake follows. Nothing here
// waits: each function starts attempts and returns. Per host the order is a
// local-discovery address, then the first direct "quor://" transport, then
// the first "relay://" transport (the relay forwards the hello).
#pragma once

#include <cstdint>

struct quor_core;
struct quor_host;

// QUOR_ERR_NOT_FOUND after "Cannot connect: identity not found"; else QUOR_OK, whether or not an
// attempt was started (one is under way, or the pool is full).
int quor_core_connect_addr(quor_core* core, const uint8_t luid[32], const uint8_t ruid[32], const uint8_t* rhid,
                           const uint8_t ip[4], uint16_t port);
void quor_core_connect_host(quor_core* core, const uint8_t luid[32], const uint8_t ruid[32], const quor_host* host);
// connection.connect: the number of hosts tried (rhid may be nullptr).
int quor_core_connect_identity(quor_core* core, const uint8_t luid[32], const uint8_t ruid[32], const uint8_t* rhid);
void quor_core_connect_contact(quor_core* core, const uint8_t luid[32], const uint8_t ruid[32]);
void quor_core_connect_pin(quor_core* core, const uint8_t luid[32], const uint8_t ruid[32], const uint8_t rhid[32],
                           bool nearby_only);
// The 30-second timer: "always" pins of local identities.
void quor_core_pins_tick(quor_core* core, void* ctx);
// The full pass: own other hosts, pins, contacts.
void quor_core_connect_all(quor_core* core);
