import { describe, expect, it } from 'vitest';
import { Bytes32 } from './bytes32.js';
import { documentAdd, documentEdit } from './backend.js';
import {
  addFile,
  chatWrite,
  composerComment,
  dividerIndex,
  discussionUpdate,
  isUnread,
  newDiscussion,
  timelineItems,
  toggledReplyRules,
  messageTime,
  wasEdited,
} from './discussion.js';

const id = (n) => new Bytes32(new Uint8Array(32).fill(n));
const me = id(1);

describe('discussion documents', () => {
  it('a new discussion holds the creator as its only admin and the default settings overlaid', () => {
    const doc = newDiscussion(me, { name: '  Plans ', description: '  ', settings: { allowVideos: false } }, id(7));
    expect(doc).toEqual({
      name: 'Plans',
      members: [{ userId: me, role: 'admin', profileHash: id(7) }],
      settings: { allowAttachments: true, allowImages: true, allowVideos: false, maxMessageLength: 8192 },
      share: { self: true },
      write: {
        '*': ['^uid', { role: 'admin' }],
        uid: 'uid',
        $delete: ['^uid', { role: 'admin' }],
        members: { allow: { role: 'admin' }, add: { role: 'admin' }, remove: { role: 'admin' } },
        settings: { role: 'admin' },
        $child: {
          comment: {
            $create: [{ role: 'admin' }, { role: 'member' }],
            '*': 'uid',
            $delete: ['uid', '^uid', { role: 'admin' }],
          },
        },
      },
    });
    expect(newDiscussion(me, { name: 'x' }).members).toEqual([{ userId: me, role: 'admin' }]);
  });

  it('an edit keeps the current avatar and leaves an empty description out', () => {
    const avatar = { hash: id(3), name: 'a.png', type: 'image/png' };
    expect(discussionUpdate({ avatar }, { name: 'N', description: '', settings: {} })).toEqual({
      name: 'N',
      settings: { allowAttachments: true, allowImages: true, allowVideos: true, maxMessageLength: 8192 },
      avatar,
    });
    const chosen = discussionUpdate({ avatar }, { name: 'N', description: 'd', avatar: { hash: new Uint8Array(32).fill(4), name: 'b', type: 'image/png', size: 9 } });
    expect(chosen.avatar).toEqual({ hash: id(4), name: 'b', type: 'image/png' });
    expect(chosen.description).toBe('d');
  });
});

describe('chat writes', () => {
  const d = id(5);
  const file = { hash: id(6), name: 'p.png', type: 'image/png', size: 3 };
  it.each([
    ['new message with a file', { text: ' hi ', files: [file] }, documentAdd,
      [me, 'comment', { uid: me, replyTo: d, parent: d, comment: 'hi', files: [{ hash: id(6), name: 'p.png', type: 'image/png' }], share: { ref: 'parent' }, write: { '*': 'uid' } }]],
    ['edit that drops every file', { text: 'x', files: [], editing: { hash: id(8), files: [file] } }, documentEdit,
      [me, { hash: id(8) }, { $set: { comment: 'x' }, $unset: { files: '' } }]],
    ['edit of a message that never had files', { text: 'x', files: [], editing: { hash: id(8) } }, documentEdit,
      [me, { hash: id(8) }, { $set: { comment: 'x' } }]],
  ])('%s', (_, input, send, args) => {
    const w = chatWrite({ uid: me, discussionHash: d, defaults: { write: { '*': 'uid' } }, ...input });
    expect(w.send).toBe(send);
    expect(w.args).toEqual(args);
  });

  it('places the divider before the first message newer than the cursor', () => {
    const m = [10, 20, 30].map((createdAt) => ({ createdAt }));
    expect([0, 5, 15, 30, undefined].map((t) => dividerIndex(m, t))).toEqual([-1, 0, 1, -1, -1]);
  });

  it('never places the divider above one\'s own message', () => {
    const other = id(2);
    const m = [[10, other], [20, me], [30, other], [40, me]].map(([createdAt, uid]) => ({ createdAt, uid }));
    expect([5, 15, 25, 35].map((t) => dividerIndex(m, t, me))).toEqual([0, 2, 2, -1]);
    expect(dividerIndex(m, 15)).toBe(1);
  });

  it('attaches a file once per hash', () => {
    const f = { hash: id(2), name: 'a' };
    expect(addFile(addFile([], f), { ...f, name: 'again' })).toEqual([f]);
  });
});

describe('composer comment', () => {
  it('a reply inherits its sharing and closed replies have no child rule', () => {
    const c = composerComment({ uid: me, text: ' t ', files: [], replyTo: id(4), sharing: { public: true, users: [] }, allowReplies: false });
    expect(c).toEqual({ uid: me, comment: ' t ', files: [], replyTo: id(4), parent: id(4), share: { ref: 'parent' }, write: { '*': 'uid', $delete: 'uid', write: 'uid' } });
  });
  it('a top-level comment is shared as chosen, with the type defaults', () => {
    const c = composerComment({ uid: me, text: 't', files: [], sharing: { public: false, users: ['ab'] }, allowReplies: true, defaults: { write: { w: 1 } } });
    expect(c.share).toEqual({ users: { ab: { license: 'SRL' } } });
    expect(c.write).toEqual({ w: 1 });
  });
  it('toggling replies opens closed ones and closes open ones', () => {
    const open = toggledReplyRules({ write: { '*': 'uid' } });
    expect(open.$child).toEqual({ comment: { $create: 'any', '*': 'any' } });
    expect(toggledReplyRules({ write: open })).toEqual({ '*': 'uid', $delete: 'uid', write: 'uid' });
  });
});

describe('timeline', () => {
  const disc = { hash: id(1), name: 'Cooking', createdAt: 30, latestMessageTime: 50 };
  const video = { hash: id(2), title: 'Trip', createdAt: 30 };
  const comment = { hash: id(3), comment: 'cook?', createdAt: 40 };
  it('lists newest first, equal times in the order discussions, videos, comments', () => {
    const items = timelineItems({ discussions: [disc], videoPosts: [video], comments: [comment], search: 'Tr' });
    expect(items.map((i) => i.type)).toEqual(['comment', 'discussion', 'videoPost']);
  });
  it('filters discussions and videos locally from three characters, case-insensitively', () => {
    const items = timelineItems({ discussions: [disc], videoPosts: [video], comments: [comment], search: 'COOK' });
    expect(items.map((i) => i.type)).toEqual(['comment', 'discussion']);
  });
  it('marks unread only with a later message than the cursor', () => {
    expect(isUnread(disc, new Map())).toBe(true);
    expect(isUnread(disc, new Map([[disc.hash.toString(), 50]]))).toBe(false);
    expect(isUnread({ ...disc, latestMessageTime: 0 }, new Map())).toBe(false);
  });
});

describe('message times', () => {
  const now = new Date(2026, 11, 17, 15, 30).getTime();
  // ICU versions differ in the joining words and spaces: the parts shown are compared.
  const parts = (text) => text.replace(/[\u202f,]/g, ' ').split(/\s+/).filter((w) => w && w !== 'at');
  it.each([
    ['today: the hour only', new Date(2026, 11, 17, 9, 5).getTime(), ['09:05', 'AM']],
    ['this year: the day and the hour', new Date(2026, 2, 3, 18, 0).getTime(), ['Mar', '3', '06:00', 'PM']],
    ['before: the full date', new Date(2025, 11, 17, 9, 5).getTime(), ['December', '17', '2025', '09:05', 'AM']],
  ])('%s', (_, at, shown) => {
    expect(parts(messageTime(at, now))).toEqual(shown);
  });

  it.each([
    ['written once', { createdAt: 5, updatedAt: 5 }, false],
    ['changed later', { createdAt: 5, updatedAt: 9 }, true],
    ['no times', {}, false],
  ])('edited: %s', (_, m, edited) => {
    expect(wasEdited(m)).toBe(edited);
  });
});
