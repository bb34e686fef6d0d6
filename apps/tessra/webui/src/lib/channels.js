// Channels and their video posts: the documents the screens write, the rights
// they show by, and the arithmetic of watched positions and elapsed time.
import { Bytes32 } from './bytes32.js';
import { fileRecord } from './discussion.js';
import { listActions } from './permissions.js';
import { withShare } from './share.js';

const OWNER_OR_ADMIN = ['uid', { role: 'admin' }];

// The owner or an admin changes the channel; owner, admins and editors post
// videos into it, and a post stays its author's.
export function channelWriteRules() {
  return {
    '*': OWNER_OR_ADMIN,
    $delete: OWNER_OR_ADMIN,
    uid: 'uid',
    write: 'uid',
    $child: {
      videoPost: {
        $create: ['uid', { role: 'admin' }, { role: 'editor' }],
        '*': '^uid',
        $delete: ['^uid', { role: 'admin' }],
      },
    },
  };
}

// Ingest hands hashes as hex text, the image drop zone as bytes.
const fileOf = (f) => (typeof f.hash === 'string' ? { hash: Bytes32.fromHex(f.hash), name: f.name, type: f.type } : fileRecord(f));

// What the channel form writes: a new image when one was chosen, else (editing) the old one.
export function channelContent({ name, description, avatar, banner }, channel) {
  const content = { name: name.trim(), description: description.trim() };
  const pick = (chosen, old) => (chosen ? fileOf(chosen) : old || undefined);
  const a = pick(avatar, channel && channel.avatar);
  const b = pick(banner, channel && channel.banner);
  if (a) content.avatar = a;
  if (b) content.banner = b;
  if (channel && channel.members) content.members = channel.members;
  return content;
}

export function newChannel(uid, form, sharing) {
  return { uid, ...channelContent(form), ...withShare(sharing), write: channelWriteRules() };
}

export const subscriptionDocument = (uid, channelHash) => ({ uid, channelHash, write: { $delete: 'uid' } });

// The three rights the channel view shows by; an unlisted action is not allowed.
export function channelRights(channel, typeSchema, uid) {
  const actions = typeSchema && uid ? listActions(channel, typeSchema, uid) : [];
  const allowed = (key) => actions.some((a) => a.key === key && a.allowed);
  return { mayEdit: allowed('*'), mayAddVideo: allowed('$child.videoPost.$create'), mayTransfer: allowed('uid') };
}

// The tag list with `text` added: trimmed, not empty and not there yet.
export function addTag(tags, text) {
  const t = String(text || '').trim();
  if (!t || tags.includes(t)) return tags;
  return [...tags, t];
}

// The post as the form sends it, and the share that goes beside it: a post in
// a channel inherits the channel's sharing.
export function videoPostWrite({ title, description, videoFile, bannerImage, channel, tags, sharing }) {
  const content = { title: title.trim(), description: description.trim(), videoFile: fileOf(videoFile) };
  if (bannerImage) content.bannerImage = fileOf(bannerImage);
  if (channel) content.channelId = channel.hash;
  if (tags && tags.length > 0) content.tags = tags;
  const share = channel ? { share: { ref: channel.hash } } : withShare(sharing);
  return { content, share };
}

// The form's sharing value from a stored post's share.
export const sharingOfPost = (share) => ({ public: Boolean(share && share.public), users: Object.keys((share && share.users) || {}) });

export function isWatched(record) {
  const { progress, duration } = record;
  if (!duration) return false;
  return progress / duration >= 0.9 || (duration > 60 && duration - progress < 30);
}

// Records with a position, split into those still in progress and those watched, in reply order.
export function splitProgress(records) {
  const inProgress = [];
  const watched = [];
  for (const r of records || []) {
    if (!(r.progress > 0)) continue;
    (isWatched(r) ? watched : inProgress).push(r);
  }
  return { inProgress, watched };
}

export const progressPercent = (r) => (r.duration ? Math.round((r.progress / r.duration) * 100) : 0);

export function relativeTime(ms, now = Date.now()) {
  const seconds = Math.floor((now - ms) / 1000);
  const minutes = Math.floor(seconds / 60);
  const hours = Math.floor(minutes / 60);
  const days = Math.floor(hours / 24);
  const units = [
    [Math.floor(days / 365), 'year'],
    [Math.floor(days / 30), 'month'],
    [Math.floor(days / 7), 'week'],
    [days, 'day'],
    [hours, 'hour'],
    [minutes, 'minute'],
  ];
  for (const [n, unit] of units) if (n > 0) return `${n} ${unit}${n > 1 ? 's' : ''} ago`;
  return 'Just now';
}

export const cardDate = (ms) => new Date(ms).toLocaleDateString('en-US', { year: 'numeric', month: 'short', day: 'numeric' });
export const channelDate = (ms) =>
  new Date(ms).toLocaleString('en-US', { year: 'numeric', month: 'long', day: 'numeric', hour: '2-digit', minute: '2-digit' });
export const postDate = (ms) =>
  new Date(ms).toLocaleString('en-US', { year: 'numeric', month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' });
