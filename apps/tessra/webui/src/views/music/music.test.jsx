import { beforeEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';

// Ingest answers a record whose hash is derived from the file name; names with "bad" fail.
const ingested = [];
vi.mock('../../shell/ipc.js', () => ({
  invoke: vi.fn(async (command, bytes, opts) => {
    const name = opts.headers['x-file-name'];
    ingested.push(name);
    if (name.includes('bad')) throw new Error('disk full');
    return { hash: (name.charCodeAt(0) & 0xff).toString(16).padStart(2, '0').repeat(32), name, type: 'application/octet-stream', size: 3 };
  }),
}));

const { useConnectionStore } = await import('../../stores/connection.js');
const { toHex } = await import('../../lib/bytes32.js');
const { MusicScreen } = await import('./MusicScreen.jsx');
const { newMemberList } = await import('../../lib/media-lists.js');
const { fakeBackend, flush, id, setUpEachTest, toasts } = await import('../../test/component-setup.js');

const me = id(1);
const track = (title, n) => ({ title, artist: '', file: { hash: id(n), name: `${title}.mp3`, type: 'audio/mpeg' } });

// The backend: playlist.list answers `state.rows`; document.edit applies nothing (the
// screen waits for the reload) but is recorded.
function connect(rows, handlers = {}) {
  const state = { rows };
  const { rpc, calls } = fakeBackend({
    'playlist.list': () => [undefined, state.rows],
    'document.edit': () => [undefined, id(7)],
    'document.add': () => [undefined, id(8)],
    file: () => [undefined, { content: true }],
    'schema.capabilities': () => [undefined, { actions: [] }],
    ...handlers,
  });
  useConnectionStore.setState({ rpc, identity: { uid: me, name: 'Me' } });
  return { calls, state, edits: () => calls.filter(([op]) => op === 'document.edit').map(([, a]) => a[2]) };
}

// A playlist made by `owner` with the rules the screen gives new playlists; `me` is in it as `role`.
const playlist = (tracks, { owner = me, role = 'admin' } = {}) => ({
  ...newMemberList(owner, 'Mix', 'tracks'),
  hash: id(5),
  members: owner === me ? [{ userId: me, role }] : [{ userId: owner, role: 'admin' }, { userId: me, role }],
  tracks,
});
const current = () => screen.queryByTestId('player-bar') && document.querySelector('.track-item.current').dataset.testid;

async function openPlaylist(tracks, who) {
  const backend = connect([playlist(tracks, who)]);
  render(<MusicScreen />);
  await flush();
  fireEvent.click(screen.getByTestId(`playlist-item-${toHex(id(5)).slice(0, 8)}`));
  return backend;
}

// jsdom's File has no arrayBuffer; the page's does.
const pickedFile = (name, type) => ({ name, type, arrayBuffer: async () => Uint8Array.of(1, 2, 3).buffer });

function dataTransfer(files) {
  return { files, types: ['Files'], effectAllowed: 'all', dropEffect: 'none', setData() {}, getData() {} };
}

function drag(from, to) {
  const dt = dataTransfer([]);
  fireEvent.dragStart(screen.getByTestId(`track-item-${from}`), { dataTransfer: dt });
  fireEvent.dragOver(screen.getByTestId(`track-item-${to}`), { dataTransfer: dt });
  fireEvent.drop(screen.getByTestId(`track-item-${to}`), { dataTransfer: dt });
}

setUpEachTest({ quiet: ['error'] });
beforeEach(() => {
  ingested.length = 0;
  vi.spyOn(HTMLMediaElement.prototype, 'play').mockImplementation(() => Promise.resolve());
  vi.spyOn(HTMLMediaElement.prototype, 'pause').mockImplementation(() => {});
});

describe('MusicScreen', () => {
  it('creates a playlist with the member rules and shows counts in the singular for one', async () => {
    const { calls } = connect([{ ...playlist([track('a', 2)]) }, { ...playlist([]), hash: id(6), name: 'Empty' }]);
    render(<MusicScreen />);
    await flush();
    expect(screen.getByTestId(`playlist-item-${toHex(id(5)).slice(0, 8)}`).textContent).toContain('1 track');
    expect(screen.getByTestId(`playlist-item-${toHex(id(6)).slice(0, 8)}`).textContent).toContain('0 tracks');
    fireEvent.change(screen.getByTestId('playlist-name-input'), { target: { value: '  Road  ' } });
    fireEvent.click(screen.getByTestId('playlist-create-button'));
    await flush();
    const [, args] = calls.find(([op]) => op === 'document.add');
    expect(args.slice(0, 2)).toEqual([me, 'playlist']);
    expect(args[2].name).toBe('Road');
    expect(args[2].share).toEqual({ self: true });
    expect(args[2].write.tracks.add).toEqual(['uid', { role: 'admin' }, { role: 'member' }]);
    expect(screen.getByTestId('playlist-name-input').value).toBe('');
  });

  it('adds dropped audio files in order, ignoring others, and a failed upload stops only that file', async () => {
    const { edits } = await openPlaylist([]);
    const files = [
      pickedFile('one.final.mp3', 'audio/mpeg'),
      pickedFile('pic.png', 'image/png'),
      pickedFile('bad.ogg', 'audio/ogg'),
      pickedFile('three', 'audio/wav'),
    ];
    fireEvent.drop(screen.getByTestId('music-detail'), { dataTransfer: dataTransfer(files) });
    await waitFor(() => expect(ingested.length).toBe(3));
    await waitFor(() => expect(screen.getByTestId('add-track-button').textContent).toBe('Add Track'));
    expect(ingested).toEqual(['one.final.mp3', 'bad.ogg', 'three']);
    expect(edits().map((e) => [e.$push.tracks.title, e.$push.tracks.file.type])).toEqual([
      ['one.final', 'audio/mpeg'],
      ['three', 'audio/wav'],
    ]);
    expect(toasts()).toEqual([['error', 'Upload failed']]);
  });

  it.each([
    // playing, from, to, playing after, order sent
    [2, 2, 0, 'track-item-0', ['c', 'a', 'b', 'd']],
    [2, 0, 3, 'track-item-1', ['b', 'c', 'd', 'a']],
    [1, 3, 0, 'track-item-2', ['d', 'a', 'b', 'c']],
  ])('with %s playing, dragging %s to %s keeps the same track playing', async (playing, from, to, after, order) => {
    const backend = await openPlaylist(['a', 'b', 'c', 'd'].map((t, i) => track(t, 10 + i)));
    fireEvent.click(screen.getByTestId(`track-select-${playing}`));
    drag(from, to);
    await flush();
    expect(backend.edits().map((e) => e.$set.tracks.map((t) => t.title))).toEqual([order]);
    backend.state.rows = [playlist(order.map((t) => track(t, 10 + 'abcd'.indexOf(t))))];
    useConnectionStore.setState({ document: { lastUpdate: 99 } });
    await flush();
    expect(current()).toBe(after);
    expect(screen.getByTestId('player-bar').textContent).toContain('abcd'[playing]);
  });

  it('starts playing once the audio can play, and only that once', async () => {
    await openPlaylist([track('a', 2)]);
    fireEvent.click(screen.getByTestId('track-select-0'));
    await flush();
    const audio = screen.getByTestId('player-audio');
    const play = HTMLMediaElement.prototype.play;
    expect(audio.autoplay).toBe(false);
    expect(play).not.toHaveBeenCalled();
    fireEvent.canPlay(audio);
    await flush();
    expect(play).toHaveBeenCalledTimes(1);
    expect(screen.getByTestId('player-bar').dataset.playing).toBe('true');
    fireEvent.canPlay(audio);
    expect(play).toHaveBeenCalledTimes(1);
  });

  it('reorders when the dragover and drop come before any re-render after the dragstart', async () => {
    const backend = await openPlaylist(['a', 'b', 'c'].map((t, i) => track(t, 10 + i)));
    const dt = dataTransfer([]);
    const fire = (type, id) =>
      screen.getByTestId(id).dispatchEvent(Object.assign(new Event(type, { bubbles: true, cancelable: true }), { dataTransfer: dt }));
    // One task, as a quick drag can be: React gets no chance to render between the events.
    act(() => {
      fire('dragstart', 'track-item-0');
      fire('dragover', 'track-item-2');
      fire('drop', 'track-item-2');
    });
    await flush();
    expect(backend.edits().map((e) => e.$set.tracks.map((t) => t.title))).toEqual([['b', 'c', 'a']]);
  });

  it('removes every track of a file, stops when the current one goes and moves down for one before it', async () => {
    const same = track('dup', 3);
    const backend = await openPlaylist([track('a', 2), same, track('c', 4), same]);
    fireEvent.click(screen.getByTestId('track-select-2'));
    fireEvent.click(screen.getByTestId('track-remove-0'));
    await flush();
    expect(current()).toBe('track-item-1');
    fireEvent.click(screen.getByTestId('track-remove-1'));
    await flush();
    expect(current()).toBe(null);
    expect(backend.edits().map((e) => toHex(e.$pull.tracks['file.hash']))).toEqual([toHex(id(2)), toHex(id(3))]);
  });

  it('shows the remove buttons only to those the rules let remove a track', async () => {
    await openPlaylist([track('a', 2)], { owner: id(9), role: 'member' });
    expect(screen.getByTestId('track-item-0')).toBeTruthy();
    expect(screen.queryByTestId('track-remove-0')).toBeNull();
  });

  it('plays an available track from the media server and Next on the last one removes the player', async () => {
    await openPlaylist([track('a', 2), track('b', 3)]);
    fireEvent.click(screen.getByTestId('track-select-0'));
    await flush();
    const audio = screen.getByTestId('player-audio');
    expect(audio.getAttribute('src')).toContain(`video/${toHex(id(2))}`);
    expect(screen.getByTestId('player-prev').disabled).toBe(true);
    fireEvent.click(screen.getByTestId('player-next'));
    await flush();
    expect(screen.getByTestId('player-audio').getAttribute('src')).toContain(`video/${toHex(id(3))}`);
    expect(screen.getByTestId('player-next').disabled).toBe(true);
    fireEvent.ended(screen.getByTestId('player-audio'));
    expect(screen.queryByTestId('player-bar')).toBe(null);
  });

  it('asks for the download of a missing track and shows its progress', async () => {
    const transfers = [];
    const backend = connect([playlist([track('far', 9)])], { file: () => [undefined, { content: false }] });
    useConnectionStore.setState({
      transfer: { ...useConnectionStore.getState().transfer, add: async (h) => transfers.push(...h), list: async () => {} },
    });
    render(<MusicScreen />);
    await flush();
    fireEvent.click(screen.getByTestId(`playlist-item-${toHex(id(5)).slice(0, 8)}`));
    fireEvent.click(screen.getByTestId('track-select-0'));
    await flush();
    await flush();
    expect(transfers).toEqual([toHex(id(9))]);
    expect(screen.queryByTestId('player-audio')).toBe(null);
    const t = useConnectionStore.getState().transfer;
    const active = new Map([[toHex(id(9)), { status: 'active', progress: 0.426 }]]);
    useConnectionStore.setState({ transfer: { ...t, download: { ...t.download, active } } });
    await flush();
    expect(screen.getByTestId('player-download').dataset.percent).toBe('43');
    expect(backend.calls.filter(([op]) => op === 'file').length).toBeGreaterThanOrEqual(2);
  });
});
