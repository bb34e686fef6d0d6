// The core event queue: the connection code raises events, the main loop
// drains them after every select() pass. A fixed ring of 400 events.
#pragma once

#include <cstdint>

struct quor_connection;

enum quor_core_event_kind : uint32_t {
  QUOR_EVENT_PROCESS_0 = 0,   // run the connection's receive state machine
  QUOR_EVENT_PROCESS_1 = 1,
  QUOR_EVENT_ESTABLISHED = 2,  // handshake completed
  QUOR_EVENT_CLOSE = 3,
};

struct quor_core_event {
  uint32_t kind;
  quor_connection* connection;
};

constexpr int QUOR_EVENT_QUEUE_SIZE = 400;

struct quor_core;

// A fixed ring held in the core record.
struct quor_core_event_queue {
  quor_core_event ring[QUOR_EVENT_QUEUE_SIZE];
  int count;
  int write_index;
  int read_index;
};

void quor_core_event_push(quor_core* core, const quor_core_event* event);
// The oldest pending event, or nullptr. Valid until the next push.
quor_core_event* quor_core_event_pop(quor_core* core);
