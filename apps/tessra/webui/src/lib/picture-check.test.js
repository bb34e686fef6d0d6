import { describe, expect, it, vi } from 'vitest';
import { checkPicture, pictureRefusal } from './picture-check.js';

describe('picture check', () => {
  const png = { hash: 'aa', name: 'cat.png', type: 'image/png' };
  it.each([
    ['a decoded picture', png, true, null],
    ['a text file named .png', { ...png, name: 'notes.png' }, false,
      'notes.png is not a picture: its content is not an image that can be shown. Choose a PNG, JPEG or WebP image.'],
    ['a text file by its type', { name: 'notes.txt', type: 'text/plain' }, true,
      'notes.txt is not a picture (text/plain). Choose a PNG, JPEG or WebP image.'],
    ['a record without a type', { name: 'x' }, true, 'x is not a picture (of an unknown type). Choose a PNG, JPEG or WebP image.'],
    ['no record', null, true, 'The file is not a picture (of an unknown type). Choose a PNG, JPEG or WebP image.'],
  ])('%s', (_, record, decoded, message) => {
    expect(pictureRefusal(record, decoded)).toBe(message);
  });

  it('decodes the content only of a file whose type may be a picture', async () => {
    const decode = vi.fn(async (src) => src === 'good');
    expect(await checkPicture(png, 'good', decode)).toBeNull();
    expect(await checkPicture({ ...png, name: 'bad.png' }, 'bad', decode)).toContain('bad.png is not a picture: its content');
    expect(await checkPicture({ name: 'a.txt', type: 'text/plain' }, 'never', decode)).toContain('(text/plain)');
    expect(decode.mock.calls).toEqual([['good'], ['bad']]);
  });
});
