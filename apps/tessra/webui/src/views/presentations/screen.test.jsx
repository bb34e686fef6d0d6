import { describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { createFakeShell } from '../../test/fake-shell.js';

const shell = createFakeShell();
vi.mock('../../shell/ipc.js', () => shell.ipc);

const { useConnectionStore } = await import('../../stores/connection.js');
const { useUiStore } = await import('../../stores/ui.js');
const { toHex } = await import('../../lib/bytes32.js');
const { PresentationsScreen } = await import('./PresentationsScreen.jsx');
const { MembersPanel } = await import('../../components/MembersPanel.jsx');
const { InvitePicker } = await import('../../components/InvitePicker.jsx');
const { PRESENTATION_WRITE_RULES } = await import('../../lib/slides-document.js');
const { fakeBackend, flush, id, setUpEachTest, toasts } = await import('../../test/component-setup.js');

const me = id(1);

// A backend of plain handlers: op -> (args) => [err, data]; every call recorded.
function connect(handlers, extra = {}) {
  const { rpc, calls } = fakeBackend({ 'schema.capabilities': () => [undefined, { actions: [{ key: 'members' }] }], ...handlers });
  const contacts = extra.contacts || [{ uid: me, name: 'Me' }];
  useConnectionStore.setState({
    rpc,
    identity: contacts[0],
    contacts,
    contactMap: new Map(contacts.map((c) => [toHex(c.uid), c])),
    onlineStatus: new Map(extra.online || []),
  });
  return calls;
}

const file = (name, text, type = 'application/json') => new File([text], name, { type });
const deck = {
  slides: [
    { id: 'a', position: { x: 0, y: 0 }, element: { type: 'title-screen', lines: ['# Hello'] } },
    { id: 'b', position: { x: 1000, y: 0 }, element: { type: 'statement', heading: 'Middle' } },
    { id: 'c', position: { x: 2000, y: 0 }, element: {} },
  ],
  settings: { width: 1600 },
  tags: ['t'],
};

async function choose(files) {
  const input = screen.getByTestId('presentation-import-input');
  Object.defineProperty(input, 'files', { value: files, configurable: true });
  fireEvent.change(input);
  await flush();
  await flush();
}

setUpEachTest({ quiet: ['log', 'error'] });

describe('PresentationsScreen', () => {
  it('imports a deck file, naming it from the file when it has no title', async () => {
    const calls = connect({ 'presentation.list': () => [undefined, []], 'document.add': () => [undefined, id(9)] });
    render(<PresentationsScreen />);
    await flush();
    expect(screen.getByTestId('presentations-empty').textContent).toBe('No presentations yet.');
    await choose([file('Deck.JSON', JSON.stringify(deck))]);
    expect(toasts()).toEqual([['success', 'Imported "Deck" with 3 slides']]);
    const [, args] = calls.find(([op]) => op === 'document.add');
    expect(args[0]).toBe(me);
    expect(args[1]).toBe('presentation');
    expect(args[2]).toEqual({
      uid: me,
      name: 'Deck',
      members: [{ userId: me, role: 'admin' }],
      share: { self: true },
      write: PRESENTATION_WRITE_RULES,
      slides: deck.slides,
      settings: deck.settings,
      tags: ['t'],
    });
  });

  it.each([
    ['bad.json', '{"slides": {}}', 'Invalid presentation JSON \u2014 no slides array'],
    ['bad.json', '{nope', /^Failed to parse JSON: /],
  ])('refuses %s %s without calling the backend', async (name, text, message) => {
    const calls = connect({ 'presentation.list': () => [undefined, []] });
    render(<PresentationsScreen />);
    await flush();
    await choose([file(name, text)]);
    expect(calls.filter(([op]) => op === 'document.add')).toEqual([]);
    expect(toasts()).toHaveLength(1);
    expect(toasts()[0][0]).toBe('error');
    expect(toasts()[0][1]).toMatch(message);
  });

  it('refuses a dropped PNG and imports a dropped deck', async () => {
    connect({ 'presentation.list': () => [undefined, []], 'document.add': () => [undefined, id(9)] });
    render(<PresentationsScreen />);
    await flush();
    const target = screen.getByTestId('presentations-screen');
    fireEvent.drop(target, { dataTransfer: { files: [file('x.png', 'png', 'image/png')] } });
    await flush();
    fireEvent.drop(target, { dataTransfer: { files: [file('in.json', JSON.stringify({ ...deck, title: 'Talk' }))] } });
    await flush();
    await flush();
    expect(toasts()).toEqual([
      ['error', 'Drop a .json presentation file'],
      ['success', 'Imported "Talk" with 3 slides'],
    ]);
  });

  it('a number too large to store is left out and named, and the rest of the deck is imported', async () => {
    const calls = connect({ 'presentation.list': () => [undefined, []], 'document.add': () => [undefined, id(9)] });
    render(<PresentationsScreen />);
    await flush();
    const text = JSON.stringify({ ...deck, title: 'Big' }).replace('"x":1000', '"x":1e999');
    await choose([file('big.json', text)]);
    expect(toasts()).toEqual([
      ['info', 'Imported "Big" with 3 slides, leaving out 1 value too large to store: slides[1].position.x'],
    ]);
    const [, args] = calls.find(([op]) => op === 'document.add');
    expect(args[2].slides.map((sl) => sl.position)).toEqual([{ x: 0, y: 0 }, { y: 0 }, { x: 2000, y: 0 }]);
    expect(args[2].settings).toEqual({ width: 1600 });
  });

  it('creates by name and shows the list, detail, preview and slide titles', async () => {
    const rows = [
      { hash: id(7), name: 'One', slides: [deck.slides[0]], members: [{ userId: me, role: 'admin' }] },
      { hash: id(8), name: 'Empty' },
    ];
    const calls = connect({ 'presentation.list': () => [undefined, rows], 'document.add': () => [undefined, id(9)] });
    render(<PresentationsScreen />);
    await flush();
    const input = screen.getByTestId('presentation-name-input');
    expect(screen.getByTestId('presentation-create-button').disabled).toBe(true);
    fireEvent.change(input, { target: { value: '  Fresh  ' } });
    fireEvent.submit(input.closest('form'));
    await flush();
    const add = calls.find(([op]) => op === 'document.add');
    expect(add[1][2].name).toBe('Fresh');
    expect(input.value).toBe('');
    fireEvent.click(screen.getByTestId('presentation-inspect-07070707'));
    expect(useUiStore.getState().modal.stack).toHaveLength(1);
    expect(screen.getByTestId('no-presentation-selected')).toBeTruthy();
    act(() => useUiStore.getState().modal.closeAll());

    expect(screen.getByTestId('presentation-item-07070707').textContent).toContain('1 slide');
    expect(screen.getByTestId('presentation-item-08080808').textContent).toContain('0 slides');
    expect(screen.getByTestId('no-presentation-selected')).toBeTruthy();
    fireEvent.click(screen.getByTestId('presentation-item-08080808'));
    expect(screen.getByTestId('slides-empty').textContent).toBe('No slides yet.');
    expect(screen.getByTestId('presentation-play-button').disabled).toBe(true);
    expect(screen.getByTestId('presentation-members-button').textContent).toContain('0 members');

    fireEvent.click(screen.getByTestId('presentation-item-07070707'));
    expect(screen.getByTestId('presentation-preview').querySelector('.presentation-embedded .step.active')).toBeTruthy();
    expect(screen.getByTestId('slide-list').textContent).toBe('1TitleHello');

    fireEvent.click(screen.getByTestId('presentation-play-button'));
    const player = screen.getByTestId('presentation-player-fullscreen');
    fireEvent.keyDown(player, { key: 'Escape' });
    expect(screen.queryByTestId('presentation-player-fullscreen')).toBeNull();
    expect(screen.getByTestId('presentation-detail').querySelector('h2').textContent).toBe('One');
  });

  it('shows a failed create as a toast and keeps the name', async () => {
    connect({ 'presentation.list': () => [undefined, []], 'document.add': () => [{ code: 1, msg: 'no' }, null] });
    render(<PresentationsScreen />);
    await flush();
    const input = screen.getByTestId('presentation-name-input');
    fireEvent.change(input, { target: { value: 'X' } });
    fireEvent.submit(input.closest('form'));
    await flush();
    expect(toasts()).toEqual([['error', 'Failed to create presentation']]);
    expect(input.value).toBe('X');
  });
});

describe('MembersPanel', () => {
  const bob = id(2);
  const carol = id(3);
  const members = [
    { userId: me, role: 'admin' },
    { userId: bob, role: 'member' },
    { userId: carol, role: 'member' },
  ];
  const history = [
    { userId: me, addedAt: Date.UTC(2026, 11, 14, 12), addedBy: me },
    { userId: bob, addedAt: Date.UTC(2026, 0, 2, 12), addedBy: me, removedAt: 5 },
    { userId: bob, addedAt: Date.UTC(2026, 11, 15, 12), addedBy: me },
    { userId: carol, addedAt: 1, addedBy: me, removedAt: 2 },
  ];
  const panel = (props = {}) => (
    <MembersPanel
      contextType="presentation"
      contextHash={id(7)}
      contextName="Deck"
      members={members}
      write={PRESENTATION_WRITE_RULES}
      onMembersChanged={props.onMembersChanged || (() => {})}
    />
  );

  it('shows roles, join dates and controls only on others, and edits roles', async () => {
    const onMembersChanged = vi.fn();
    const calls = connect(
      { 'schema.temporal': () => [undefined, history], 'document.edit': () => [undefined, null] },
      { contacts: [{ uid: me, name: 'Me' }, { uid: bob, name: 'Bob' }], online: [[toHex(bob), true]] },
    );
    render(panel({ onMembersChanged }));
    await flush();
    const temporal = calls.find(([op]) => op === 'schema.temporal');
    expect([temporal[1][0], toHex(temporal[1][1])]).toEqual(['presentation_members', toHex(id(7))]);
    const row = (n) => screen.getByTestId(`member-${toHex(id(n)).slice(0, 8)}`);
    expect(row(1).textContent).toContain('you');
    expect(row(1).textContent).toContain('Joined Dec 14, 2026');
    expect(row(1).textContent).not.toContain('added by');
    expect(row(1).querySelector('select')).toBeNull();
    expect(row(2).textContent).toContain('Joined Dec 15, 2026 · added by Me');
    expect(row(2).querySelector('.online-dot')).toBeTruthy();
    expect(row(3).textContent).toContain('03030303...');
    expect(row(3).textContent).not.toContain('Joined');
    expect(screen.getByText('3 members')).toBeTruthy();
    fireEvent.click(row(2).querySelector('.member-info'));
    expect(useUiStore.getState().aside.stack).toHaveLength(1);

    fireEvent.change(row(2).querySelector('select'), { target: { value: 'admin' } });
    await flush();
    // Compared as sent: a Bytes32 keeps its hex text once asked for it.
    const sent = (v) => JSON.parse(JSON.stringify(v));
    expect(sent(calls.find(([op]) => op === 'document.edit')[1])).toEqual(sent([
      me,
      { hash: id(7), 'members.userId': bob },
      { $set: { 'members.$.role': 'admin' } },
    ]));
    expect(onMembersChanged).toHaveBeenCalledTimes(1);
  });

  it('follows the context\'s members while it stays open', async () => {
    let now = [members[0]];
    connect({ 'document.get': () => [undefined, { members: now }] });
    render(
      <MembersPanel contextType="presentation" contextHash={id(7)} contextName="Deck" members={[members[0]]}
        write={PRESENTATION_WRITE_RULES} />,
    );
    await flush();
    expect(screen.getByText('1 member')).toBeTruthy();
    now = members.slice(0, 2);
    act(() => useConnectionStore.getState().document.change());
    await flush();
    expect(screen.getByText('2 members')).toBeTruthy();
    expect(screen.getByTestId(`member-${toHex(bob).slice(0, 8)}`)).toBeTruthy();
  });

  it('offers no controls to a plain member', async () => {
    connect({}, { contacts: [{ uid: bob, name: 'Bob' }] });
    render(panel());
    await flush();
    expect(screen.queryByTestId('members-panel-invite')).toBeNull();
    expect(screen.queryByTitle('Remove member')).toBeNull();
  });

  it('invite picker lists contacts who are not members, filters, and sends once', async () => {
    const dave = id(4);
    const calls = connect(
      { 'document.add': () => [undefined, id(9)] },
      { contacts: [{ uid: me, name: 'Me' }, { uid: bob, name: 'Bob' }, { uid: dave, name: 'Dave' }] },
    );
    const onInviteSent = vi.fn();
    render(<InvitePicker contextType="presentation" contextHash={id(7)} contextName="Deck" existingMembers={[me, bob]} onInviteSent={onInviteSent} />);
    const list = screen.getByTestId('invite-contact-list');
    expect(list.textContent).toContain('Dave');
    // A named contact reads by name alone, without its key in hex.
    expect(list.textContent).not.toContain('040404');
    expect(list.textContent).not.toContain('Bob');
    expect(list.textContent).not.toContain('Me');
    fireEvent.change(screen.getByTestId('invite-search-input'), { target: { value: 'zed' } });
    expect(list.textContent).toBe('No matching contacts');
    fireEvent.change(screen.getByTestId('invite-search-input'), { target: { value: 'DA' } });
    fireEvent.click(screen.getByTestId('invite-send-04040404'));
    // The send goes through a few promise turns: wait for its toast, not a fixed turn.
    await waitFor(() => expect(toasts()).toEqual([['success', 'Invite sent to Dave']]), { timeout: 10000 });
    const [, args] = calls.find(([op]) => op === 'document.add');
    expect(args[1]).toBe('invite');
    expect(args[2]).toMatchObject({ context: id(7), contextType: 'presentation', contextName: 'Deck', invitee: dave, status: 'pending' });
    expect(Object.keys(args[2].share.users)).toEqual([toHex(me), toHex(dave)]);
    expect(toasts()).toEqual([['success', 'Invite sent to Dave']]);
    expect(onInviteSent).toHaveBeenCalledTimes(1);
    expect(screen.queryByTestId('invite-send-04040404')).toBeNull();
    expect(screen.getByTestId('invite-contact-04040404').textContent).toContain('Sent');
  });
});
