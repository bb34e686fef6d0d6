import { beforeEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen, waitFor } from '@testing-library/react';

// Ingest answers a record whose hash is derived from the file name; names with "bad" are
// refused as the backend refuses a file that is no picture.
const ingested = [];
const asPicture = [];
vi.mock('../../shell/ipc.js', () => ({
  invoke: vi.fn(async (command, bytes, opts) => {
    const name = opts.headers['x-file-name'];
    ingested.push(name);
    asPicture.push(opts.headers['x-file-picture']);
    if (name.includes('bad')) throw `${name} is not a picture: its content is not an image that can be shown.`;
    return { hash: (name.charCodeAt(0) & 0xff).toString(16).padStart(2, '0').repeat(32), name, type: 'image/jpeg', size: 3 };
  }),
}));

const { useConnectionStore } = await import('../../stores/connection.js');
const { toHex } = await import('../../lib/bytes32.js');
const { AlbumsScreen } = await import('./AlbumsScreen.jsx');
const { ModalHost } = await import('../../app/ModalHost.jsx');
const { fakeBackend, flush, id, setUpEachTest, toasts } = await import('../../test/component-setup.js');

const me = id(1);
const photo = (name, n) => ({ file: { hash: id(n), name, type: 'image/png' }, caption: '' });
// jsdom's File has no arrayBuffer; the page's does.
const pickedFile = (name, type) => ({ name, type, arrayBuffer: async () => Uint8Array.of(1, 2, 3).buffer });
const album = (photos, n = 5, name = 'Trip') => ({ hash: id(n), name, members: [{ userId: me, role: 'admin' }], photos });
const item = (n) => screen.getByTestId(`album-item-${toHex(id(n)).slice(0, 8)}`);

function connect(rows) {
  const { rpc, calls } = fakeBackend(
    { 'album.list': () => [undefined, rows], 'schema.capabilities': () => [undefined, { actions: [] }] },
    () => [undefined, id(7)],
  );
  useConnectionStore.setState({ rpc, identity: { uid: me, name: 'Me' } });
  return { calls, edits: () => calls.filter(([op]) => op === 'document.edit').map(([, a]) => a[2]) };
}

async function openAlbum(photos) {
  const backend = connect([album(photos)]);
  render(
    <>
      <AlbumsScreen />
      <ModalHost />
    </>,
  );
  await flush();
  fireEvent.click(item(5));
  return backend;
}

setUpEachTest({ quiet: ['error'] });
beforeEach(() => {
  ingested.length = 0;
});

describe('AlbumsScreen', () => {
  it('creates an album with the member rules and counts one photo in the singular', async () => {
    const { calls } = connect([album([photo('a.png', 2)]), album([], 6, 'Empty')]);
    render(<AlbumsScreen />);
    await flush();
    expect(item(5).textContent).toContain('1 photo');
    expect(item(5).textContent).not.toContain('photos');
    expect(item(6).textContent).toContain('0 photos');
    fireEvent.change(screen.getByTestId('album-name-input'), { target: { value: ' Beach ' } });
    fireEvent.keyDown(screen.getByTestId('album-name-input'), { key: 'Enter' });
    fireEvent.submit(screen.getByTestId('album-name-input').form);
    await flush();
    const adds = calls.filter(([op]) => op === 'document.add');
    expect(adds.length).toBe(1);
    const [, [uid, type, doc]] = adds[0];
    expect([uid, type, doc.name, doc.members, doc.photos]).toEqual([me, 'album', 'Beach', [{ userId: me, role: 'admin' }], []]);
    expect(doc.write.photos).toEqual({
      allow: ['uid', { role: 'admin' }],
      add: ['uid', { role: 'admin' }, { role: 'member' }],
      remove: ['uid', { role: 'admin' }],
    });
  });

  it('adds chosen images in order, each by its own edit, and a refused file stops only itself, with the reason', async () => {
    const { edits } = await openAlbum([]);
    expect(screen.getByTestId('photos-empty')).toBeTruthy();
    const input = screen.getByTestId('photo-file-input');
    const files = ['a.jpg', 'bad.jpg', 'c.jpg', 'd.jpg'].map((n) => pickedFile(n, 'image/jpeg'));
    Object.defineProperty(input, 'files', { value: files, configurable: true });
    fireEvent.change(input);
    await waitFor(() => expect(edits().length).toBe(3));
    expect(edits().map((e) => [e.$push.photos.file.name, e.$push.photos.caption])).toEqual([
      ['a.jpg', ''],
      ['c.jpg', ''],
      ['d.jpg', ''],
    ]);
    expect(toasts()).toEqual([['error', 'bad.jpg is not a picture: its content is not an image that can be shown.']]);
    expect(asPicture.slice(-4)).toEqual(['1', '1', '1', '1']);
  });

  it('takes only images from a drop', async () => {
    const { edits } = await openAlbum([]);
    const files = [pickedFile('a.png', 'image/png'), pickedFile('notes.txt', 'text/plain'), pickedFile('b.webp', 'image/webp')];
    fireEvent.drop(screen.getByTestId('album-detail'), { dataTransfer: { files, types: ['Files'] } });
    await waitFor(() => expect(edits().length).toBe(2));
    expect(ingested).toEqual(['a.png', 'b.webp']);
    expect(edits().map((e) => e.$push.photos.file.type)).toEqual(['image/png', 'image/webp']);
  });

  it('removes a photo by its file and opens the viewer on the clicked photo, wrapping to the first', async () => {
    const { edits } = await openAlbum([photo('a.png', 2), photo('b.png', 3), photo('c.png', 2)]);
    expect(screen.getByTestId('photo-cell-2').getAttribute('aria-label')).toBe('c.png');
    fireEvent.click(screen.getByTestId('photo-remove-2'));
    await flush();
    expect(edits().map((e) => toHex(e.$pull.photos['file.hash']))).toEqual([toHex(id(2))]);
    expect(screen.queryByTestId('image-viewer')).toBe(null);
    fireEvent.click(screen.getByTestId('photo-cell-2'));
    await flush();
    const viewer = screen.getByTestId('image-viewer');
    expect(viewer.textContent).toContain('3 / 3');
    expect(viewer.querySelector('img').getAttribute('src')).toContain(`image/${toHex(id(2))}/720p`);
    fireEvent.click(screen.getByLabelText('Next'));
    expect(viewer.textContent).toContain('1 / 3');
    expect(viewer.textContent).toContain('a.png');
  });

  it('drops an album its user was removed from, with its member count and Add Photos, at the next change', async () => {
    const state = { rows: [{ ...album([photo('a.png', 2)]), members: [{ userId: id(9), role: 'admin' }, { userId: me, role: 'member' }] }] };
    const { rpc } = fakeBackend(
      { 'album.list': () => [undefined, state.rows], 'schema.capabilities': () => [undefined, { actions: [] }] },
      () => [undefined, id(7)],
    );
    useConnectionStore.setState({ rpc, identity: { uid: me, name: 'Me' } });
    render(<AlbumsScreen />);
    await flush();
    fireEvent.click(item(5));
    expect(screen.getByTestId('album-members-button').textContent).toContain('2 members');
    expect(screen.getByTestId('add-photos-button')).toBeTruthy();
    // The removal has reached this node: the list holds only the albums that name him.
    state.rows = [];
    useConnectionStore.setState({ document: { lastUpdate: 99 } });
    await flush();
    expect(screen.queryByTestId('album-members-button')).toBe(null);
    expect(screen.queryByTestId('add-photos-button')).toBe(null);
    expect(screen.getByTestId('no-album-selected')).toBeTruthy();
    expect(screen.getByTestId('albums-empty')).toBeTruthy();
  });
});
