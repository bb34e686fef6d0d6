#include "quor-core/utp/ring.h"

#include <cstring>

#include <sys/mman.h>

#include "quor-core/base/platform.h"

namespace {

// The two packet rings come straight from the system in whole 2 MiB extents,
// aligned, and ask for huge pages: faulting a ring in 4 KiB at a time cost a
// bulk stream about a fifth of its throughput. A ring is used from its start,
// so a stream that never needs more than about 1,700 slots takes one extent.
constexpr size_t kHugePage = size_t(2) << 20;
constexpr size_t kOutBytes = sizeof(quor_stream_packet_bytes) * QUOR_STREAM_WINDOW;
constexpr size_t kInBytes = sizeof(quor_stream_in_packet) * QUOR_STREAM_WINDOW;

size_t extent_bytes(size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

void* extent_alloc(size_t bytes) {
  bytes = extent_bytes(bytes);
  void* p = mmap(nullptr, bytes + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  uintptr_t from = reinterpret_cast<uintptr_t>(p);
  uintptr_t ring = (from + kHugePage - 1) & ~(kHugePage - 1);
  if (ring > from) munmap(p, ring - from);
  munmap(reinterpret_cast<void*>(ring + bytes), from + kHugePage - ring);
  // Where the system has no huge pages to give, 4 KiB pages serve.
  (void)madvise(reinterpret_cast<void*>(ring), bytes, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(ring);
}

void extent_free(void* ring, size_t bytes) {
  if (ring) munmap(ring, extent_bytes(bytes));
}

uint32_t size_for(uint32_t need, uint32_t cap) {
  while (cap < need && cap < QUOR_STREAM_WINDOW) cap *= 2;
  return cap;
}

}  // namespace

bool quor_stream_out_ring_init(quor_stream_out_ring* r) {
  r->cap = QUOR_STREAM_RING_FIRST;
  r->packets =
      static_cast<quor_stream_out_packet*>(quor_platform_malloc(sizeof(quor_stream_out_packet) * QUOR_STREAM_WINDOW));
  r->bytes = static_cast<quor_stream_packet_bytes*>(extent_alloc(kOutBytes));
  return r->packets && r->bytes;
}

void quor_stream_out_ring_free(quor_stream_out_ring* r) {
  quor_platform_free(r->packets);
  extent_free(r->bytes, kOutBytes);
  r->packets = nullptr;
  r->bytes = nullptr;
}

bool quor_stream_in_ring_init(quor_stream_in_ring* r) {
  r->cap = QUOR_STREAM_RING_FIRST;
  r->packets = static_cast<quor_stream_in_packet*>(extent_alloc(kInBytes));
  r->present = static_cast<uint8_t*>(quor_platform_malloc(QUOR_STREAM_WINDOW));
  if (r->present) memset(r->present, 0, r->cap);
  return r->packets && r->present;
}

void quor_stream_in_ring_free(quor_stream_in_ring* r) {
  extent_free(r->packets, kInBytes);
  quor_platform_free(r->present);
  r->packets = nullptr;
  r->present = nullptr;
}

// Growing from cap to a multiple of it moves each packet from seq & (cap - 1)
// to seq & (new - 1), which is its old slot or one in the part not used
// before: no move lands on a packet still to move, and growing neither
// copies the whole ring nor hands pages back.

bool quor_stream_out_ring_grow(quor_stream_out_ring* r, uint32_t first, uint32_t end, uint32_t need) {
  if (need <= r->cap) return true;
  uint32_t cap = size_for(need, r->cap);
  if (need > cap) return false;
  for (uint32_t seq = first; seq != end; seq++) {
    uint32_t from = seq & (r->cap - 1), to = seq & (cap - 1);
    if (from == to) continue;
    r->packets[to] = r->packets[from];
    memcpy(r->bytes[to] + QUOR_STREAM_HEADER, r->bytes[from] + QUOR_STREAM_HEADER, r->packets[from].len);
  }
  r->cap = cap;
  return true;
}

bool quor_stream_in_ring_grow(quor_stream_in_ring* r, uint32_t first, uint32_t need) {
  if (need <= r->cap) return true;
  uint32_t cap = size_for(need, r->cap);
  if (need > cap) return false;
  memset(r->present + r->cap, 0, cap - r->cap);
  for (uint32_t i = 0; i < r->cap; i++) {
    uint32_t seq = first + i;
    uint32_t from = seq & (r->cap - 1), to = seq & (cap - 1);
    if (from == to || !r->present[from]) continue;
    r->present[to] = 1;
    r->present[from] = 0;
    r->packets[to].type = r->packets[from].type;
    r->packets[to].len = r->packets[from].len;
    memcpy(r->packets[to].data, r->packets[from].data, r->packets[from].len);
  }
  r->cap = cap;
  return true;
}
