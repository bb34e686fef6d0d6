import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createConsoleMirror, describeRejection, LEVELS } from './console-mirror.js';

let saved;
let printed;

beforeEach(() => {
  saved = Object.fromEntries(LEVELS.map((l) => [l, console[l]]));
  printed = [];
  for (const l of LEVELS) console[l] = (...a) => printed.push([l, ...a]);
});

afterEach(() => {
  Object.assign(console, saved);
});

// Installs a mirror whose invoker is given when `release` is called.
function mirrorWithLateShell() {
  const sent = [];
  let release;
  const ready = new Promise((r) => {
    release = () => r((cmd, payload) => sent.push([cmd, payload]));
  });
  const mirror = createConsoleMirror();
  const installed = mirror.install(() => ready);
  return { sent, release: async () => {
    release();
    await installed;
  } };
}

describe('console mirror', () => {
  it('forwards each level with msg and args, and still prints', async () => {
    const { sent, release } = mirrorWithLateShell();
    await release();
    const err = new TypeError('bad');
    console.warn('disk low', 42);
    console.log({ a: 1 });
    console.error('failed', err);
    const cyclic = {};
    cyclic.self = cyclic;
    console.info(cyclic);
    expect(sent.map((s) => s[0])).toEqual(['webui_log', 'webui_log', 'webui_log', 'webui_log']);
    expect(sent.map((s) => s[1])).toEqual([
      { level: 'warn', msg: 'disk low', args: [42] },
      { level: 'log', msg: '{"a":1}' },
      { level: 'error', msg: 'failed', args: [{ name: 'TypeError', message: 'bad', stack: err.stack }] },
      { level: 'info', msg: '[object Object]' },
    ]);
    expect(printed[0]).toEqual(['warn', 'disk low', 42]);
    expect(printed.length).toBe(4);
  });

  it('keeps the first 500 lines made before the shell loads, in order', async () => {
    const { sent, release } = mirrorWithLateShell();
    for (let i = 0; i < 600; i++) console.debug(`line ${i}`);
    expect(sent).toEqual([]);
    await release();
    expect(sent.length).toBe(500);
    expect(sent[0][1].msg).toBe('line 0');
    expect(sent[499][1].msg).toBe('line 499');
  });

  it('wraps each console function only once', async () => {
    const a = mirrorWithLateShell();
    const b = mirrorWithLateShell();
    await a.release();
    await b.release();
    console.log('once');
    expect(a.sent.length + b.sent.length).toBe(1);
    expect(printed).toEqual([['log', 'once']]);
  });

  it('a failing webui_log is dropped without a new line', async () => {
    const mirror = createConsoleMirror();
    const invoker = vi.fn(() => Promise.reject(new Error('shell gone')));
    await mirror.install(() => invoker);
    const rejections = [];
    const onRejection = (e) => rejections.push(e);
    window.addEventListener('unhandledrejection', onRejection);
    console.log('x');
    await new Promise((r) => setTimeout(r, 10));
    window.removeEventListener('unhandledrejection', onRejection);
    expect(invoker).toHaveBeenCalledTimes(1);
    expect(rejections).toEqual([]);
  });

  it('forwards uncaught errors from the window', async () => {
    const { sent, release } = mirrorWithLateShell();
    await release();
    window.dispatchEvent(new ErrorEvent('error', { message: 'boom', filename: 'index.js', lineno: 3, colno: 9 }));
    const entry = sent.find((s) => s[1].msg === 'uncaught: boom');
    expect(entry[1].level).toBe('error');
    expect(entry[1].args[0]).toMatchObject({ filename: 'index.js', lineno: 3, colno: 9 });
  });

  it.each([
    ['error without stack', Object.assign(new Error('m'), { stack: undefined }), 'Error: m'],
    ['object with message', { message: 'x' }, 'Error: x'],
    ['named error', Object.assign(new RangeError('r'), { stack: 'S' }), 'RangeError: r\nS'],
    ['plain value', { code: 3 }, '{"code":3}'],
    ['text', 'why', '"why"'],
  ])('describes a rejection: %s', (_, reason, text) => {
    expect(describeRejection(reason)).toBe(text);
  });
});
