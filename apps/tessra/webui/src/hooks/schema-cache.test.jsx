import { beforeEach, describe, expect, it, vi } from 'vitest';
import { act, render } from '@testing-library/react';
import { createFakeShell } from '../test/fake-shell.js';

const shell = createFakeShell();
vi.mock('../shell/ipc.js', () => shell.ipc);

const { useConnectionStore } = await import('../stores/connection.js');
const { capabilitiesCache, defaultsCache, useAllCapabilities, useTypeCapabilities, useTypeDefaults } = await import('./schema-cache.js');
const initial = useConnectionStore.getState();
const flush = () => act(() => new Promise((r) => setTimeout(r, 0)));

function backend(handlers) {
  const calls = [];
  useConnectionStore.setState({
    rpc: {
      request: vi.fn(async (op, args) => {
        calls.push([op, args]);
        return handlers[op] ? handlers[op](args) : [{ code: 300, msg: `No method found: ${op}` }];
      }),
    },
  });
  return calls;
}

function probe(hook, ...args) {
  const seen = {};
  function Probe() {
    Object.assign(seen, hook(...args));
    return null;
  }
  return { seen, ...render(<Probe />) };
}

beforeEach(() => {
  useConnectionStore.setState(initial, true);
  capabilitiesCache.clear();
  defaultsCache.clear();
});

describe('schema cache', () => {
  it('a type is asked once per page; later hooks read the cache', async () => {
    const calls = backend({ 'schema.capabilities': ([t]) => [null, { meta: { label: { en: t } } }] });
    const first = probe(useTypeCapabilities, 'comment');
    expect(first.seen.loading).toBe(true);
    await flush();
    expect(first.seen).toMatchObject({ typeSchema: { meta: { label: { en: 'comment' } } }, loading: false, error: null });
    const second = probe(useTypeCapabilities, 'comment');
    expect(second.seen.loading).toBe(false);
    await flush();
    expect(calls).toEqual([['schema.capabilities', ['comment']]]);
  });

  it('an error reply of allCapabilities is shown and not asked again by the same instance', async () => {
    const calls = backend({ 'schema.allCapabilities': () => [{ code: 500 }] });
    const { seen } = probe(useAllCapabilities);
    await flush();
    expect(seen).toMatchObject({ loading: false, error: 'Failed to fetch schemas' });
    // A new connection object: the same instance does not ask again; a new one does.
    act(() => useConnectionStore.setState({ rpc: { request: useConnectionStore.getState().rpc.request } }));
    await flush();
    expect(calls.length).toBe(1);
    probe(useAllCapabilities);
    await flush();
    expect(calls.length).toBe(2);
  });

  it('defaults take the write rules and only a truthy public share', async () => {
    backend({
      'schema.writeRules': () => [null, { '*': 'uid' }],
      'schema.capabilities': ([t]) => (t === 'album' ? [null, { share: { public: { license: 'SRL' } } }] : [{ code: 404, msg: 'no' }]),
    });
    const album = probe(useTypeDefaults, 'album');
    const other = probe(useTypeDefaults, 'note');
    await flush();
    expect(album.seen.defaults).toEqual({ write: { '*': 'uid' }, share: { public: { license: 'SRL' } } });
    expect(other.seen.defaults).toEqual({ write: { '*': 'uid' } });
    expect(capabilitiesCache.size).toBe(0);
  });

  it('a failed write-rules reply leaves no defaults', async () => {
    backend({ 'schema.writeRules': () => [{ code: 404 }], 'schema.capabilities': () => [null, {}] });
    const { seen } = probe(useTypeDefaults, 'x');
    await flush();
    expect(seen).toMatchObject({ defaults: null, loading: false, error: 'Failed to fetch write rules' });
  });

  // Both per-type hooks share one cached request: an error reply or a thrown request shows its
  // text (or the hook's own), caches nothing, and a later hook asks again.
  it.each([
    ['capabilities, error reply', useTypeCapabilities, 'typeSchema', { 'schema.capabilities': () => [{ code: 404 }] }, 'Failed to fetch schema'],
    ['capabilities, reply text', useTypeCapabilities, 'typeSchema', { 'schema.capabilities': () => [{ code: 404, msg: 'no such type' }] }, 'no such type'],
    ['capabilities, thrown', useTypeCapabilities, 'typeSchema', { 'schema.capabilities': () => { throw new Error('closed'); } }, 'closed'],
    ['defaults, thrown', useTypeDefaults, 'defaults', { 'schema.writeRules': () => { throw new Error(''); }, 'schema.capabilities': () => [null, {}] }, 'Failed to fetch schema defaults'],
  ])('%s: the error is shown and nothing is cached', async (_, hook, field, handlers, text) => {
    const calls = backend(handlers);
    const { seen } = probe(hook, 'x');
    await flush();
    expect(seen).toMatchObject({ [field]: null, loading: false, error: text });
    const asked = calls.length;
    probe(hook, 'x');
    await flush();
    expect(calls.length).toBe(asked * 2);
  });

  // The older request answers after the newer one: the hook shows the newer key's answer,
  // and the older answer is still cached under its own key.
  it.each([
    ['capabilities', useTypeCapabilities, 'typeSchema', (t) => ({ meta: { label: { en: t } } })],
    ['defaults', useTypeDefaults, 'defaults', (t) => ({ write: { '*': t } })],
  ])('%s: an answer for a key left behind never shows for the newer key', async (_, hook, field, answer) => {
    const pending = {};
    const held = (t, value) => new Promise((resolve) => (pending[t] = () => resolve([null, value])));
    backend({
      'schema.capabilities': ([t]) => (field === 'typeSchema' ? held(t, answer(t)) : [null, {}]),
      'schema.writeRules': ([t]) => held(t, { '*': t }),
    });
    const seen = {};
    function Probe({ type }) {
      Object.assign(seen, hook(type));
      return null;
    }
    const view = render(<Probe type="album" />);
    await flush();
    view.rerender(<Probe type="playlist" />);
    await flush();
    expect(seen).toMatchObject({ [field]: null, loading: true });
    await act(async () => pending.playlist());
    await flush();
    expect(seen[field]).toEqual(answer('playlist'));
    await act(async () => pending.album());
    await flush();
    expect(seen).toMatchObject({ [field]: answer('playlist'), loading: false, error: null });
    const cache = field === 'typeSchema' ? capabilitiesCache : defaultsCache;
    expect(cache.get('album')).toEqual(answer('album'));
  });
});
