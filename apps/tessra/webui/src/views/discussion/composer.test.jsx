import { beforeEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen } from '@testing-library/react';

const invoke = vi.fn(async () => null);
vi.mock('../../shell/ipc.js', () => ({ invoke, getCurrentWebview: () => ({ onDragDropEvent: async () => () => {} }) }));

const { useConnectionStore } = await import('../../stores/connection.js');
const { defaultsCache } = await import('../../hooks/schema-cache.js');
const { toHex } = await import('../../lib/bytes32.js');
const { CommentComposer, insertAt } = await import('./CommentComposer.jsx');
const { CommentTree } = await import('./CommentTree.jsx');
const setup = await import('../../test/component-setup.js');
const { fakeBackend, id, plain } = setup;

const me = id(1);
const flush = () => setup.flush(4);

function connect(handlers) {
  const { rpc, calls } = fakeBackend(handlers);
  const contacts = [{ uid: me, name: 'Me', privkey: true }];
  useConnectionStore.setState({ rpc, identity: contacts[0], contacts, contactMap: new Map([[toHex(me), contacts[0]]]) });
  return calls;
}

function paste(el, text) {
  const data = { items: [], getData: (t) => (t === 'text/plain' ? text : '') };
  fireEvent.paste(el, { clipboardData: data });
}

setup.setUpEachTest({ caches: [defaultsCache], quiet: ['log', 'error'] });
beforeEach(() => {
  invoke.mockClear();
});

describe('CommentComposer', () => {
  it('a reply carries the parent sharing, and closed replies write rules without a child entry', async () => {
    defaultsCache.set('comment', { write: { '*': 'uid', $child: { comment: { $create: 'any' } } } });
    const calls = connect({});
    render(<CommentComposer replyTo={id(4)} />);
    expect(screen.getByText('Reply to message')).toBeTruthy();
    fireEvent.change(screen.getByTestId('composer-text'), { target: { value: 'sure ' } });
    fireEvent.click(screen.getByLabelText(/Allow replies/));
    fireEvent.click(screen.getByTestId('composer-submit-button'));
    await flush();
    const [, args] = calls.find(([op]) => op === 'document.add');
    expect(plain(args)).toEqual(
      plain([me, 'comment', { uid: me, comment: 'sure ', files: [], replyTo: id(4), parent: id(4), share: { ref: 'parent' }, write: { '*': 'uid', $delete: 'uid', write: 'uid' } }]),
    );
  });

  it('pastes up to 2000 characters as text; longer text is attached as a file', async () => {
    connect({});
    // jsdom's File has no arrayBuffer; the page's does.
    if (!File.prototype.arrayBuffer) File.prototype.arrayBuffer = async function bytes() { return new Uint8Array(this.size).buffer; };
    invoke.mockImplementation(async (cmd, body, opts) => ({ hash: 'cd'.repeat(32), name: opts.headers['x-file-name'], type: 'text/plain', size: body.length }));
    render(<CommentComposer />);
    const area = screen.getByTestId('composer-text');
    paste(area, 'x'.repeat(2000));
    await flush();
    expect(invoke).not.toHaveBeenCalled();
    paste(area, 'y'.repeat(2001));
    await flush();
    expect(invoke.mock.calls.map(([cmd, , o]) => [cmd, o.headers['x-file-name']])).toEqual([['files_ingest_bytes', 'pasted-text.txt']]);
    expect(screen.getByText('Attached Files (1)')).toBeTruthy();
    expect(area.value).toBe('');
  });

  it('editing a private top-level comment keeps it private', async () => {
    const calls = connect({});
    const edit = { hash: id(6), comment: 'mine', files: [], share: { identities: {} } };
    render(<CommentComposer edit={edit} />);
    fireEvent.click(screen.getByTestId('composer-submit-button'));
    await flush();
    const [, args] = calls.find(([op]) => op === 'document.save');
    expect(args[1]).toBe(edit.hash);
    expect(args[2].share.public).toBeUndefined();
    expect(args[2].comment).toBe('mine');
  });

  it('inserts the image reference at the selection', () => {
    expect(insertAt('ab', 1, 1, 'X')).toBe('aXb');
    expect(insertAt('abc', 0, 2, 'X')).toBe('Xc');
    expect(insertAt('ab', undefined, undefined, 'X')).toBe('abX');
  });
});

describe('CommentTree', () => {
  it('offers edit and the replies switch only on own comments, deletes with document.delete and links other files on the media base', async () => {
    const other = id(2);
    const comments = [
      { hash: id(7), uid: me, comment: 'mine', write: { '*': 'uid' }, files: [{ hash: id(9), name: 'notes.pdf', type: 'application/pdf' }] },
      { hash: id(8), uid: other, comment: 'theirs', write: { $child: { comment: { $create: 'any' } } } },
    ];
    const calls = connect({});
    render(<CommentTree comments={comments} />);
    const mine = screen.getByTestId(`comment-${toHex(id(7))}`);
    const theirs = screen.getByTestId(`comment-${toHex(id(8))}`);
    const words = (el) => Array.from(el.querySelectorAll('.comment-action')).map((e) => e.textContent);
    expect(words(mine)).toEqual(['edit', 'replies', 'delete', 'inspect']);
    expect(mine.querySelector('.comment-action [aria-label=closed]')).not.toBeNull();
    expect(words(theirs)).toEqual(['reply', 'delete', 'inspect']);
    const link = mine.querySelector('a.message-file-link');
    expect(link.getAttribute('href')).toMatch(new RegExp(`/file/${toHex(id(9))}$`));
    expect(link.getAttribute('download')).toBe('notes.pdf');
    fireEvent.click(mine.querySelector('[data-action="comment.delete"]'));
    fireEvent.click(mine.querySelector('[data-action="comment.toggleReplies"]'));
    await flush();
    expect(plain(calls.filter(([op]) => op.startsWith('document.')))).toEqual(
      plain([
        ['document.delete', [me, id(7)]],
        ['document.edit', [me, { hash: id(7) }, { $set: { write: { '*': 'uid', $delete: 'uid', write: 'uid', $child: { comment: { $create: 'any', '*': 'any' } } } } }]],
      ]),
    );
    expect(calls.filter(([op]) => op === 'comment.tree')).toEqual([]);
  });
});
