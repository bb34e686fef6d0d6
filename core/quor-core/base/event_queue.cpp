#include "quor-core/base/event_queue.h"

#include "quor-core/base/core.h"
#include "quor-core/base/platform.h"

void quor_core_event_push(quor_core* core, const quor_core_event* event) {
  quor_core_event_queue& queue = core->events;
  // On overflow the newest event is dropped: the pending ones are older and
  // the queue never holds more than its 400 slots.
  if (queue.count >= QUOR_EVENT_QUEUE_SIZE) {
    quor_platform_log("Event queue overflow.");
    return;
  }
  queue.ring[queue.write_index] = *event;
  queue.write_index = (queue.write_index + 1) % QUOR_EVENT_QUEUE_SIZE;
  queue.count++;
}

quor_core_event* quor_core_event_pop(quor_core* core) {
  quor_core_event_queue& queue = core->events;
  if (queue.count == 0) return nullptr;
  queue.count--;
  quor_core_event* e = &queue.ring[queue.read_index];
  queue.read_index = (queue.read_index + 1) % QUOR_EVENT_QUEUE_SIZE;
  return e;
}
