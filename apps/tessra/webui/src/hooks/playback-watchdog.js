// The web view's media pipeline now and then stops for good while it says it waits
// for data it already holds: playback wanted, the position still, the buffer ahead
// full, and a seek does not wake it. The watchdog sees that and loads the element
// again, resuming where it stood, a few times at most per source.
import { useEffect } from 'react';

export const STALL_MS = 4000; // still for this long, with data, before a reload
export const CHECK_MS = 500;
export const MAX_RELOADS = 3;
export const AHEAD_S = 1; // buffered past the position that counts as enough

// Whether the buffer holds `ahead` seconds past the position, or all of it up to the end.
export function bufferedAhead(el, ahead = AHEAD_S) {
  const ranges = el.buffered;
  if (!ranges) return false;
  const t = el.currentTime;
  const end = Number.isFinite(el.duration) ? el.duration : Infinity;
  const need = Math.min(t + ahead, end - 0.05);
  for (let i = 0; i < ranges.length; i += 1) {
    if (ranges.start(i) <= t + 0.05 && ranges.end(i) >= need) return true;
  }
  return false;
}

// Watches `el` until the returned function is called. Options (for tests): stallMs,
// checkMs, maxReloads, log.
export function watchPlayback(el, options = {}) {
  if (!el) return () => {};
  const stallMs = options.stallMs ?? STALL_MS;
  const checkMs = options.checkMs ?? CHECK_MS;
  const maxReloads = options.maxReloads ?? MAX_RELOADS;
  const log = options.log || ((msg) => console.warn(msg));

  let starved = false; // a "waiting" or "stalled" not yet followed by "playing"
  let lastTime = el.currentTime;
  let stillSince = Date.now();
  let reloads = 0;
  let restoreAt = null; // set while a reload has not reached its metadata yet

  const restart = () => {
    lastTime = el.currentTime;
    stillSince = Date.now();
  };
  const onStarved = () => {
    starved = true;
  };
  const onPlaying = () => {
    starved = false;
    restart();
  };
  const onLoadStart = () => {
    // A new source (not our own reload) gets its own reloads.
    if (restoreAt === null) reloads = 0;
  };
  const onMeta = () => {
    if (restoreAt === null) return;
    const at = restoreAt;
    restoreAt = null;
    if (at > 0) el.currentTime = at;
    restart();
    Promise.resolve(el.play()).catch((e) => log(`[media] play after reload refused: ${e && e.name}`));
  };

  const check = () => {
    if (restoreAt !== null) return;
    const stuck = !el.paused && !el.ended && starved && el.currentTime === lastTime && bufferedAhead(el);
    if (!stuck) {
      restart();
      return;
    }
    if (Date.now() - stillSince < stallMs || reloads >= maxReloads) return;
    reloads += 1;
    restoreAt = el.currentTime;
    starved = false;
    log(`[media] stalled at ${restoreAt.toFixed(2)} s with data buffered: reloading (${reloads}/${maxReloads})`);
    el.load();
  };

  const events = [
    ['waiting', onStarved],
    ['stalled', onStarved],
    ['playing', onPlaying],
    ['loadstart', onLoadStart],
    ['loadedmetadata', onMeta],
  ];
  for (const [name, fn] of events) el.addEventListener(name, fn);
  const timer = setInterval(check, checkMs);
  return () => {
    clearInterval(timer);
    for (const [name, fn] of events) el.removeEventListener(name, fn);
  };
}

// Watches the element in `ref` while `active` (its element mounted).
export function usePlaybackWatchdog(ref, active = true) {
  useEffect(() => (active ? watchPlayback(ref.current) : undefined), [ref, active]);
}
