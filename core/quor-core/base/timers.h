// Timers on the core's one-second clock: callbacks run by quor_timers_run
// from the tick, in the order they were added.
#pragma once

#include <cstdint>

struct quor_core;

using quor_timer_fn = void (*)(quor_core* core, void* ctx);

struct quor_timer {
  quor_timer_fn callback;
  void* ctx;
  uint32_t due;
  uint32_t interval;
  uint8_t once;
  quor_timer* next;
};

// Every `seconds` from now on.
void quor_timer_add(quor_core* core, quor_timer_fn fn, void* ctx, uint32_t seconds);
// Runs the timers that are due at the core's clock.
void quor_timers_run(quor_core* core);
