// The defaults left open: the STUN endpoint ICE uses without -T and the
// relay added when quor.conf names none. Both are plain settings here.
#pragma once

#define QUOR_DEFAULT_STUN_HOST "127.0.0.1"
#define QUOR_DEFAULT_STUN_PORT 3478
#define QUOR_DEFAULT_RELAY_HOST "127.0.0.1"
#define QUOR_DEFAULT_RELAY_PORT 40000
