// Loss, duplication and reordering injected into a datagram send path, for
// tests: the kernel here has no network emulation to offer. Nothing is
// impaired unless a test sets a configuration. Choices come from a small
// seeded generator of its own, so a failing run can be repeated.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quor-core/utp/stream.h"

// Rates in parts per million of the datagrams sent.
struct quor_impairment {
  uint32_t loss_ppm;
  uint32_t duplicate_ppm;
  uint32_t reorder_ppm;  // held back and sent after the next one
  uint64_t seed;
};

using quor_datagram_out = void (*)(void* ctx, const uint8_t* dgram, size_t len);

struct quor_impairer {
  quor_impairment cfg;
  uint64_t rng;
  uint8_t held[QUOR_STREAM_MTU];
  size_t held_len;  // 0: nothing held
  uint64_t dropped, duplicated, reordered;
};

void quor_impairer_init(quor_impairer* im, const quor_impairment& cfg);
// Sends (or drops, doubles, holds) one datagram through out.
void quor_impairer_send(quor_impairer* im, const uint8_t* dgram, size_t len, quor_datagram_out out, void* ctx);
// Sends a datagram still held back; called when nothing else followed it.
void quor_impairer_flush(quor_impairer* im, quor_datagram_out out, void* ctx);
