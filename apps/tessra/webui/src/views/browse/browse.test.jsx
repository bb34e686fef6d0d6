import { describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen } from '@testing-library/react';
import { createFakeShell } from '../../test/fake-shell.js';

const shell = createFakeShell();
vi.mock('../../shell/ipc.js', () => shell.ipc);

const { useConnectionStore, mediaBase } = await import('../../stores/connection.js');
const { capabilitiesCache, defaultsCache } = await import('../../hooks/schema-cache.js');
const { toHex } = await import('../../lib/bytes32.js');
const { BrowseTimeline } = await import('./BrowseTimeline.jsx');
const { DiscussionChat, chatRights } = await import('../discussion/DiscussionChat.jsx');
const { DiscussionForm } = await import('../discussion/DiscussionForm.jsx');
const { MessageText } = await import('../../components/MessageText.jsx');
const { discussionWriteRules } = await import('../../lib/discussion.js');
const setup = await import('../../test/component-setup.js');
const { fakeBackend, id, plain } = setup;

const me = id(1);
const bob = id(2);
const flush = () => setup.flush(4);

function connect(handlers) {
  const { rpc, calls } = fakeBackend(handlers);
  const contacts = [{ uid: me, name: 'Me', privkey: true }, { uid: bob, name: 'Bob' }];
  useConnectionStore.setState({ rpc, identity: contacts[0], contacts, contactMap: new Map(contacts.map((c) => [toHex(c.uid), c])) });
  return calls;
}

const DISCUSSION_SPEC = {
  actions: ['*', 'members', '$delete', '$child.comment.$create'].map((key) => ({ key, label: { en: key } })),
};

setup.setUpEachTest({ caches: [capabilitiesCache, defaultsCache], quiet: ['log', 'error'] });

describe('BrowseTimeline', () => {
  it('says how to start when nothing is there, and searches the backend from three characters', async () => {
    let answer;
    const calls = connect({
      'comment.search': ([text]) => new Promise((r) => (answer = () => r([undefined, [{ hash: id(9), comment: `found ${text}`, createdAt: 1 }]]))),
    });
    render(<BrowseTimeline />);
    await flush();
    expect(screen.getByTestId('timeline-empty').textContent).toMatch(/Nothing here yet.*Create/);
    expect(calls.map(([op]) => op)).toEqual(['comment.tree', 'videoPost.list', 'channel.list', 'discussion.list', 'readCursor.list']);
    expect(calls[0][1]).toEqual([null, { depth: 0, limit: 100, skip: 0 }]);
    const input = screen.getByTestId('app-search');
    fireEvent.input(input, { target: { value: 'ab' } });
    await flush();
    expect(calls.filter(([op]) => op === 'comment.search')).toEqual([]);
    fireEvent.input(input, { target: { value: 'abc' } });
    await flush();
    fireEvent.input(input, { target: { value: 'abcd' } });
    await flush();
    const first = answer;
    answer = null;
    await flush();
    first();
    await flush();
    // The reply for "abc" came after "abcd" was typed: dropped.
    expect(screen.queryByText('found abc')).toBeNull();
    expect(calls.filter(([op]) => op === 'comment.search').map(([, a]) => a)).toEqual([
      ['abc', { limit: 100, skip: 0 }],
      ['abcd', { limit: 100, skip: 0 }],
    ]);
  });

  it('says it is loading, not that nothing is there, until the lists have answered', async () => {
    let answer;
    const d = { hash: id(5), name: 'Plans', members: [{ userId: me, role: 'admin' }], createdAt: 5 };
    connect({ 'discussion.list': () => new Promise((r) => (answer = () => r([undefined, [d]]))) });
    render(<BrowseTimeline />);
    await flush();
    expect(screen.getByTestId('timeline-loading').textContent).toMatch(/Loading/);
    expect(screen.queryByTestId('timeline-empty')).toBeNull();
    answer();
    await flush();
    expect(screen.queryByTestId('timeline-loading')).toBeNull();
    expect(screen.queryByTestId('timeline-empty')).toBeNull();
    expect(screen.getByText('Plans')).toBeTruthy();
  });

  it('marks a selected unread discussion read and shows its chat', async () => {
    const d = { hash: id(5), name: 'Plans', members: [{ userId: me, role: 'admin' }], createdAt: 5, latestMessageTime: 70, write: discussionWriteRules() };
    const calls = connect({ 'discussion.list': () => [undefined, [d]], 'readCursor.list': () => [undefined, [{ discussionHash: id(5), lastReadTime: 60 }]] });
    render(<BrowseTimeline />);
    await flush();
    expect(screen.getByTestId('discussion-unread')).toBeTruthy();
    fireEvent.click(screen.getByText('Plans'));
    await flush();
    expect(calls.filter(([op]) => op === 'readCursor.mark').map(([, a]) => a)).toEqual([[me, d.hash, 70]]);
    expect(screen.queryByTestId('discussion-unread')).toBeNull();
    expect(screen.getByTestId('discussion-chat-name').textContent).toBe('Plans');
  });
});

describe('DiscussionForm', () => {
  it('writes exactly the new discussion document', async () => {
    const calls = connect({ 'profile.get': () => [undefined, { hash: id(7) }], 'document.add': () => [undefined, id(8)] });
    const saved = vi.fn();
    render(<DiscussionForm onSaved={saved} />);
    const submit = screen.getByTestId('discussion-submit-button');
    fireEvent.change(screen.getByTestId('discussion-name-input'), { target: { value: '   ' } });
    fireEvent.click(submit);
    await flush();
    // Told once, beside the field, and gone once a name is typed.
    expect(screen.getByTestId('discussion-name-required').textContent).toBe('A discussion needs a name.');
    expect(screen.queryByTestId('discussion-form-error')).toBeNull();
    expect(calls.some(([op]) => op === 'document.add')).toBe(false);
    fireEvent.change(screen.getByTestId('discussion-name-input'), { target: { value: ' Weekend ' } });
    expect(screen.queryByTestId('discussion-name-required')).toBeNull();
    fireEvent.click(screen.getByTestId('discussion-setting-allowImages'));
    fireEvent.click(submit);
    await flush();
    const [, args] = calls.find(([op]) => op === 'document.add');
    expect(args).toEqual([
      me,
      'discussion',
      {
        name: 'Weekend',
        members: [{ userId: me, role: 'admin', profileHash: id(7) }],
        settings: { allowAttachments: true, allowImages: false, allowVideos: true, maxMessageLength: 8192 },
        share: { self: true },
        write: discussionWriteRules(),
      },
    ]);
    expect(saved).toHaveBeenCalled();
  });
});

describe('DiscussionChat', () => {
  const discussion = { hash: id(5), name: 'Plans', members: [{ userId: me, role: 'admin' }, { userId: bob, role: 'member' }], write: discussionWriteRules() };
  const messages = [
    { hash: id(11), uid: bob, comment: 'old', createdAt: 10 },
    { hash: id(12), uid: me, comment: 'newer', createdAt: 20, files: [{ hash: id(13), name: 'x.png', type: 'image/png' }] },
    { hash: id(14), uid: bob, comment: 'answer', createdAt: 30 },
  ];

  it('shows the divider at the first unread message, marks the newest and edits an own message without its files', async () => {
    capabilitiesCache.set('discussion', DISCUSSION_SPEC);
    defaultsCache.set('comment', { write: { '*': 'uid' } });
    const calls = connect({
      'readCursor.get': () => [undefined, { lastReadTime: 15, hash: id(20) }],
      'comment.tree': () => [undefined, messages],
      'discussion.get': () => [undefined, discussion],
    });
    render(<DiscussionChat discussion={discussion} />);
    await flush();
    expect(plain(calls.find(([op]) => op === 'comment.tree')[1])).toEqual(plain([id(5), { depth: 1, limit: 100, sortOrder: 'asc' }]));
    expect(plain(calls.find(([op]) => op === 'readCursor.mark')[1])).toEqual(plain([me, id(5), 30]));
    // One's own message after the cursor is no news: the divider stands above the answer.
    const area = screen.getByTestId('discussion-messages');
    expect(area.textContent.indexOf('new messages')).toBeGreaterThan(area.textContent.indexOf('newer'));
    expect(area.textContent.indexOf('new messages')).toBeLessThan(area.textContent.indexOf('answer'));
    // Only own messages can be edited or deleted.
    expect(screen.getAllByTestId('chat-message-edit')).toHaveLength(1);
    fireEvent.click(screen.getByTestId('chat-message-edit'));
    expect(screen.getByTestId('discussion-message-input').value).toBe('newer');
    fireEvent.click(screen.getByLabelText('Remove'));
    fireEvent.change(screen.getByTestId('discussion-message-input'), { target: { value: 'edited ' } });
    fireEvent.keyDown(screen.getByTestId('discussion-message-input'), { key: 'Enter' });
    await flush();
    expect(plain(calls.find(([op]) => op === 'document.edit')[1])).toEqual(plain([me, { hash: id(12) }, { $set: { comment: 'edited' }, $unset: { files: '' } }]));
    expect(screen.getByTestId('discussion-message-input').value).toBe('');
  });

  it('Enter with nothing typed sends nothing', async () => {
    capabilitiesCache.set('discussion', DISCUSSION_SPEC);
    const calls = connect({ 'comment.tree': () => [undefined, []] });
    render(<DiscussionChat discussion={discussion} />);
    await flush();
    expect(screen.getByTestId('discussion-no-messages')).toBeTruthy();
    fireEvent.keyDown(screen.getByTestId('discussion-message-input'), { key: 'Enter' });
    await flush();
    expect(calls.filter(([op]) => op === 'document.add' || op === 'readCursor.mark')).toEqual([]);
  });

  it.each([
    ['admin', { userId: me, role: 'admin' }, ['Manage Members', 'Edit Discussion', 'Inspect', 'Delete Discussion']],
    ['member', { userId: me, role: 'member' }, ['View Members', 'Leave Discussion', 'Inspect']],
  ])('the menu of an %s', async (_, mine, entries) => {
    capabilitiesCache.set('discussion', DISCUSSION_SPEC);
    connect({ 'comment.tree': () => [undefined, []] });
    // The creator (^uid) is someone else, so only the role decides.
    const d = { ...discussion, uid: bob, members: [{ userId: bob, role: 'admin' }, mine] };
    render(<DiscussionChat discussion={d} />);
    await flush();
    fireEvent.click(screen.getByLabelText('Discussion Options'));
    const list = screen.getByTestId('discussion-menu-list');
    expect(Array.from(list.querySelectorAll('button')).map((b) => b.textContent)).toEqual(entries);
  });

  it('without a type description nothing is allowed', () => {
    expect(chatRights(discussion, null, me)).toEqual({ mayEdit: false, mayManage: false, mayDelete: false, mayPost: false });
  });
});

describe('message text', () => {
  it('shows raw HTML as text, empties unsafe links and sizes image references', () => {
    connect({});
    const hex = 'ab'.repeat(32);
    const { container } = render(
      <MessageText text={`<img src=x onerror="alert(1)"> <b>bold</b>\n\n[x](javascript:alert(1)) ![i](/image/${hex})`} />,
    );
    expect(container.querySelector('b')).toBeNull();
    expect(container.querySelector('img[onerror]')).toBeNull();
    expect(container.textContent).toContain('<b>bold</b>');
    expect(container.querySelector('a').getAttribute('href')).toBe('');
    expect(container.querySelector('img').getAttribute('src')).toBe(`${mediaBase}image/${hex}/720p`);
  });
});
