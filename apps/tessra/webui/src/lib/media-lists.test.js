import { describe, expect, it } from 'vitest';
import { toHex } from './bytes32.js';
import {
  currentAfterMove,
  currentAfterRemove,
  formatTrackTime,
  moveItem,
  photoFromUpload,
  titleFromName,
  trackFromUpload,
} from './media-lists.js';

const HEX = 'ab'.repeat(32);

describe('media lists', () => {
  it.each([
    ['song.final.mp3', 'song.final'],
    ['noext', 'noext'],
    ['.hidden', ''],
    ['a.', 'a'],
  ])('titles %s as %s', (name, title) => expect(titleFromName(name)).toBe(title));

  it('makes tracks and photos from the ingest record, the browser type first', () => {
    const t = trackFromUpload({ hash: HEX, name: 'song.final.mp3', type: 'application/octet-stream' }, { type: 'audio/mpeg' });
    expect([t.title, t.artist, toHex(t.file.hash), t.file.name, t.file.type]).toEqual(['song.final', '', HEX, 'song.final.mp3', 'audio/mpeg']);
    const p = photoFromUpload({ hash: HEX, name: 'x.png', type: 'image/png' }, { type: '' });
    expect([p.caption, p.file.type, p.file.hash.bytes.length]).toEqual(['', 'image/png', 32]);
  });

  it('takes the title, artist and length a file gives of itself, else its name', () => {
    const record = { hash: HEX, name: 'track01.mp3', type: 'audio/mpeg' };
    const t = trackFromUpload(record, {}, { title: 'Blue', artist: 'Band', duration: 187.6 });
    expect([t.title, t.artist, t.duration]).toEqual(['Blue', 'Band', 188]);
    const bare = trackFromUpload(record, {}, { duration: Number.NaN });
    expect([bare.title, bare.artist, 'duration' in bare]).toEqual(['track01', '', false]);
  });

  it.each([
    // current, from, to, current after
    [2, 2, 0, 0],
    [2, 0, 3, 1],
    [2, 3, 0, 3],
    [2, 3, 2, 3],
    [2, 0, 1, 2],
    [2, 4, 3, 2],
    [null, 0, 3, null],
  ])('current %s follows a move %s -> %s to %s', (current, from, to, after) =>
    expect(currentAfterMove(current, from, to)).toBe(after),
  );

  it('moves an item and the current index survives removals before it', () => {
    expect(moveItem(['a', 'b', 'c', 'd'], 0, 3)).toEqual(['b', 'c', 'd', 'a']);
    expect(moveItem(['a', 'b', 'c', 'd'], 3, 1)).toEqual(['a', 'd', 'b', 'c']);
    expect([currentAfterRemove(2, 2), currentAfterRemove(2, 0), currentAfterRemove(2, 3), currentAfterRemove(null, 0)]).toEqual([
      null,
      1,
      2,
      null,
    ]);
  });

  it.each([
    [undefined, '--:--'],
    ['12', '--:--'],
    [NaN, '--:--'],
    [0, '0:00'],
    [65.9, '1:05'],
    [3600, '60:00'],
  ])('formats %s as %s', (s, text) => expect(formatTrackTime(s)).toBe(text));
});
