// The title and artist an audio file names itself by, from its ID3v2 tag (the tag
// MP3 files carry at their start): version 2.2 (TT2, TP1) and 2.3/2.4 (TIT2, TPE1).
// Anything else, or a tag that does not read, gives {}.
const FRAMES = {
  2: { title: 'TT2', artist: 'TP1' },
  3: { title: 'TIT2', artist: 'TPE1' },
  4: { title: 'TIT2', artist: 'TPE1' },
};

const syncsafe = (b, i) => ((b[i] & 0x7f) << 21) | ((b[i + 1] & 0x7f) << 14) | ((b[i + 2] & 0x7f) << 7) | (b[i + 3] & 0x7f);
const plain32 = (b, i) => ((b[i] << 24) >>> 0) + (b[i + 1] << 16) + (b[i + 2] << 8) + b[i + 3];

// A text frame's body: its encoding byte, then the text (ends at the first NUL).
function frameText(body) {
  if (body.length < 2) return '';
  const enc = body[0];
  const bytes = body.subarray(1);
  let text;
  try {
    if (enc === 0) text = new TextDecoder('latin1').decode(bytes);
    else if (enc === 1) text = new TextDecoder('utf-16').decode(bytes);
    else if (enc === 2) text = new TextDecoder('utf-16be').decode(bytes);
    else text = new TextDecoder('utf-8').decode(bytes);
  } catch {
    return '';
  }
  const nul = text.indexOf('\0');
  return (nul < 0 ? text : text.slice(0, nul)).trim();
}

export function readAudioTags(bytes) {
  const b = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes || []);
  if (b.length < 10 || b[0] !== 0x49 || b[1] !== 0x44 || b[2] !== 0x33) return {};
  const version = b[3];
  const names = FRAMES[version];
  if (!names || b[5] & 0x40) return {}; // an extended header is rare: not read
  const end = Math.min(b.length, 10 + syncsafe(b, 6));
  const head = version === 2 ? 6 : 10;
  const out = {};
  for (let at = 10; at + head <= end; ) {
    const id = String.fromCharCode(...b.subarray(at, at + (version === 2 ? 3 : 4)));
    if (!/^[A-Z0-9]+$/.test(id)) break; // padding
    const size =
      version === 2 ? (b[at + 3] << 16) + (b[at + 4] << 8) + b[at + 5] : version === 4 ? syncsafe(b, at + 4) : plain32(b, at + 4);
    const body = b.subarray(at + head, Math.min(end, at + head + size));
    if (id === names.title && !out.title) out.title = frameText(body);
    if (id === names.artist && !out.artist) out.artist = frameText(body);
    if (size <= 0) break;
    at += head + size;
  }
  if (!out.title) delete out.title;
  if (!out.artist) delete out.artist;
  return out;
}
