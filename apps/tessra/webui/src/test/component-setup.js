// What the component tests set up alike: identifiers, a settled render, a backend of
// plain handlers for the connection store, and the stores (and schema caches) put back
// as they were before each test. Import it after the test's vi.mock of shell/ipc.js.
import { act } from '@testing-library/react';
import { beforeEach, vi } from 'vitest';
import { useConnectionStore } from '../stores/connection.js';
import { useUiStore } from '../stores/ui.js';
import { Bytes32 } from '../lib/bytes32.js';

export const id = (n) => new Bytes32(new Uint8Array(32).fill(n));
export const hex = (n) => n.toString(16).padStart(2, '0').repeat(32);
// Ids compare by their hex (a Bytes32 caches its text once asked for it).
export const plain = (v) => JSON.parse(JSON.stringify(v));
export const toasts = () => useUiStore.getState().toast.items.map((t) => [t.type, t.message]);

// Lets `rounds` turns of pending promises and zero timers run.
export async function flush(rounds = 1) {
  for (let i = 0; i < rounds; i++) await act(() => new Promise((r) => setTimeout(r, 0)));
}

// An rpc answering op by handlers[op](args) -> [err, data], and by missing(op) when
// there is no handler; `calls` holds every [op, args] in order.
export function fakeBackend(handlers, missing = () => [undefined, null]) {
  const calls = [];
  const rpc = {
    request: vi.fn(async (op, args) => {
      calls.push([op, args]);
      const h = handlers[op];
      return h ? h(args) : missing(op);
    }),
  };
  return { rpc, calls };
}

// The reply of a backend that has no such method.
export const noMethod = (op) => [{ code: 300, msg: `No method found: ${op}` }];

const connInitial = useConnectionStore.getState();
const uiInitial = useUiStore.getState();

// Before each test: the stores as they started, `caches` (Maps) emptied, the console
// methods named in `quiet` silenced.
export function setUpEachTest({ caches = [], quiet = [] } = {}) {
  beforeEach(() => {
    useConnectionStore.setState(connInitial, true);
    useUiStore.setState(uiInitial, true);
    for (const c of caches) c.clear();
    for (const name of quiet) vi.spyOn(console, name).mockImplementation(() => {});
  });
}
