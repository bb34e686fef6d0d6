// A byte ring over memory the owner supplies; used for connection, app-slot
// and relay input. Operations move fewer bytes than asked when full or empty.
#pragma once

#include <cstdint>

struct quor_ring_buffer {
  uint32_t start;
  uint32_t used;
  uint32_t capacity;
  bool initialised;
  uint8_t* data;
};

void quor_ring_buffer_init(quor_ring_buffer* rb, uint8_t* memory, uint32_t capacity);
uint32_t quor_ring_buffer_used(const quor_ring_buffer* rb);
uint32_t quor_ring_buffer_free(const quor_ring_buffer* rb);
uint32_t quor_ring_buffer_write(quor_ring_buffer* rb, const uint8_t* src, uint32_t len);
uint32_t quor_ring_buffer_read(quor_ring_buffer* rb, uint8_t* dst, uint32_t len);
uint32_t quor_ring_buffer_skip(quor_ring_buffer* rb, uint32_t count);
// Copies up to len bytes from the front without removing them.
uint32_t quor_ring_buffer_peek(const quor_ring_buffer* rb, uint8_t* dst, uint32_t len);
