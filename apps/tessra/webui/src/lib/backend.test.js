import { describe, expect, it, vi } from 'vitest';
import * as backend from './backend.js';

// 'debug.document.inspect' is debugDocumentInspect.
const nameOf = (method) => method.split('.').map((w, i) => (i === 0 ? w : w[0].toUpperCase() + w.slice(1))).join('');

describe('backend methods', () => {
  it('each function sends the method its name spells, with its arguments in order', async () => {
    const calls = [];
    const rpc = { request: vi.fn(async (op, args) => (calls.push([op, args]), [null, op])) };
    const methods = Object.entries(backend).filter(([name]) => name !== 'errorText' && name !== 'signals');
    expect(methods.length).toBeGreaterThan(40);
    for (const [name, fn] of methods) {
      const args = Array.from({ length: fn.length - 1 }, (_, i) => `${name}-${i}`);
      calls.length = 0;
      const reply = await fn(rpc, ...args);
      expect(calls).toHaveLength(1);
      const [op, sent] = calls[0];
      expect(nameOf(op)).toBe(name);
      expect(sent).toStrictEqual(args);
      expect(reply).toEqual([null, op]);
    }
  });

  it('signals streams through requestCallback', () => {
    const rpc = { requestCallback: vi.fn(() => 7) };
    const cb = () => {};
    expect(backend.signals(rpc, cb)).toBe(7);
    expect(rpc.requestCallback).toHaveBeenCalledWith('signals', [], cb);
  });

  it.each([
    ['a reply with its text', { code: 5, msg: 'denied' }, 'denied'],
    ['a reply without text', { code: 5 }, 'fallback'],
    ['an empty text', { msg: '' }, 'fallback'],
    ['no error at all', null, 'fallback'],
  ])('errorText of %s', (_, err, text) => {
    expect(backend.errorText(err, 'fallback')).toBe(text);
  });
});
