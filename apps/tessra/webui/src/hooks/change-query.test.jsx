import { describe, expect, it, vi } from 'vitest';
import { act, render } from '@testing-library/react';
import { useState } from 'react';
import { createFakeShell } from '../test/fake-shell.js';

const shell = createFakeShell();
vi.mock('../shell/ipc.js', () => shell.ipc);

const { useConnectionStore } = await import('../stores/connection.js');
const { useChangeQuery } = await import('./change-query.js');
const { flush, setUpEachTest } = await import('../test/component-setup.js');

setUpEachTest();

// A backend whose answers the test releases one by one, in any order.
function heldBackend() {
  const pending = [];
  const rpc = {
    request: vi.fn((op, args) => new Promise((resolve) => pending.push({ args, answer: (v) => resolve([null, v]) }))),
  };
  return { rpc, pending };
}

// Shows what the last live answer was for the key it was given.
function Reader({ name, seen }) {
  const [value, setValue] = useState(null);
  useChangeQuery(async (rpc, live) => {
    const [, data] = await rpc.request('profile.get', [name]);
    if (live()) setValue(data);
  }, [name]);
  seen.value = value;
  return null;
}

const tick = () => act(() => useConnectionStore.getState().document.change());

describe('useChangeQuery', () => {
  it('reads once the connection is there, and again on every change tick', async () => {
    const seen = {};
    const { rpc, pending } = heldBackend();
    render(<Reader name="a" seen={seen} />);
    await flush();
    expect(pending).toHaveLength(0);
    act(() => useConnectionStore.setState({ rpc }));
    expect(pending.map((p) => p.args)).toEqual([['a']]);
    await act(async () => pending[0].answer('first'));
    expect(seen.value).toBe('first');
    await tick();
    expect(pending).toHaveLength(2);
    await act(async () => pending[1].answer('second'));
    expect(seen.value).toBe('second');
  });

  it.each([
    ['a newer key', (view, seen) => view.rerender(<Reader name="b" seen={seen} />)],
    ['a newer change tick', () => tick()],
  ])('drops the older answer arriving last after %s', async (_, overtake) => {
    const seen = {};
    const { rpc, pending } = heldBackend();
    useConnectionStore.setState({ rpc });
    const view = render(<Reader name="a" seen={seen} />);
    await overtake(view, seen);
    expect(pending).toHaveLength(2);
    await act(async () => pending[1].answer('newer'));
    await act(async () => pending[0].answer('older'));
    expect(seen.value).toBe('newer');
  });

  it('logs a read that throws instead of leaving it unhandled', async () => {
    useConnectionStore.setState({ rpc: heldBackend().rpc });
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    function Thrower() {
      useChangeQuery(() => {
        throw new Error('boom');
      }, []);
      return null;
    }
    render(<Thrower />);
    await flush();
    expect(error).toHaveBeenCalledWith('A read failed:', expect.objectContaining({ message: 'boom' }));
  });
});
