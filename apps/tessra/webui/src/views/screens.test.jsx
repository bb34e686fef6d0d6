import { describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { createFakeShell } from '../test/fake-shell.js';

const shell = createFakeShell();
vi.mock('../shell/ipc.js', () => shell.ipc);

const { useConnectionStore } = await import('../stores/connection.js');
const { useUiStore } = await import('../stores/ui.js');
const { capabilitiesCache, defaultsCache } = await import('../hooks/schema-cache.js');
const { PeopleScreen, ProfileForm } = await import('./people/PeopleScreen.jsx');
const { SettingsScreen } = await import('./settings/SettingsScreen.jsx');
const { SchemaExplorer } = await import('./settings/SchemaExplorer.jsx');
const { SchemaForm } = await import('./settings/SchemaForm.jsx');
const { ConfirmDialog } = await import('../app/ConfirmDialog.jsx');
const { fakeBackend, flush, hex, id, noMethod, plain, setUpEachTest } = await import('../test/component-setup.js');

function backend(handlers, identity = { uid: id(1), name: 'Me', privkey: true, contacts: [] }) {
  const { rpc, calls } = fakeBackend(handlers, noMethod);
  useConnectionStore.setState({ rpc, identity });
  return calls;
}

function identities(list) {
  useConnectionStore.setState({ contacts: list, contactMap: new Map(list.map((c) => [String(c.uid), c])) });
}

setUpEachTest({ caches: [capabilitiesCache, defaultsCache], quiet: ['log', 'error'] });

describe('PeopleScreen', () => {
  const me = { uid: id(1), name: 'Ada', privkey: true, contacts: [id(2), id(3)] };
  const bob = { uid: id(2), name: 'Bob', contacts: [] };
  const cy = { uid: id(3), name: 'Cy', contacts: [] };
  const invite = { hash: id(7), status: 'pending', invitee: id(1), uid: id(2), luid: id(1), contextName: 'Trip', contextType: 'album' };

  it('shows a section per own identity with its contacts online state and invitations, and accepts', async () => {
    let answer;
    const calls = backend({
      'profile.get': ([uid]) => [null, String(uid) === hex(2) ? { alias: 'Bobby', status: 'away' } : null],
      'invite.list': () => [null, [invite, { ...invite, hash: id(8), status: 'declined' }]],
      'invite.accept': () => new Promise((r) => (answer = r)),
    });
    identities([me, bob, cy]);
    useConnectionStore.setState({ onlineStatus: new Map([[hex(2), true], [hex(3), false]]) });
    render(<PeopleScreen />);
    await flush();
    const section = screen.getByTestId(`people-section-${hex(1)}`);
    expect(within(section).getByTestId(`people-count-${hex(1)}`).textContent).toBe('2');
    expect(screen.getByTestId('contact-Bob').getAttribute('data-online')).toBe('true');
    expect(screen.getByTestId('contact-Bob').textContent).toContain('Bobby');
    expect(screen.getByTestId('contact-Cy').getAttribute('data-online')).toBe('false');
    expect(screen.queryByTestId(`invite-item-${hex(8)}`)).toBeNull();
    expect(screen.getByTestId(`invite-item-${hex(7)}`).textContent).toContain('album · from Bobby');

    fireEvent.click(screen.getByTestId(`invite-accept-${hex(7)}`));
    await flush();
    expect(screen.getByTestId(`invite-accept-${hex(7)}`).disabled).toBe(true);
    expect(screen.getByTestId(`invite-decline-${hex(7)}`).disabled).toBe(true);
    expect(plain(calls.find(([op]) => op === 'invite.accept')[1])).toEqual([hex(1), hex(7)]);
    await act(async () => answer([null, true]));
    await flush();
    expect(screen.queryByTestId(`invite-item-${hex(7)}`)).toBeNull();
    expect(useUiStore.getState().toast.items.map((t) => t.message)).toContain('Joined "Trip"');
  });

  it('filters contacts by search while the badge counts all, and keeps invitations when collapsed', async () => {
    backend({ 'profile.get': () => [null, null], 'invite.list': () => [null, [invite]] });
    identities([me, bob, cy]);
    render(<PeopleScreen />);
    await flush();
    fireEvent.change(screen.getByTestId('people-search'), { target: { value: 'cy' } });
    expect(screen.queryByTestId('contact-Bob')).toBeNull();
    expect(screen.getByTestId('contact-Cy')).toBeTruthy();
    expect(screen.getByTestId(`people-count-${hex(1)}`).textContent).toBe('2');
    fireEvent.change(screen.getByTestId('people-search'), { target: { value: '' } });
    fireEvent.click(screen.getByText('Ada'));
    expect(screen.queryByTestId('contact-Bob')).toBeNull();
    expect(screen.getByTestId(`invite-item-${hex(7)}`)).toBeTruthy();
  });

  it('reports a failed accept and leaves the invitation', async () => {
    backend({ 'profile.get': () => [null, null], 'invite.list': () => [null, [invite]], 'invite.accept': () => [{ code: 500, msg: 'boom' }] });
    identities([me, bob]);
    render(<PeopleScreen />);
    await flush();
    fireEvent.click(screen.getByTestId(`invite-accept-${hex(7)}`));
    await flush();
    expect(screen.getByTestId(`invite-accept-${hex(7)}`).disabled).toBe(false);
    expect(useUiStore.getState().toast.items.map((t) => t.message)).toContain('Failed to accept invite: boom');
  });

  it('shows "No identities" without an own identity', async () => {
    backend({ 'invite.list': () => [null, []] });
    identities([bob]);
    render(<PeopleScreen />);
    await flush();
    expect(screen.getByText('No identities')).toBeTruthy();
  });
  it('shows a profile that changed while the screen is open, with no reload', async () => {
    let alias = 'Bobby';
    backend({
      'profile.get': ([uid]) => [null, String(uid) === hex(2) ? { alias, image: { hash: id(9) } } : null],
      'invite.list': () => [null, []],
    });
    identities([me, bob, cy]);
    render(<PeopleScreen />);
    await flush();
    expect(screen.getByTestId('contact-Bob').textContent).toContain('Bobby');
    expect(screen.getByTestId('contact-Bob').querySelector('img').className).toBe('person-avatar');
    alias = 'Robert';
    await act(async () => useConnectionStore.getState().document.change());
    await flush();
    expect(screen.getByTestId('contact-Bob').textContent).toContain('Robert');
    fireEvent.change(screen.getByTestId('people-search'), { target: { value: 'robe' } });
    expect(screen.getByTestId('contact-Bob')).toBeTruthy();
    expect(screen.queryByTestId('contact-Cy')).toBeNull();
  });
});

describe('ProfileForm', () => {
  it('opens the name field with the name shown now', async () => {
    const cases = [
      ['an identity without a profile', null, 'Ada'],
      ['a profile without an alias', { hash: id(5), uid: id(1), status: 'x' }, 'Ada'],
      ['a profile with an alias', { hash: id(5), uid: id(1), alias: 'Alice Liddell' }, 'Alice Liddell'],
    ];
    for (const [, stored, shown] of cases) {
      backend({ 'profile.get': () => [null, stored] });
      identities([{ uid: id(1), name: 'Ada', privkey: true, contacts: [] }]);
      const { unmount } = render(<ProfileForm uid={id(1)} close={() => {}} />);
      await flush();
      expect(screen.getByTestId('profile-alias-input').value).toBe(shown);
      unmount();
    }
  });

  it('creates a profile with the type defaults when there is none, and saves an existing one', async () => {
    const close = vi.fn();
    let stored = null;
    const calls = backend({
      'profile.get': () => [null, stored],
      'schema.writeRules': () => [null, { status: 'uid' }],
      'schema.capabilities': () => [null, { share: { public: { license: 'SRL' } } }],
      'document.add': () => [null, id(5)],
      'document.save': () => [null, id(5)],
      'document.get': () => [null, { hash: id(5), type: 'profile', uid: id(1), write: { status: 'uid' }, status: 'hello', alias: 'A', brief: 'b' }],
    });
    const { unmount } = render(<ProfileForm uid={id(1)} close={close} />);
    await flush();
    fireEvent.change(screen.getByTestId('profile-status-input'), { target: { value: 'hello' } });
    fireEvent.click(screen.getByTestId('profile-save-button'));
    await flush();
    const add = calls.find(([op]) => op === 'document.add')[1];
    expect(plain(add)).toEqual([hex(1), 'profile', { uid: hex(1), status: 'hello', write: { status: 'uid' }, share: { public: { license: 'SRL' } } }]);
    expect(close).toHaveBeenCalledTimes(1);
    unmount();

    stored = { hash: id(5), uid: id(1), status: 'hello', alias: 'A' };
    render(<ProfileForm uid={id(1)} close={close} />);
    await flush();
    expect(screen.getByTestId('profile-status-input').value).toBe('hello');
    expect(screen.getByTestId('profile-alias-input').value).toBe('A');
    fireEvent.change(screen.getByTestId('profile-status-input'), { target: { value: 'later' } });
    fireEvent.change(screen.getByTestId('profile-alias-input'), { target: { value: 'Alice Liddell' } });
    fireEvent.click(screen.getByTestId('profile-save-button'));
    await flush();
    expect(plain(calls.find(([op]) => op === 'document.save')[1])).toEqual([hex(1), hex(5), { uid: hex(1), write: { status: 'uid' }, alias: 'Alice Liddell', status: 'later', brief: 'b' }]);
  });
});

describe('SettingsScreen', () => {
  it('opens on Transfers and clears app data only after the question is answered', async () => {
    const calls = backend({ 'trash.list': () => [null, []], 'transfer.list': () => [null, {}], 'system.nuke': () => [null, { documents: 0 }] });
    render(
      <>
        <SettingsScreen />
        <ConfirmDialog />
      </>,
    );
    expect(screen.getByTestId('settings-tab-transfers').getAttribute('aria-selected')).toBe('true');
    expect(screen.getByTestId('transfers-panel')).toBeTruthy();
    fireEvent.click(screen.getByTestId('settings-tab-reset'));
    const button = screen.getByText('Clear App Data', { selector: 'button' });
    expect(button.getAttribute('data-action')).toBe('settings.deleteIdentity');
    fireEvent.click(button);
    await flush();
    fireEvent.click(screen.getByTestId('confirm-cancel'));
    await flush();
    expect(calls.filter(([op]) => op === 'system.nuke')).toHaveLength(0);
    fireEvent.click(button);
    await flush();
    fireEvent.click(screen.getByTestId('confirm-confirm'));
    await flush();
    expect(calls.filter(([op]) => op === 'system.nuke')).toEqual([['system.nuke', ['EBCUBH_NDB_GNCO']]]);
  });
});

const commentSpec = {
  meta: { label: { en: 'Comment' } },
  fields: { comment: { label: { en: 'Text' } }, members: { temporal: { table: 'm', key: 'uid' } } },
  actions: [
    { key: '$delete', label: { en: 'Delete' }, category: 'danger' },
    { key: 'comment', label: { en: 'Edit text' }, category: 'content' },
  ],
};

describe('SchemaExplorer', () => {
  it('lists types and splits actions into allowed and denied for the own uid', async () => {
    backend({
      'schema.allCapabilities': () => [null, { comment: commentSpec, profile: { meta: { label: { en: 'Profile' } }, fields: {}, actions: [] } }],
      'schema.documents': () => [null, [{ hash: id(4), comment: 'mine', write: { $delete: id(1) } }, { hash: id(6), comment: 'bare' }]],
      'schema.writeRules': () => [null, { comment: 'uid' }],
    });
    render(<SchemaExplorer />);
    await flush();
    expect(screen.getByTestId('schema-type-profile')).toBeTruthy();
    fireEvent.click(screen.getByTestId('schema-type-comment'));
    await flush();
    expect(screen.getByTestId('schema-tab-temporal')).toBeTruthy();
    fireEvent.click(screen.getByTestId('schema-tab-actions'));
    fireEvent.click(screen.getByText('mine'));
    expect(screen.getByTestId('action-allowed-$delete')).toBeTruthy();
    expect(screen.getByTestId('action-denied-comment')).toBeTruthy();
    fireEvent.click(screen.getByText('bare'));
    expect(screen.queryByTestId('actions-allowed')).toBeNull();
    expect(screen.getByText('No write rules on document')).toBeTruthy();
    fireEvent.click(screen.getByTestId('schema-type-profile'));
    await flush();
    expect(screen.queryByTestId('schema-tab-temporal')).toBeNull();
  });
});

describe('SchemaForm', () => {
  const fields = {
    title: { type: 'string', label: { en: 'Title' }, required: true },
    count: { type: 'number' },
    secret: { type: 'string', display: 'hidden' },
    tags: { type: 'array', items: { type: 'string' } },
    odd: { type: 'matrix' },
  };

  it('creates with the chosen share and the default rules, and shows a refused save', async () => {
    let reply = [{ code: 400, msg: 'title too long' }];
    const calls = backend({
      'schema.capabilities': () => [null, { meta: { label: { en: 'Note' } } }],
      'schema.writeRules': () => [null, { title: 'uid' }],
      'schema.get': () => [null, { type: 'note', fields }],
      'document.add': () => reply,
    });
    const onSave = vi.fn();
    render(<SchemaForm type="note" onSave={onSave} />);
    await flush();
    expect(screen.getByText('Create Note')).toBeTruthy();
    expect(screen.queryByTestId('schema-form-secret')).toBeNull();
    expect(screen.getByText('Unsupported field type: matrix')).toBeTruthy();
    fireEvent.change(screen.getByTestId('schema-form-title'), { target: { value: 'Hi' } });
    fireEvent.change(screen.getByTestId('schema-form-count'), { target: { value: '4' } });
    fireEvent.change(screen.getByTestId('schema-form-count'), { target: { value: '' } });
    fireEvent.click(screen.getByTestId('schema-form-tags-add'));
    fireEvent.click(screen.getByTestId('schema-form-tags-add'));
    fireEvent.change(screen.getByTestId('schema-form-tags-1'), { target: { value: 'b' } });
    fireEvent.click(screen.getByTestId('schema-form-submit'));
    await flush();
    expect(screen.getByTestId('schema-form-error').textContent).toBe('title too long');
    const [, [uid, type, doc]] = calls.find(([op]) => op === 'document.add');
    expect(String(uid)).toBe(hex(1));
    expect(type).toBe('note');
    expect('count' in doc && doc.count === undefined).toBe(true);
    expect(plain(doc)).toEqual({ uid: hex(1), title: 'Hi', tags: ['', 'b'], write: { title: 'uid' }, share: { users: { [hex(1)]: { license: 'PRIVATE' } } } });
    reply = [null, id(9)];
    fireEvent.click(screen.getByTestId('schema-form-submit'));
    await flush();
    expect(String(onSave.mock.calls[0][0])).toBe(hex(9));
    expect(useUiStore.getState().toast.items.map((t) => [t.type, t.message])).toContainEqual(['success', 'Created Note']);
    expect(screen.getByTestId('schema-form-title').value).toBe('');
  });

  it('edits a loaded document and saves only its values', async () => {
    const calls = backend({
      'schema.capabilities': () => [null, { meta: { label: { en: 'Note' } } }],
      'schema.writeRules': () => [null, {}],
      'schema.get': () => [null, { fields: { title: { type: 'string' } } }],
      'document.get': () => [null, { hash: id(3), type: 'note', uid: id(1), write: {}, title: 'old' }],
      'document.save': () => [null, id(3)],
    });
    const onSave = vi.fn();
    render(<SchemaForm type="note" documentHash={id(3)} onSave={onSave} />);
    await flush();
    expect(screen.getByTestId('schema-form-title').value).toBe('old');
    expect(screen.queryByText(/Sharing & Permissions/)).toBeNull();
    fireEvent.change(screen.getByTestId('schema-form-title'), { target: { value: 'new' } });
    fireEvent.click(screen.getByTestId('schema-form-submit'));
    await flush();
    expect(calls.find(([op]) => op === 'document.get')[1]).toEqual([hex(3)]);
    expect(plain(calls.find(([op]) => op === 'document.save')[1])).toEqual([hex(1), hex(3), { uid: hex(1), write: {}, title: 'new' }]);
    expect(String(onSave.mock.calls[0][0])).toBe(hex(3));
  });
});
