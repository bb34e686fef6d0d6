// The byte ring and the core event queue.
#include <gtest/gtest.h>

#include <cstring>

#include "quor-core/base/core.h"
#include "quor-core/base/event_queue.h"
#include "quor-core/base/ring_buffer.h"

// Moves the start to offset 5 first, so that both the write and the final read have to cross the
// end of the 8-byte memory.
TEST(RingBuffer, WrapsAroundAndNeverOverfills) {
  uint8_t mem[8];
  quor_ring_buffer rb;
  quor_ring_buffer_init(&rb, mem, sizeof mem);
  const uint8_t data[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  // 6 bytes held from offset 5.
  quor_ring_buffer_write(&rb, data, 5);
  quor_ring_buffer_skip(&rb, 5);
  // Bytes 1 to 3 land at offsets 5 to 7 and bytes 4 to 6 at 0 to 2.
  ASSERT_EQ(quor_ring_buffer_write(&rb, data, 6), 6u);
  EXPECT_EQ(rb.start, 5u);
  EXPECT_EQ(quor_ring_buffer_write(&rb, data + 6, 5), 2u);  // only 2 fit, at offsets 3 and 4
  EXPECT_EQ(mem[3], 7);
  EXPECT_EQ(mem[4], 8);
  EXPECT_EQ(quor_ring_buffer_write(&rb, data, 1), 0u);
  EXPECT_EQ(quor_ring_buffer_write(&rb, data, 0), 0u);
  uint8_t out[8];
  EXPECT_EQ(quor_ring_buffer_read(&rb, out, 8), 8u);
  const uint8_t want[] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(memcmp(out, want, 8), 0);
  EXPECT_EQ(quor_ring_buffer_used(&rb), 0u);
  EXPECT_EQ(quor_ring_buffer_read(&rb, out, 1), 0u);
  EXPECT_EQ(quor_ring_buffer_skip(&rb, 3), 0u);
}

TEST(EventQueue, KeepsOrderAndBoundsItsSize) {
  // Static storage starts zeroed, which is an empty queue with both indexes at 0.
  static quor_core core;
  EXPECT_EQ(quor_core_event_pop(&core), nullptr);
  for (uint32_t round = 0; round < 2; round++) {  // the second round starts mid-ring
    // The kind carries the push number. The last 3 pushes meet a full ring and are dropped, so 0
    // to 399 come out.
    for (uint32_t i = 0; i < QUOR_EVENT_QUEUE_SIZE + 3; i++) {
      quor_core_event e{i, nullptr};
      quor_core_event_push(&core, &e);
    }
    for (uint32_t i = 0; i < QUOR_EVENT_QUEUE_SIZE; i++) {
      quor_core_event* e = quor_core_event_pop(&core);
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->kind, i);
    }
    EXPECT_EQ(quor_core_event_pop(&core), nullptr);
    // After 400 pushes and pops both indexes are back at 0; this extra pair moves them to 1, where
    // the second round starts.
    quor_core_event one{7, nullptr};
    quor_core_event_push(&core, &one);
    EXPECT_EQ(quor_core_event_pop(&core)->kind, 7u);
  }
}
