/*
 * Each datagram meets the loss draw, then the reorder draw, and otherwise goes out, perhaps twice.
 * A held one follows the next datagram sent, or leaves on an explicit flush; a drop in between
 * leaves it waiting.
 */
#include "quor-core/utp/impair.h"

#include <cstring>

namespace {

// splitmix64: enough for test choices, repeatable from the seed.
uint64_t next(quor_impairer* im) {
  uint64_t z = (im->rng += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// A zero rate takes no number from the generator, so enabling one impairment shifts the others'
// draws.
bool chance(quor_impairer* im, uint32_t ppm) { return ppm && next(im) % 1000000 < ppm; }

}  // namespace

void quor_impairer_init(quor_impairer* im, const quor_impairment& cfg) {
  memset(im, 0, sizeof *im);
  im->cfg = cfg;
  im->rng = cfg.seed;
}

void quor_impairer_send(quor_impairer* im, const uint8_t* d, size_t len, quor_datagram_out out, void* ctx) {
  if (chance(im, im->cfg.loss_ppm)) {
    im->dropped++;
    return;
  }
  if (!im->held_len && len <= sizeof im->held && chance(im, im->cfg.reorder_ppm)) {
    memcpy(im->held, d, len);
    im->held_len = len;
    im->reordered++;
    return;
  }
  out(ctx, d, len);
  if (chance(im, im->cfg.duplicate_ppm)) {
    out(ctx, d, len);
    im->duplicated++;
  }
  quor_impairer_flush(im, out, ctx);
}

void quor_impairer_flush(quor_impairer* im, quor_datagram_out out, void* ctx) {
  if (!im->held_len) return;
  size_t n = im->held_len;
  // Emptied before out runs, so a flush from inside the callback sends nothing twice.
  im->held_len = 0;
  out(ctx, im->held, n);
}
