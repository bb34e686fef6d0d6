// A new track's entry: its title and artist from its own tag, else from the file's
// name, and its length as the web view's media element reads it.
import { readAudioTags } from '../../lib/audio-tags.js';
import { trackFromUpload } from '../../lib/media-lists.js';

const TAG_BYTES = 256 * 1024;
const DURATION_WAIT_MS = 5000;

// Seconds, or undefined where the page cannot tell (no media element, a file it
// cannot play, no answer in time).
function mediaDuration(file) {
  if (typeof document === 'undefined' || typeof URL === 'undefined' || typeof URL.createObjectURL !== 'function') {
    return Promise.resolve(undefined);
  }
  return new Promise((resolve) => {
    const url = URL.createObjectURL(file);
    const audio = document.createElement('audio');
    let timer = null;
    const done = (seconds) => {
      clearTimeout(timer);
      audio.onloadedmetadata = audio.onerror = null;
      audio.removeAttribute('src');
      URL.revokeObjectURL(url);
      resolve(Number.isFinite(seconds) && seconds > 0 ? seconds : undefined);
    };
    timer = setTimeout(() => done(undefined), DURATION_WAIT_MS);
    audio.preload = 'metadata';
    audio.onloadedmetadata = () => done(audio.duration);
    audio.onerror = () => done(undefined);
    audio.src = url;
  });
}

export async function trackEntry(record, file) {
  let tags = {};
  try {
    if (file && typeof file.slice === 'function') tags = readAudioTags(new Uint8Array(await file.slice(0, TAG_BYTES).arrayBuffer()));
  } catch {
    tags = {};
  }
  const duration = file ? await mediaDuration(file) : undefined;
  return trackFromUpload(record, file, { ...tags, duration });
}
