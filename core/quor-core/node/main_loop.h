// The process main of the Quor core (declared in quor.h): a stand-alone
// process, or a thread of an application that embeds the core. It returns
// only on a failure, with its status.
#pragma once

struct quor_core;
struct quor_core_event;


// Runs one event taken from the core event queue.
void quor_core_event_dispatch(quor_core* core, quor_core_event* event);
