// The documents the discussion screens write and the plain rules they show
// by: the discussion form's content, the chat's send and edit, the comment
// composer's comment, the timeline's order and unread marks.
import { Bytes32, toHex } from './bytes32.js';
import { toShare } from './share.js';
import { documentAdd, documentEdit } from './backend.js';

export const DEFAULT_SETTINGS = Object.freeze({
  allowAttachments: true,
  allowImages: true,
  allowVideos: true,
  maxMessageLength: 8192,
});

const ADMIN = { role: 'admin' };

// Admins manage a discussion; members post in it; authors keep their messages.
export function discussionWriteRules() {
  return {
    '*': ['^uid', { ...ADMIN }],
    uid: 'uid',
    $delete: ['^uid', { ...ADMIN }],
    members: { allow: { ...ADMIN }, add: { ...ADMIN }, remove: { ...ADMIN } },
    settings: { ...ADMIN },
    $child: {
      comment: {
        $create: [{ ...ADMIN }, { role: 'member' }],
        '*': 'uid',
        $delete: ['uid', '^uid', { ...ADMIN }],
      },
    },
  };
}

export const CLOSED_REPLY_RULES = Object.freeze({ '*': 'uid', $delete: 'uid', write: 'uid' });

export const fileRecord = (f) => ({ hash: f.hash instanceof Bytes32 ? f.hash : new Bytes32(f.hash), name: f.name, type: f.type });

// The content of a new discussion; its creator is its one admin.
export function newDiscussion(uid, form, profileHash) {
  const creator = { userId: uid, role: 'admin' };
  if (profileHash) creator.profileHash = profileHash;
  const content = { name: form.name.trim() };
  const description = (form.description || '').trim();
  if (description) content.description = description;
  content.members = [creator];
  content.settings = { ...DEFAULT_SETTINGS, ...(form.settings || {}) };
  content.share = { self: true };
  content.write = discussionWriteRules();
  if (form.avatar) content.avatar = fileRecord(form.avatar);
  return content;
}

// The $set of an edited discussion: an unchosen avatar keeps the current one.
export function discussionUpdate(discussion, form) {
  const fields = { name: form.name.trim() };
  const description = (form.description || '').trim();
  if (description) fields.description = description;
  fields.settings = { ...DEFAULT_SETTINGS, ...(form.settings || {}) };
  if (form.avatar) fields.avatar = fileRecord(form.avatar);
  else if (discussion.avatar) fields.avatar = discussion.avatar;
  return fields;
}

export const countText = (n, word) => `${n} ${word}${n === 1 ? '' : 's'}`;
export const memberCount = (doc) => (doc && Array.isArray(doc.members) ? doc.members.length : 0);

// Attached files keep their first entry per hash.
export function addFile(files, file) {
  const hex = toHex(file.hash);
  if (files.some((f) => toHex(f.hash) === hex)) return files;
  return [...files, file];
}

export const removeFile = (files, hash) => files.filter((f) => toHex(f.hash) !== toHex(hash));

// A finished ingest's record as an attached file.
export const ingestedFile = (data) => ({ hash: Bytes32.fromHex(data.hash), type: data.type, name: data.name, size: data.size });

// What the chat sends for its input: a new message or an edit of one, as the
// lib/backend.js function and the arguments after the rpc.
export function chatWrite({ uid, discussionHash, text, files, editing, defaults }) {
  const records = files.map(fileRecord);
  const comment = text.trim();
  if (editing) {
    const update = { $set: { comment } };
    if (records.length > 0) update.$set.files = records;
    else if (Array.isArray(editing.files) && editing.files.length > 0) update.$unset = { files: '' };
    return { send: documentEdit, args: [uid, { hash: editing.hash }, update] };
  }
  const message = { uid, replyTo: discussionHash, parent: discussionHash, comment };
  if (records.length > 0) message.files = records;
  message.share = { ref: 'parent' };
  if (defaults && defaults.write) message.write = defaults.write;
  return { send: documentAdd, args: [uid, 'comment', message] };
}

// The index of the first message newer than the read cursor, or -1.
// The divider stands above the first message newer than the read cursor that someone
// else wrote: one's own messages are never news to one.
export function dividerIndex(messages, lastReadTime, me) {
  if (typeof lastReadTime !== 'number' || lastReadTime <= 0) return -1;
  const mine = (m) => Boolean(me && m.uid) && toHex(m.uid) === toHex(me);
  return messages.findIndex((m) => m.createdAt > lastReadTime && !mine(m));
}

export const newestTime = (messages) => messages.reduce((t, m) => Math.max(t, m.createdAt || 0), 0);

// A message's time says only as much as today needs: the hour today, the day this
// year, the full date before.
const CLOCK = { hour: '2-digit', minute: '2-digit' };
const THIS_YEAR = { month: 'short', day: 'numeric', ...CLOCK };
const TIME_FORMAT = { year: 'numeric', month: 'long', day: 'numeric', ...CLOCK };
export function messageTime(ms, now = Date.now()) {
  const at = new Date(ms);
  const today = new Date(now);
  if (at.toDateString() === today.toDateString()) return at.toLocaleTimeString('en-US', CLOCK);
  if (at.getFullYear() === today.getFullYear()) return at.toLocaleString('en-US', THIS_YEAR);
  return at.toLocaleString('en-US', TIME_FORMAT);
}

// A message changed after it was written.
export const wasEdited = (m) =>
  Boolean(m) && typeof m.updatedAt === 'number' && typeof m.createdAt === 'number' && m.updatedAt > m.createdAt;

export function filesByKind(files) {
  const list = Array.isArray(files) ? files : [];
  const is = (prefix) => (f) => typeof f.type === 'string' && f.type.startsWith(prefix);
  const media = (f) => is('image/')(f) || is('video/')(f) || is('audio/')(f);
  return {
    images: list.filter(is('image/')),
    videos: list.filter(is('video/')),
    audio: list.filter(is('audio/')),
    other: list.filter((f) => !media(f)),
  };
}

// The comment the composer writes for a reply or a top-level comment.
export function composerComment({ uid, text, files, replyTo, sharing, allowReplies, defaults }) {
  const comment = { uid, comment: text, files: files.map(fileRecord) };
  if (replyTo) {
    comment.replyTo = replyTo;
    comment.parent = replyTo;
    comment.share = { ref: 'parent' };
  } else {
    comment.share = toShare(sharing);
  }
  if (!allowReplies) comment.write = { ...CLOSED_REPLY_RULES };
  else if (defaults && defaults.write) comment.write = defaults.write;
  return comment;
}

// The composer posts as the chosen identity, else the current one.
export const postingUid = (sharing, identity) =>
  sharing && sharing.ownerIdentity ? Bytes32.fromHex(sharing.ownerIdentity) : identity ? identity.uid : null;

// Replies are open while the comment's rules let anyone add a child comment.
export function repliesAllowed(comment) {
  const write = comment && comment.write;
  return Boolean(write && write.$child && write.$child.comment);
}

export function toggledReplyRules(comment) {
  const rules = { ...CLOSED_REPLY_RULES };
  if (!repliesAllowed(comment)) rules.$child = { comment: { $create: 'any', '*': 'any' } };
  return rules;
}

// Timeline: discussions, video posts, comments, newest first (stable on ties).
export function timelineItems({ discussions, videoPosts, comments, search }) {
  const filtering = typeof search === 'string' && search.length > 2;
  const needle = filtering ? search.toLowerCase() : '';
  const has = (...fields) => fields.some((f) => typeof f === 'string' && f.toLowerCase().includes(needle));
  const ds = filtering ? discussions.filter((d) => has(d.name, d.description)) : discussions;
  const vs = filtering ? videoPosts.filter((v) => has(v.title, v.description)) : videoPosts;
  const items = [
    ...ds.map((data) => ({ type: 'discussion', data, time: data.createdAt })),
    ...vs.map((data) => ({ type: 'videoPost', data, time: data.createdAt })),
    ...comments.map((data) => ({ type: 'comment', data, time: data.createdAt })),
  ];
  return items
    .map((item, i) => ({ item, i }))
    .sort((a, b) => (b.item.time || 0) - (a.item.time || 0) || a.i - b.i)
    .map((x) => x.item);
}

export function isUnread(discussion, cursors) {
  const latest = discussion.latestMessageTime || 0;
  if (!latest) return false;
  const read = cursors.get(toHex(discussion.hash));
  return read === undefined || latest > read;
}
