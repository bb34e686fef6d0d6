// The process main of the Quor core: a stand-alone process, or a thread of
// an application that embeds the core (then called with "-t" "inproc" "-b"
// "-l"). It never returns.
#pragma once

struct quor_core;
struct quor_core_event;

extern "C" int quor_core_main(int argc, char** argv);

// Runs one event taken from the core event queue.
void quor_core_event_dispatch(quor_core* core, quor_core_event* event);

// The defaults left open: the STUN endpoint ICE uses without -T and the
// relay added when quor.conf names none. Both are plain settings here.
#define QUOR_DEFAULT_STUN_HOST "127.0.0.1"
#define QUOR_DEFAULT_STUN_PORT 3478
#define QUOR_DEFAULT_RELAY_HOST "127.0.0.1"
#define QUOR_DEFAULT_RELAY_PORT 40000
