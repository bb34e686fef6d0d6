import { describe, expect, it } from 'vitest';
import { Bytes32 } from './bytes32.js';
import {
  addTag,
  channelContent,
  channelRights,
  isWatched,
  newChannel,
  progressPercent,
  relativeTime,
  splitProgress,
  videoPostWrite,
} from './channels.js';

const id = (n) => new Bytes32(new Uint8Array(32).fill(n));
const hexOf = (n) => n.toString(16).padStart(2, '0').repeat(32);

describe('watched positions', () => {
  it.each([
    [{ progress: 100, duration: 110 }, true, 'more than 90 percent'],
    [{ progress: 100, duration: 200 }, false, 'half way'],
    [{ progress: 250, duration: 270 }, true, 'over a minute long with 20 seconds left'],
    [{ progress: 25, duration: 50 }, false, 'short and half way'],
    [{ progress: 45, duration: 50 }, true, 'short at 90 percent'],
    [{ progress: 30, duration: 59 }, false, 'under a minute: the 30-second rule does not apply'],
    [{ progress: 999 }, false, 'no duration'],
    [{ progress: 5, duration: 0 }, false, 'zero duration'],
  ])('%o watched=%s (%s)', (record, watched) => {
    expect(isWatched(record)).toBe(watched);
  });

  it('drops records without a position and keeps reply order in each list', () => {
    const r = (hash, progress, duration) => ({ hash, progress, duration });
    const { inProgress, watched } = splitProgress([r('a', 10, 100), r('b', 0, 100), r('c', 95, 100), r('d', -1), r('e', 3), r('f', 250, 270)]);
    expect(inProgress.map((x) => x.hash)).toEqual(['a', 'e']);
    expect(watched.map((x) => x.hash)).toEqual(['c', 'f']);
    expect(progressPercent({ progress: 1, duration: 3 })).toBe(33);
    expect(progressPercent({ progress: 5 })).toBe(0);
  });
});

describe('relative time', () => {
  const now = Date.UTC(2026, 0, 1);
  const s = 1000;
  const day = 86400 * s;
  it.each([
    [10 * s, 'Just now'],
    [60 * s, '1 minute ago'],
    [150 * s, '2 minutes ago'],
    [3600 * s, '1 hour ago'],
    [2 * day, '2 days ago'],
    [7 * day, '1 week ago'],
    [29 * day, '4 weeks ago'],
    [30 * day, '1 month ago'],
    [400 * day, '1 year ago'],
    [800 * day, '2 years ago'],
  ])('%i ms ago reads %s', (ago, text) => {
    expect(relativeTime(now - ago, now)).toBe(text);
  });
});

describe('what the channel and video forms write', () => {
  const avatar = { hash: id(3).bytes, name: 'a.png', type: 'image/png', size: 9 };
  const stored = { hash: id(4), name: 'old.png', type: 'image/png' };

  it('a new channel has the owner rules and no members; an edit keeps untouched images and members', () => {
    const doc = newChannel(id(1), { name: ' News ', description: ' Daily ', avatar }, { public: true, users: [] });
    expect(doc).not.toHaveProperty('members');
    expect(doc).not.toHaveProperty('banner');
    expect(doc.name).toBe('News');
    expect(doc.avatar.hash.equals(id(3))).toBe(true);
    expect(doc.share).toEqual({ public: { license: 'SRL' } });
    expect(doc.write.$child.videoPost.$create).toEqual(['uid', { role: 'admin' }, { role: 'editor' }]);

    const channel = { hash: id(9), avatar: stored, banner: stored, members: [{ userId: id(2), role: 'editor' }] };
    const edit = channelContent({ name: 'N', description: 'D', avatar: null, banner: null }, channel);
    expect(edit.avatar).toBe(stored);
    expect(edit.banner).toBe(stored);
    expect(edit.members).toBe(channel.members);
  });

  it('a post in a channel inherits its sharing whatever the control says; without one it is shared as chosen', () => {
    const channel = { hash: id(9), name: 'News' };
    const form = {
      title: ' Clip ',
      description: ' About ',
      videoFile: { hash: hexOf(5), name: 'clip.webm', type: 'video/webm' },
      tags: ['a'],
      sharing: { public: false, users: [] },
    };
    const inChannel = videoPostWrite({ ...form, channel });
    expect(inChannel.share).toEqual({ share: { ref: id(9) } });
    expect(inChannel.content.channelId).toEqual(id(9));
    expect(inChannel.content.videoFile.hash.equals(id(5))).toBe(true);
    expect(inChannel.content.title).toBe('Clip');
    expect(inChannel.content).not.toHaveProperty('bannerImage');

    const alone = videoPostWrite({ ...form, tags: [], channel: null });
    expect(alone.share).toEqual({ share: {} });
    expect(alone.content).not.toHaveProperty('channelId');
    expect(alone.content).not.toHaveProperty('tags');
  });

  it('adds a tag only when it is new after trimming', () => {
    expect(addTag(['a'], '  b ')).toEqual(['a', 'b']);
    const tags = ['a'];
    expect(addTag(tags, ' a ')).toBe(tags);
    expect(addTag(tags, '   ')).toBe(tags);
  });
});

describe('channel rights', () => {
  const me = id(1);
  const channel = newChannel(me, { name: 'N', description: 'D' }, { public: true, users: [] });
  const schema = (keys) => ({ actions: keys.map((key) => ({ key })) });

  it('follow the listed actions of the type; an unlisted action is not allowed', () => {
    expect(channelRights(channel, schema(['*', '$child.videoPost.$create', 'uid']), me)).toEqual({
      mayEdit: true,
      mayAddVideo: true,
      mayTransfer: true,
    });
    expect(channelRights(channel, schema(['*']), me)).toEqual({ mayEdit: true, mayAddVideo: false, mayTransfer: false });
    expect(channelRights(channel, schema(['*', '$child.videoPost.$create', 'uid']), id(2)).mayAddVideo).toBe(false);
    expect(channelRights(channel, null, me).mayEdit).toBe(false);
  });
});
