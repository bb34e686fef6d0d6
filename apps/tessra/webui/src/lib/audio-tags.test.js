import { describe, expect, it } from 'vitest';
import { readAudioTags } from './audio-tags.js';

const ascii = (s) => [...s].map((c) => c.charCodeAt(0));
const be32 = (n) => [(n >>> 24) & 0xff, (n >>> 16) & 0xff, (n >>> 8) & 0xff, n & 0xff];
const syncsafe = (n) => [(n >> 21) & 0x7f, (n >> 14) & 0x7f, (n >> 7) & 0x7f, n & 0x7f];

// A text frame of `version`: encoding byte 3 (UTF-8), or 1 (UTF-16 with a BOM).
function frame(version, id, text, enc = 3) {
  const body = enc === 1 ? [1, 0xff, 0xfe, ...[...text].flatMap((c) => [c.charCodeAt(0), 0])] : [enc, ...new TextEncoder().encode(text)];
  if (version === 2) return [...ascii(id), (body.length >> 16) & 0xff, (body.length >> 8) & 0xff, body.length & 0xff, ...body];
  return [...ascii(id), ...(version === 4 ? syncsafe(body.length) : be32(body.length)), 0, 0, ...body];
}
function tag(version, frames, padding = 16) {
  const body = [...frames.flat(), ...new Array(padding).fill(0)];
  return Uint8Array.from([...ascii('ID3'), version, 0, 0, ...syncsafe(body.length), ...body, 0xff, 0xfb]);
}

describe('audio tags', () => {
  it.each([
    ['2.2', tag(2, [frame(2, 'TT2', 'Blue'), frame(2, 'TP1', 'Band')]), { title: 'Blue', artist: 'Band' }],
    ['2.3', tag(3, [frame(3, 'TALB', 'Album'), frame(3, 'TIT2', 'Blue'), frame(3, 'TPE1', 'Band')]), { title: 'Blue', artist: 'Band' }],
    ['2.4, UTF-8', tag(4, [frame(4, 'TIT2', 'Sininen ä'), frame(4, 'TPE1', 'Yhtye')]), { title: 'Sininen ä', artist: 'Yhtye' }],
    ['2.3, UTF-16', tag(3, [frame(3, 'TIT2', 'Blue', 1)]), { title: 'Blue' }],
    ['no tag', Uint8Array.from([0xff, 0xfb, 0x90, 0x64, 0, 0, 0, 0, 0, 0, 0]), {}],
    ['a tag cut short', tag(3, [frame(3, 'TIT2', 'Blue')]).subarray(0, 14), {}],
    ['an empty title', tag(3, [frame(3, 'TIT2', '')]), {}],
    ['an unknown version', tag(9, [frame(3, 'TIT2', 'Blue')]), {}],
  ])('%s', (_, bytes, want) => {
    expect(readAudioTags(bytes)).toEqual(want);
  });
});
