import { describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen } from '@testing-library/react';
import { decode } from 'cbor2';
import { createFakeShell } from '../../test/fake-shell.js';

const shell = createFakeShell();
vi.mock('../../shell/ipc.js', () => shell.ipc);

const { useConnectionStore } = await import('../../stores/connection.js');
const { useUiStore } = await import('../../stores/ui.js');
const { Bytes32, bytesToIds } = await import('../../lib/bytes32.js');
const { JsonTree } = await import('../../components/JsonTree.jsx');
const { DocumentInspector, SharingSummary, editPayload } = await import('./DocumentInspector.jsx');
const { fakeBackend, flush, hex, id, noMethod, setUpEachTest } = await import('../../test/component-setup.js');

// The backend as the connection sees it: op -> (args) => [err, data].
function backend(handlers) {
  const { rpc, calls } = fakeBackend(handlers, noMethod);
  useConnectionStore.setState({ rpc, identity: { uid: id(1), name: 'Me' }, contacts: [{ uid: id(1), name: 'Me' }] });
  return calls;
}

setUpEachTest();

describe('JsonTree of decoded values', () => {
  it('a tag-1 date shows its text form, not an empty map', () => {
    const date = decode(Uint8Array.from([0xc1, 0x1a, 0x51, 0x4b, 0x67, 0xb0]));
    const { container } = render(<JsonTree data={{ at: date }} />);
    expect(container.textContent).toBe(`{at: ${String(new Date(1363896240000))}}`);
  });

  it('a Map from non-text keys shows its entries', () => {
    // {1: "a", true: "b"}
    const map = decode(Uint8Array.from([0xa2, 0x01, 0x61, 0x61, 0xf5, 0x61, 0x62]));
    expect(map).toBeInstanceOf(Map);
    const { container } = render(<JsonTree data={map} />);
    expect(container.textContent).toBe('{1: "a",true: "b"}');
    const { container: empty } = render(<JsonTree data={new Map()} />);
    expect(empty.textContent).toBe('{}');
  });

  it('a Map under a collapsed key counts as a map', () => {
    const { container } = render(<JsonTree data={{ share: new Map([['public', 1]]), when: new Date(0) }} collapsedKeys={['share', 'when']} />);
    expect(container.textContent).toBe(`{share: {\u2026},when: ${String(new Date(0))}}`);
    fireEvent.click(screen.getByTitle('Click to expand'));
    expect(container.textContent).toContain('{public: 1}');
  });
});

function inspectReply(edits, editCount) {
  return bytesToIds({
    type: 'post',
    hash: new Uint8Array(32).fill(0xaa),
    owner: new Uint8Array(32).fill(1),
    created: 1000,
    updated: 1000,
    share: { self: true },
    versions: {
      original: { _type: 'post', title: 'First', share: { public: {} } },
      edits,
      states: edits.map((_, i) => ({ _type: 'post', title: `v${i}` })),
      editCount,
    },
    signatures: [{ uid: new Uint8Array(32).fill(1), algo: 'ed25519', sign: new Uint8Array(64).fill(0xcd), claim: new TextEncoder().encode('me') }],
    raw: { title: 'x' },
  });
}

const edit = (n) => ({
  hash: new Uint8Array(32).fill(n),
  uid: new Uint8Array(32).fill(1),
  time: n,
  update: { $set: { title: `v${n}` } },
  updatedAt: n,
  received: n,
  signed: true,
});

describe('DocumentInspector', () => {
  it('shows versions page by page, signatures and the overview', async () => {
    const all = Array.from({ length: 120 }, (_, i) => edit(i + 1));
    const calls = backend({
      'debug.document.inspect': () => [null, inspectReply(all.slice(0, 50), 120)],
      'debug.document.edits': ([, n, skip]) => [null, bytesToIds({ edits: all.slice(skip, skip + n), states: [] })],
      'profile.get': () => [null, { name: 'Ada' }],
    });
    render(<DocumentInspector hash={'aa'.repeat(32)} />);
    await flush();
    expect(calls[0][0]).toBe('debug.document.inspect');
    expect(calls[0][1][0]).toBeInstanceOf(Bytes32);
    const ins = screen.getByTestId('document-inspector');
    expect(ins.textContent).toContain('Type: post');
    expect(ins.textContent).toContain('aaaaaaaaaaaa...aaaaaaaaaaaa');
    expect(ins.textContent).not.toContain('Updated:');
    // own identity through the contacts
    expect(ins.textContent).toContain('Owner: Me');
    // self-share shows both lines
    expect(ins.textContent).toContain('Self (owner devices)');
    expect(ins.textContent).toContain('Private (owner only)');
    // signatures open at start
    const sig = screen.getByTestId('signature-1');
    expect(sig.textContent).toContain('Signer (uid): 010101010101...010101010101');
    expect(sig.textContent).toContain('Algorithm: ed25519');
    expect(sig.textContent).toContain('Claim: me');
    expect(sig.textContent).toContain(`Signature: ${'cd'.repeat(8)}...${'cd'.repeat(8)}`);

    const history = screen.getByTestId('inspector-section-Version History');
    expect(history.textContent).toContain('50 / 120');
    fireEvent.click(history.querySelector('button'));
    expect(screen.getByTestId('version-original').textContent).not.toContain('_type');
    expect(screen.getByTestId('version-original').textContent).toContain('share: {\u2026}');
    expect(screen.getByTestId('version-edit-0').textContent).toContain('$set');
    expect(screen.getByTestId('version-edit-0').textContent).toContain('Resulting content');
    fireEvent.click(screen.getByText('Load more (70 remaining)'));
    await flush();
    expect(calls.at(-1)[0]).toBe('debug.document.edits');
    expect(calls.at(-1)[1].slice(1)).toEqual([50, 50]);
    expect(history.textContent).toContain('100 / 120');
    fireEvent.click(screen.getByText('Load more (20 remaining)'));
    await flush();
    expect(history.textContent).toContain('120 / 120');
    expect(screen.queryByText(/Load more/)).toBeNull();
    // 120 edits drawn twice is slow under jsdom on a loaded machine.
  }, 60000);

  it('an edit the replay kept aside says so, with why', async () => {
    const aside = { ...edit(2), update: { $inc: { title: 1 } }, keptAside: 'operator: $inc on non-numeric field' };
    backend({
      'debug.document.inspect': () => [null, inspectReply([aside, edit(1)], 2)],
      'profile.get': () => [null, { name: 'Ada' }],
    });
    render(<DocumentInspector hash={'aa'.repeat(32)} />);
    await flush();
    fireEvent.click(screen.getByTestId('inspector-section-Version History').querySelector('button'));
    expect(screen.getByTestId('version-edit-0').textContent).toContain('kept aside: operator: $inc on non-numeric field');
    expect(screen.getByTestId('version-edit-1').textContent).not.toContain('kept aside');
  });

  it('Verify All marks each signature; an error reply leaves no badge', async () => {
    let verify = [null, { signatures: [{ valid: true }] }];
    backend({ 'debug.document.inspect': () => [null, inspectReply([], 0)], 'debug.document.verify': () => verify });
    render(<DocumentInspector hash={id(0xaa)} />);
    await flush();
    verify = [{ code: 300, msg: 'No method found: debug.document.verify' }];
    fireEvent.click(screen.getByText('Verify All'));
    await flush();
    expect(screen.getByTestId('signature-1').textContent).not.toMatch(/Valid|Invalid|Unknown/);
    verify = [null, { signatures: [{ valid: true }] }];
    fireEvent.click(screen.getByText('Verify All'));
    await flush();
    expect(screen.getByTestId('signature-1').textContent).toContain('Valid');
  });

  it('a purge answered with an error shows its message in place of the view', async () => {
    const calls = backend({ 'debug.document.inspect': () => [null, inspectReply([], 0)] });
    render(<DocumentInspector hash={'aa'.repeat(32)} />);
    await flush();
    fireEvent.click(screen.getByTitle('Purge from local DB (permanent)'));
    const asked = useUiStore.getState().confirm.current.options;
    expect(asked).toMatchObject({ title: 'Purge from Local DB', confirmText: 'Purge', danger: true });
    expect(asked.message).toContain('removes the post and its children');
    await act(async () => useUiStore.getState().confirm._resolve(true));
    await flush();
    expect(calls.at(-1)[0]).toBe('document.purge');
    expect(screen.getByTestId('document-inspector').textContent).toBe('Document InspectorNo method found: document.purge');
  });

  it('a load error replaces the view', async () => {
    backend({ 'debug.document.inspect': () => [{ code: 404, msg: 'document not found' }] });
    render(<DocumentInspector hash={'aa'.repeat(32)} />);
    await flush();
    expect(screen.getByTestId('document-inspector').textContent).toBe('Document Inspectordocument not found');
  });
});

describe('SharingSummary', () => {
  it.each([
    ['a referenced share', [null, { type: 'discussion', share: { public: { license: 'SRL' } } }], ['Inherited from discussion: bbbbbbbb...bbbbbbbb', 'Public', 'SRL']],
    ['a referenced document without share', [null, { type: 'discussion' }], ['References: bbbbbbbb...bbbbbbbb (could not resolve)']],
    ['an error reply', [{ code: 404, msg: 'x' }], ['(could not resolve)']],
  ])('%s', async (_, reply, texts) => {
    const calls = backend({ 'debug.document.inspect': () => reply });
    const { container } = render(<SharingSummary share={{ ref: 'bb'.repeat(32) }} rpc={useConnectionStore.getState().rpc} />);
    await flush();
    expect(calls[0][1][0].toString()).toBe('bb'.repeat(32));
    for (const t of texts) expect(container.textContent).toContain(t);
  });

  it('users are listed by name with their licence', async () => {
    backend({ 'profile.get': () => [null, { name: 'Bea' }] });
    const { container } = render(<SharingSummary share={{ users: { [hex(2)]: { license: 'SRL' } } }} rpc={useConnectionStore.getState().rpc} />);
    await flush();
    expect(container.textContent.trim()).toBe('Shared with 1 user(s)Bea SRL');
  });
});

describe('edit payload', () => {
  it.each([
    [{ uid: 1, time: 2, $set: { a: 1 }, x: 3 }, { $set: { a: 1 } }],
    [{ uid: 1, prev: 2, root: 3, time: 4, _type: 't', hash: 5, depth: 1, update: { $inc: { n: 1 } }, signed: true }, { update: { $inc: { n: 1 } }, signed: true }],
  ])('entry %#', (entry, payload) => {
    expect(editPayload(entry)).toEqual(payload);
  });
});
