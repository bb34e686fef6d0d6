import { describe, expect, it, vi } from 'vitest';
import { Client } from './rpc-client.js';

function client() {
  const sent = [];
  return { c: new Client((m) => sent.push(m)), sent };
}

describe('Client request numbering', () => {
  it('starts at 1 and counts requests without a callback too', () => {
    const { c, sent } = client();
    expect(c.request('a', [], () => {})).toBe(1);
    expect(c.request('b', [])).toBeNull();
    expect(c.request('c', [1], () => {})).toBe(3);
    expect(sent).toEqual([{ op: 'a', args: [], id: 1 }, { op: 'b', args: [] }, { op: 'c', args: [1], id: 3 }]);
    expect([...c.requests.keys()]).toEqual([1, 3]);
  });

  it('leaves out args that are not an array', () => {
    const { c, sent } = client();
    c.request('x', { a: 1 }, () => {});
    c.request('y', undefined, () => {});
    expect(sent).toEqual([{ op: 'x', id: 1 }, { op: 'y', id: 2 }]);
  });
});

describe('Client reply routing', () => {
  // Each case: the frames fed in, the callback calls expected, whether the entry remains.
  const cases = [
    { name: 'ack ends with data', frames: [{ ack: 1, data: 5 }], calls: [[null, 5, true]], pending: false },
    { name: 'err ends with error in both places', frames: [{ err: 1, data: { code: 3, msg: 'no' } }], calls: [[{ code: 3, msg: 'no' }, { code: 3, msg: 'no' }, true]], pending: false },
    { name: 'sig keeps the request open', frames: [{ sig: 1, data: 'a' }, { sig: 1, data: 'b' }], calls: [[null, 'a', false], [null, 'b', false]], pending: true },
    { name: 'sig then ack', frames: [{ sig: 1, data: 'a' }, { ack: 1, data: 'b' }], calls: [[null, 'a', false], [null, 'b', true]], pending: false },
    { name: 'fin ends without data', frames: [{ fin: 1 }], calls: [[null, null, true]], pending: false },
    { name: 'ack and err together: routed by ack, delivered as error', frames: [{ ack: 1, err: 9, data: 'e' }], calls: [['e', 'e', true]], pending: false },
    { name: 'unknown id is dropped', frames: [{ ack: 42, data: 1 }], calls: [], pending: true },
    { name: 'reply after the end is dropped', frames: [{ ack: 1, data: 1 }, { ack: 1, data: 2 }, { sig: 1, data: 3 }], calls: [[null, 1, true]], pending: false },
  ];

  it.each(cases)('$name', ({ frames, calls, pending }) => {
    const { c } = client();
    const seen = [];
    let self;
    c.request('op', [], function (...a) {
      self = this;
      seen.push(a);
      return 'r';
    });
    for (const f of frames) c.messageReceived(f);
    expect(seen).toEqual(calls);
    expect(c.requests.has(1)).toBe(pending);
    if (calls.length) expect(self.id).toBe(1);
  });

  it('returns what the callback returned', () => {
    const { c } = client();
    c.request('op', [], () => 'value');
    expect(c.messageReceived({ ack: 1, data: null })).toBe('value');
  });

  it('keeps the entry when the callback throws', () => {
    const { c } = client();
    c.request('op', [], () => {
      throw new Error('boom');
    });
    expect(() => c.messageReceived({ ack: 1 })).toThrow('boom');
    expect(c.requests.has(1)).toBe(true);
  });
});

describe('Client cancel', () => {
  it('sends {end}, skips ack/err callbacks, still delivers fin', () => {
    vi.useFakeTimers();
    try {
      const log = vi.spyOn(console, 'log').mockImplementation(() => {});
      const { c, sent } = client();
      const seen = [];
      c.request('stream', [], function (...a) {
        seen.push(a);
        if (seen.length === 1) this.cancel();
      });
      c.messageReceived({ sig: 1, data: 'first' });
      expect(sent.at(-1)).toEqual({ end: 1 });
      c.messageReceived({ sig: 1, data: 'late' });
      expect(log).toHaveBeenCalledWith('This request is canceled. Not calling the callback.');

      vi.advanceTimersByTime(1500);
      expect(log.mock.calls.some((a) => String(a[0]).startsWith('rpc-client: timeout, the request has not been removed while it was canceled'))).toBe(true);

      c.messageReceived({ fin: 1 });
      expect(seen).toEqual([[null, 'first', false], [null, null, true]]);
      expect(c.requests.size).toBe(0);
    } finally {
      vi.useRealTimers();
    }
  });

  it('an ack for a cancelled request only logs and removes it; no timeout line after removal', () => {
    vi.useFakeTimers();
    try {
      const log = vi.spyOn(console, 'log').mockImplementation(() => {});
      const { c } = client();
      const cb = vi.fn();
      c.request('op', [], cb);
      c.requests.get(1).context.cancel();
      c.messageReceived({ ack: 1, data: 1 });
      expect(cb).not.toHaveBeenCalled();
      expect(c.requests.size).toBe(0);
      vi.advanceTimersByTime(2000);
      expect(log.mock.calls.filter((a) => String(a[0]).startsWith('rpc-client'))).toEqual([]);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('Client other messages', () => {
  it('emit, send, end and requestAsync', async () => {
    const { c, sent } = client();
    c.request('op', [], function () {});
    c.requests.get(1).context.emit('x');
    c.send(1, 'p');
    c.end(1);
    expect(sent.slice(1)).toEqual([{ sig: 1, data: 'x' }, { push: 1, data: 'p' }, { end: 1 }]);
    expect(c.requests.has(1)).toBe(true);

    const ok = c.requestAsync('a', []);
    c.messageReceived({ ack: 2, data: 'yes' });
    await expect(ok).resolves.toBe('yes');
    const bad = c.requestAsync('b', []);
    c.messageReceived({ err: 3, data: { code: 1 } });
    await expect(bad).rejects.toEqual({ code: 1 });
  });

  it('destroy drops pending callbacks', () => {
    const { c } = client();
    const cb = vi.fn();
    c.request('op', [], cb);
    c.destroy();
    c.messageReceived({ ack: 1, data: 1 });
    expect(cb).not.toHaveBeenCalled();
  });
});
