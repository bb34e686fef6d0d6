import { afterEach, describe, expect, it, vi } from 'vitest';
import { Channel, currentWindow, invoke } from './ipc.js';

function installBridge() {
  const callbacks = new Map();
  const b = {
    invoke: vi.fn(async () => null),
    registerChannel: vi.fn((cb) => {
      const id = callbacks.size + 1;
      callbacks.set(id, cb);
      return id;
    }),
    unregisterChannel: vi.fn((id) => callbacks.delete(id)),
    callbacks,
  };
  window.__webviewShell = b;
  return b;
}

afterEach(() => {
  delete window.__webviewShell;
});

describe('shell transport', () => {
  it('fails clearly without the shell bridge', async () => {
    await expect(invoke('rpc_init', {})).rejects.toThrow('the webview shell is not available in this page');
  });

  it('passes raw bytes and headers through, and window operations as plugin commands', async () => {
    const b = installBridge();
    const body = Uint8Array.of(1, 2);
    await invoke('files_ingest_bytes', body, { headers: { 'x-file-name': 'a.png' } });
    await currentWindow.toggleMaximize();
    expect(b.invoke.mock.calls).toEqual([
      ['files_ingest_bytes', body, { headers: { 'x-file-name': 'a.png' } }],
      ['plugin:window|toggle_maximize', {}, {}],
    ]);
  });

  it('a channel serialises as its token and hands messages to onmessage', () => {
    const b = installBridge();
    const ch = new Channel();
    const got = [];
    ch.onmessage = (bytes) => got.push(bytes);
    expect(JSON.stringify({ channel: ch })).toBe('{"channel":{"$channel":1}}');
    b.callbacks.get(1)(Uint8Array.of(9));
    expect(got).toEqual([Uint8Array.of(9)]);
  });
});
