/*
 * Keeps the offset of the oldest byte and the number of bytes held; the write position is derived
 * from both, so full and empty stay distinct. Writing grows the count, skipping moves the start
 * forward, and a read is a peek followed by a skip.
 */
#include "quor-core/base/ring_buffer.h"

#include <algorithm>
#include <cstring>

void quor_ring_buffer_init(quor_ring_buffer* rb, uint8_t* memory, uint32_t capacity) {
  rb->start = 0;
  rb->used = 0;
  rb->capacity = capacity;
  rb->data = memory;
  rb->initialised = true;
}

uint32_t quor_ring_buffer_used(const quor_ring_buffer* rb) { return rb->used; }
uint32_t quor_ring_buffer_free(const quor_ring_buffer* rb) { return rb->capacity - rb->used; }

uint32_t quor_ring_buffer_write(quor_ring_buffer* rb, const uint8_t* src, uint32_t len) {
  uint32_t n = std::min(len, rb->capacity - rb->used);
  if (n == 0) return 0;
  // The sum is taken in 64 bits so it cannot wrap. A capacity of 0 has already returned above, so
  // the modulo is never by zero.
  uint32_t pos = static_cast<uint32_t>((static_cast<uint64_t>(rb->start) + rb->used) % rb->capacity);
  uint32_t to_end = rb->capacity - pos;
  // With capacity 8, start 5 and nothing held, 6 bytes split into 3 at offsets 5 to 7 and 3 at 0
  // to 2.
  if (to_end < n) {
    memcpy(rb->data + pos, src, to_end);
    memcpy(rb->data, src + to_end, n - to_end);
  } else {
    memcpy(rb->data + pos, src, n);
  }
  rb->used += n;
  return n;
}

uint32_t quor_ring_buffer_peek(const quor_ring_buffer* rb, uint8_t* dst, uint32_t len) {
  uint32_t n = std::min(len, rb->used);
  if (n == 0) return 0;
  uint32_t to_end = rb->capacity - rb->start;
  if (to_end < n) {
    memcpy(dst, rb->data + rb->start, to_end);
    memcpy(dst + to_end, rb->data, n - to_end);
  } else {
    memcpy(dst, rb->data + rb->start, n);
  }
  return n;
}

uint32_t quor_ring_buffer_skip(quor_ring_buffer* rb, uint32_t count) {
  uint32_t n = std::min(count, rb->used);
  if (n == 0) return 0;
  rb->used -= n;
  rb->start = static_cast<uint32_t>((static_cast<uint64_t>(rb->start) + n) % rb->capacity);
  return n;
}

uint32_t quor_ring_buffer_read(quor_ring_buffer* rb, uint8_t* dst, uint32_t len) {
  uint32_t n = quor_ring_buffer_peek(rb, dst, len);
  quor_ring_buffer_skip(rb, n);
  return n;
}
