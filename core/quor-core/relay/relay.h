// Relays: the relays named in quor.conf turned into relay records, and the
// relay added for a local identity. Until relays are built these report
// themselves as not initialised (relay.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

struct quor_core;

// Turns the relays of quor.conf into relay records; the count.
int quor_relay_load(quor_core* core);
int quor_relay_count(quor_core* core);
int quor_relay_add_for_local(quor_core* core, const char* address, uint16_t port);
