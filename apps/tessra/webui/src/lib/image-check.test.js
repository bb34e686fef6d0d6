import { describe, expect, it } from 'vitest';
import { imageRefusal, probeImage } from './image-check.js';

// An Image that loads or fails as its src says.
class FakeImage {
  set src(v) {
    this._src = v;
    setTimeout(() => (v.includes('good') ? this.onload() : this.onerror()), 0);
  }
  get src() {
    return this._src;
  }
}

describe('image check', () => {
  it('refuses by type first, then by a drawing that fails, and takes a drawn picture', async () => {
    const cases = [
      [{ name: 'notes.txt', type: 'text/plain' }, 'good', '"notes.txt" is not a picture (JPG, PNG or WebP).'],
      [{ type: 'application/octet-stream' }, 'good', 'The file is not a picture (JPG, PNG or WebP).'],
      [{ name: 'fake.png', type: 'image/png' }, 'bad', '"fake.png" cannot be shown as a picture: its content is not JPG, PNG or WebP.'],
      [{ name: 'real.png', type: 'image/png' }, 'good', null],
      [null, 'good', 'The file is not a picture (JPG, PNG or WebP).'],
    ];
    for (const [record, src, refusal] of cases) expect(await imageRefusal(record, src, FakeImage)).toBe(refusal);
  });

  it('a missing Image counts as not drawn', async () => {
    expect(await probeImage('good', null)).toBe(false);
  });
});
