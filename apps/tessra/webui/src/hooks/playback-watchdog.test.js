import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { bufferedAhead, CHECK_MS, MAX_RELOADS, STALL_MS, watchPlayback } from './playback-watchdog.js';

// A media element as far as the watchdog sees it: its state is set by the test, and
// load() empties it as the real one does (paused, the position back at the start).
class FakeMedia extends EventTarget {
  constructor({ duration = 6, buffered = [[0, 6]] } = {}) {
    super();
    this.duration = duration;
    this.currentTime = 0;
    this.paused = true;
    this.ended = false;
    this.ranges = buffered;
    this.load = vi.fn(() => {
      this.paused = true;
      this.currentTime = 0;
      this.fire('loadstart');
    });
    this.play = vi.fn(() => {
      this.paused = false;
      return Promise.resolve();
    });
  }

  get buffered() {
    const r = this.ranges;
    return { length: r.length, start: (i) => r[i][0], end: (i) => r[i][1] };
  }

  fire(name) {
    this.dispatchEvent(new Event(name));
  }

  // Playing up to `t`, then the pipeline waits there.
  stallAt(t) {
    this.paused = false;
    this.currentTime = t;
    this.fire('playing');
    this.fire('waiting');
  }
}

let el;
let stop;
const log = vi.fn();
const watch = (opts = {}) => {
  stop = watchPlayback(el, { log, ...opts });
};

beforeEach(() => {
  vi.useFakeTimers();
  el = new FakeMedia();
  log.mockClear();
});

afterEach(() => {
  if (stop) stop();
  stop = null;
  vi.useRealTimers();
});

describe('bufferedAhead', () => {
  it.each([
    ['a second past the position', [[0, 6]], 6, 2, true],
    ['the rest up to the end', [[0, 6]], 6, 5.5, true],
    ['only behind the position', [[0, 1]], 6, 2, false],
    ['a range that starts past the position', [[3, 6]], 6, 2, false],
    ['less than a second ahead', [[0, 2.5]], 6, 2, false],
    ['a second range that holds it', [[0, 1], [1.9, 4]], 6, 2, true],
    ['nothing', [], 6, 0, false],
    ['an unknown duration, a second ahead', [[0, 3]], Infinity, 1.5, true],
  ])('%s', (_, ranges, duration, t, want) => {
    const m = new FakeMedia({ duration, buffered: ranges });
    m.currentTime = t;
    expect(bufferedAhead(m)).toBe(want);
  });
});

describe('watchPlayback', () => {
  it('reloads a video stuck waiting with its data here, resumes at its position and plays', async () => {
    watch();
    el.stallAt(0.17);
    vi.advanceTimersByTime(STALL_MS - CHECK_MS);
    expect(el.load).not.toHaveBeenCalled();
    vi.advanceTimersByTime(2 * CHECK_MS);
    expect(el.load).toHaveBeenCalledTimes(1);
    expect(log).toHaveBeenCalledWith(expect.stringContaining('stalled at 0.17 s'));

    el.fire('loadedmetadata');
    expect(el.currentTime).toBe(0.17);
    expect(el.play).toHaveBeenCalledTimes(1);
    expect(el.paused).toBe(false);
  });

  // Each of these is playback the watchdog must leave alone, however long it lasts.
  it.each([
    ['paused by the user', (m) => { m.paused = true; }],
    ['at its end', (m) => { m.ended = true; }],
    ['waiting on data not here yet', (m) => { m.ranges = [[0, 0.5]]; }],
    ['"playing" again after the wait', (m) => m.fire('playing')],
  ])('leaves alone a video %s', (_, change) => {
    watch();
    el.stallAt(0.17);
    change(el);
    vi.advanceTimersByTime(STALL_MS * 5);
    expect(el.load).not.toHaveBeenCalled();
  });

  it('reloads on "stalled" as on "waiting"', () => {
    watch();
    el.paused = false;
    el.currentTime = 1;
    el.fire('stalled');
    vi.advanceTimersByTime(STALL_MS + CHECK_MS);
    expect(el.load).toHaveBeenCalledTimes(1);
  });

  it('counts the still time from when the data is here, not from when the wait began', () => {
    watch();
    el.ranges = [[0, 0.3]];
    el.stallAt(0.17);
    vi.advanceTimersByTime(STALL_MS * 3);
    el.ranges = [[0, 6]];
    vi.advanceTimersByTime(STALL_MS - CHECK_MS);
    expect(el.load).not.toHaveBeenCalled();
    vi.advanceTimersByTime(2 * CHECK_MS);
    expect(el.load).toHaveBeenCalledTimes(1);
  });

  it('a position that moves keeps it from reloading', () => {
    watch();
    el.stallAt(0.17);
    for (let i = 0; i < 20; i += 1) {
      el.currentTime += 0.1;
      vi.advanceTimersByTime(CHECK_MS);
    }
    expect(el.load).not.toHaveBeenCalled();
  });

  it('gives up after a few reloads, and a new source gets its own', () => {
    watch();
    for (let i = 0; i < MAX_RELOADS + 2; i += 1) {
      el.stallAt(2);
      vi.advanceTimersByTime(STALL_MS + CHECK_MS);
      el.fire('loadedmetadata');
    }
    expect(el.load).toHaveBeenCalledTimes(MAX_RELOADS);

    el.fire('loadstart'); // the element given another file
    el.stallAt(1);
    vi.advanceTimersByTime(STALL_MS + CHECK_MS);
    expect(el.load).toHaveBeenCalledTimes(MAX_RELOADS + 1);
  });

  it('waits for the reloaded metadata before looking again', () => {
    watch();
    el.stallAt(2);
    vi.advanceTimersByTime(STALL_MS + CHECK_MS);
    expect(el.load).toHaveBeenCalledTimes(1);
    // A reload that takes long is not reloaded again meanwhile.
    el.paused = false;
    el.fire('waiting');
    vi.advanceTimersByTime(STALL_MS * 4);
    expect(el.load).toHaveBeenCalledTimes(1);
  });

  it('logs a refused play after the reload', async () => {
    el.play = vi.fn(() => Promise.reject(Object.assign(new Error('no'), { name: 'NotAllowedError' })));
    watch();
    el.stallAt(2);
    vi.advanceTimersByTime(STALL_MS + CHECK_MS);
    el.fire('loadedmetadata');
    await vi.waitFor(() => expect(log).toHaveBeenCalledWith(expect.stringContaining('NotAllowedError')));
  });

  it('stops watching when stopped', () => {
    watch();
    stop();
    stop = null;
    el.stallAt(2);
    vi.advanceTimersByTime(STALL_MS * 4);
    expect(el.load).not.toHaveBeenCalled();
  });
});
