/*
 * Keeps timers in a linked list on the core, appended at the tail and walked from the head on each
 * run.
 */
#include "quor-core/base/timers.h"

#include <cstring>

#include "quor-core/base/core.h"
#include "quor-core/base/platform.h"

namespace {

void timer_append(quor_core* core, quor_timer_fn fn, void* ctx, uint32_t seconds, bool once) {
  auto* t = static_cast<quor_timer*>(quor_platform_malloc(sizeof(quor_timer)));
  if (!t) return quor_platform_log_line("Failed to allocate timer");
  memset(t, 0, sizeof *t);
  t->callback = fn;
  t->ctx = ctx;
  // An absolute time on the core's clock, not a countdown.
  t->due = quor_core_now(core) + seconds;
  t->interval = seconds;
  t->once = once ? 1 : 0;
  quor_timer** p = &core->timers;
  while (*p) p = &(*p)->next;
  *p = t;
}


}  // namespace

void quor_timer_add(quor_core* core, quor_timer_fn fn, void* ctx, uint32_t seconds) {
  timer_append(core, fn, ctx, seconds, false);
}

void quor_timers_run(quor_core* core) {
  uint32_t now = quor_core_now(core);
  // p is the link leading to the current timer, so a one-shot timer can be unlinked without
  // tracking its predecessor.
  quor_timer** p = &core->timers;
  while (*p) {
    quor_timer* t = *p;
    if (t->due > now) {
      p = &t->next;
      continue;
    }
    t->callback(core, t->ctx);
    if (t->once) {
      *p = t->next;
      quor_platform_free(t);
    } else {
      // Counted from this run, so missed periods are not made up: due 10, interval 5, run at 13
      // gives 18.
      t->due = now + t->interval;
      p = &t->next;
    }
  }
}
