// Playlists and albums: member-shared documents holding an ordered array of
// stored files. What the screens write and the arithmetic of their lists.
import { Bytes32 } from './bytes32.js';

const OWNER_OR_ADMIN = ['uid', { role: 'admin' }];

// Every member may add to the list; changing the whole array and removing need
// the owner or an admin.
export function memberListRules(listKey) {
  return {
    '*': OWNER_OR_ADMIN,
    uid: 'uid',
    $delete: OWNER_OR_ADMIN,
    members: { allow: { role: 'admin' }, add: { role: 'admin' }, remove: { role: 'admin' } },
    [listKey]: {
      allow: OWNER_OR_ADMIN,
      add: ['uid', { role: 'admin' }, { role: 'member' }],
      remove: OWNER_OR_ADMIN,
    },
  };
}

// The list starts empty rather than absent: the rules judge a new field as a
// change of the whole field, so a member's first item would be refused.
export function newMemberList(uid, name, listKey) {
  return {
    uid,
    name,
    members: [{ userId: uid, role: 'admin' }],
    [listKey]: [],
    share: { self: true },
    write: memberListRules(listKey),
  };
}

export const plural = (n, word) => `${n} ${word}${n === 1 ? '' : 's'}`;

export function hexToId(hex) {
  const out = new Uint8Array(hex.length / 2);
  for (let i = 0; i < out.length; i++) out[i] = parseInt(hex.slice(i * 2, i * 2 + 2), 16);
  return new Bytes32(out);
}

// The file record a document points at, from what ingest answered.
export function fileRef(record, file) {
  return { hash: hexToId(record.hash), name: record.name, type: (file && file.type) || record.type };
}

export function titleFromName(name) {
  const s = String(name || '');
  const dot = s.lastIndexOf('.');
  return dot < 0 ? s : s.slice(0, dot);
}

export function trackFromUpload(record, file) {
  const ref = fileRef(record, file);
  return { title: titleFromName(ref.name), artist: '', file: ref };
}

export function photoFromUpload(record, file) {
  return { file: fileRef(record, file), caption: '' };
}

export const pullByFile = (listKey, hash) => ({ $pull: { [listKey]: { 'file.hash': hash } } });

// The current index once the track at `removed` has gone: null when it was the current one.
export function currentAfterRemove(current, removed) {
  if (current === null || current === undefined) return current;
  if (removed === current) return null;
  return removed < current ? current - 1 : current;
}

// The array with the item at `from` taken out and put in at `to`.
export function moveItem(items, from, to) {
  const next = items.slice();
  const [item] = next.splice(from, 1);
  next.splice(to, 0, item);
  return next;
}

// Where the current track is once the one at `from` has moved to `to`.
export function currentAfterMove(current, from, to) {
  if (current === null || current === undefined) return current;
  if (from === current) return to;
  if (from < current && to >= current) return current - 1;
  if (from > current && to <= current) return current + 1;
  return current;
}

export function formatTrackTime(seconds) {
  if (typeof seconds !== 'number' || Number.isNaN(seconds)) return '--:--';
  const s = Math.floor(seconds);
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}
