#include "quor-core/base/event_queue.h"

#include "quor-core/base/platform.h"

namespace {

struct event_queue {
  quor_core_event ring[QUOR_EVENT_QUEUE_SIZE];
  int count;
  int write_index;
  int read_index;
};
event_queue queue;

}  // namespace

void quor_core_event_push(const quor_core_event* event) {
  // On overflow the newest event is dropped: the pending ones are older and
  // the queue never holds more than its 400 slots.
  if (queue.count >= QUOR_EVENT_QUEUE_SIZE) {
    quor_platform_printf("Event queue overflow.");
    quor_platform_printf("\n");
    return;
  }
  queue.ring[queue.write_index] = *event;
  queue.write_index = (queue.write_index + 1) % QUOR_EVENT_QUEUE_SIZE;
  queue.count++;
}

quor_core_event* quor_core_event_pop() {
  if (queue.count == 0) return nullptr;
  queue.count--;
  quor_core_event* e = &queue.ring[queue.read_index];
  queue.read_index = (queue.read_index + 1) % QUOR_EVENT_QUEUE_SIZE;
  return e;
}
