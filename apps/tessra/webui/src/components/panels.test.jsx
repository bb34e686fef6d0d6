import { describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen } from '@testing-library/react';
import { createFakeShell } from '../test/fake-shell.js';

const shell = createFakeShell();
vi.mock('../shell/ipc.js', () => shell.ipc);

const { useConnectionStore } = await import('../stores/connection.js');
const { useUiStore } = await import('../stores/ui.js');
const { TransfersPanel, TransferItem, sortDownloads } = await import('./TransfersPanel.jsx');
const { TrashList, deletedAgo, trashTitle } = await import('./TrashList.jsx');
const { MediaImage, ImageViewer, AudioPlayer, VideoTile, formatTime } = await import('./MediaViewers.jsx');
const { downloadStatusText } = await import('../hooks/download-state.js');
const { fakeBackend, flush, hex, id, noMethod, setUpEachTest } = await import('../test/component-setup.js');

function backend(handlers) {
  const { rpc, calls } = fakeBackend(handlers, noMethod);
  useConnectionStore.setState({ rpc, identity: { uid: id(1), name: 'Me' } });
  return calls;
}

function setDownloads(entries) {
  useConnectionStore.setState((s) => {
    s.transfer.download.active = new Map(entries);
  });
}

setUpEachTest({ quiet: ['log'] });

describe('TransfersPanel', () => {
  it('sorts by status, unknown ones last in their order', () => {
    const list = ['completed', 'weird', 'failed', 'active', 'queued', 'other', 'nopeer'].map((status, i) => ({ hash: hex(i + 1), status }));
    expect(sortDownloads(list).map((d) => d.status)).toEqual(['active', 'queued', 'nopeer', 'failed', 'completed', 'weird', 'other']);
    expect(sortDownloads(list, hex(1)).map((d) => d.status)[0]).toBe('completed');
  });

  it('lists downloads with peers, a filter heading, and retries through the backend', async () => {
    useConnectionStore.setState({ contactMap: new Map([[hex(7), { name: 'Bea' }]]) });
    setDownloads([
      [hex(1), { status: 'failed', retryCount: 2, errorCause: 'peer went away', progress: 0 }],
      [hex(2), { status: 'active', progress: 0.456, peer: { ruid: id(7) } }],
    ]);
    const calls = backend({ 'transfer.retry': () => [null, { ok: true }], 'transfer.list': () => [null, {}] });
    render(<TransfersPanel filterHash={hex(9)} />);
    const panel = screen.getByTestId('transfers-panel');
    expect(panel.textContent).toContain(`Showing transfer: ${hex(9).slice(0, 8)}...${hex(9).slice(-8)} (not in queue)`);
    expect(panel.textContent).toContain('Downloads (2)');
    expect(panel.textContent).toContain('No active uploads');
    const active = screen.getByTestId(`transfer-${hex(2)}`);
    expect(active.textContent).toContain('46%');
    expect(active.querySelector('.transfer-peer').textContent).toBe(' Bea');
    expect(active.querySelector('.transfer-peer svg')).not.toBeNull();
    expect(panel.querySelector('.highlighted')).toBeNull();
    const failed = screen.getByTestId(`transfer-${hex(1)}`);
    expect(failed.textContent).toContain('Retry #2');
    expect(failed.textContent).toContain('peer went away');
    fireEvent.click(failed.querySelector('[title="Retry download"]'));
    await flush();
    expect(calls.map((c) => c[0])).toEqual(['transfer.retry', 'transfer.list']);
    expect(calls[0][1]).toEqual([hex(1)]);
  });

  it.each([
    ['queued, no progress', { status: 'queued', progress: 0 }, 'QUEUED', false, 'Cancel download'],
    ['nopeer', { status: 'nopeer', progress: 0 }, 'NOPEER', false, 'Cancel download'],
    ['completed', { status: 'completed', progress: 1 }, 'svg:completed', true, null],
    ['failed upload without retry', { status: 'failed', retryCount: 1 }, 'svg:failed', false, null],
  ])('item %s', (_, item, badge, bar, button) => {
    const { container } = render(<TransferItem item={{ hash: hex(3), ...item }} type="download" onCancel={() => {}} />);
    const shown = container.querySelector('.transfer-badge');
    const icon = shown.querySelector('svg');
    expect(icon ? `svg:${icon.getAttribute('aria-label')}` : shown.textContent).toBe(badge);
    expect(container.querySelector('.transfer-bar') !== null).toBe(bar);
    const buttons = [...container.querySelectorAll('button')].map((b) => b.title);
    expect(buttons).toEqual(button ? [button] : []);
  });
});

describe('TrashList', () => {
  it('loads, restores a group and drops its entries', async () => {
    const now = Date.now();
    const calls = backend({
      'trash.list': () => [null, [
        { hash: id(1), type: 'discussion', content: { title: 'Plans' }, deletedAt: now - 59000 },
        { hash: id(2), type: 'comment', content: { text: 'x'.repeat(60) }, deletedAt: now - 61 * 60000 },
        { hash: id(3), type: 'post', deletedAt: now },
      ]],
      'trash.restore': () => [null, { restored: [id(1), id(2)] }],
    });
    render(<TrashList />);
    await flush();
    expect(calls[0]).toEqual(['trash.list', [{ limit: 100 }]]);
    expect(screen.getByTestId(`trash-${hex(1)}`).textContent).toContain('PlansDeleted Just now');
    expect(screen.getByTestId(`trash-${hex(2)}`).textContent).toContain(`${'x'.repeat(50)}Deleted 1h ago`);
    expect(screen.getByTestId(`trash-${hex(3)}`).textContent).toContain('post document');
    fireEvent.click(screen.getByTestId(`trash-${hex(1)}`).querySelector('button'));
    await flush();
    expect(calls[1][0]).toBe('trash.restore');
    expect(calls[1][1].map(String)).toEqual([hex(1), hex(1)]);
    expect(screen.queryByTestId(`trash-${hex(1)}`)).toBeNull();
    expect(screen.queryByTestId(`trash-${hex(2)}`)).toBeNull();
    expect(screen.getByTestId(`trash-${hex(3)}`)).toBeTruthy();
  });

  it('a failed load shows the message and an empty trash', async () => {
    backend({});
    render(<TrashList />);
    await flush();
    expect(screen.getByTestId('trash-list').textContent).toContain('No method found: trash.listTrash is empty');
  });

  it.each([
    [59 * 1000, 'Just now'],
    [61 * 60000, '1h ago'],
    [(6 * 24 + 23) * 3600000, '6d ago'],
    [7 * 86400000, new Date(1e12 - 7 * 86400000).toLocaleDateString()],
  ])('deleted %i ms ago: %s', (ago, text) => {
    expect(deletedAgo(1e12 - ago, 1e12)).toBe(text);
  });

  it('titles fall back to the type', () => {
    expect(trashTitle({ type: 'album', content: { other: 1 } })).toBe('album document');
  });
});

describe('attachment viewers', () => {
  it('a missing image asks for its download, shows progress, and reloads once complete', async () => {
    const calls = backend({ 'transfer.add': () => [null, true], 'transfer.list': () => [null, { [hex(5)]: { status: 'queued', progress: 0 } }] });
    vi.spyOn(Date, 'now').mockReturnValue(4242);
    const { container } = render(<MediaImage hash={id(5)} variant="attachment" alt="pic" />);
    const img = container.querySelector('img');
    expect(img.getAttribute('src')).toMatch(new RegExp(`image/${hex(5)}/square100$`));
    fireEvent.error(img);
    await flush();
    expect(calls.map((c) => c[0])).toEqual(['transfer.add', 'transfer.list']);
    expect(calls[0][1]).toEqual([[hex(5)], 1]);
    expect(screen.getByTestId('media-status').textContent).toBe('QueuedWaiting to start');
    act(() => useConnectionStore.getState().transfer.download.event({ hash: id(5), status: 'active', progress: 0.5 }));
    expect(screen.getByTestId('media-status').textContent).toBe('50%');
    fireEvent.click(screen.getByTestId('media-status'));
    expect(useUiStore.getState().aside.stack.length).toBe(1);
    act(() => useConnectionStore.getState().transfer.download.event({ hash: id(5), status: 'completed', progress: 1 }));
    await flush();
    expect(container.querySelector('img').getAttribute('src')).toMatch(/square100\?t=4242$/);
    expect(screen.queryByTestId('media-status')).toBeNull();
  });

  it('a download not yet answered is listed by the name the page knows, until the sender names it', async () => {
    // The fake lists what transfer.add was told, as the backend does.
    const listed = {};
    const calls = backend({
      'transfer.add': ([hashes, , name]) => {
        listed[hashes[0]] = { status: 'queued', progress: 0, ...(name ? { filename: name } : {}) };
        return [null, true];
      },
      'transfer.list': () => [null, listed],
    });
    const { container } = render(
      <>
        <MediaImage hash={id(5)} name="beach.png" variant="attachment" alt="A beach" />
        <TransfersPanel />
      </>,
    );
    fireEvent.error(container.querySelector('img'));
    await flush();
    expect(calls[0]).toEqual(['transfer.add', [[hex(5)], 1, 'beach.png']]);
    const row = () => screen.getByTestId(`transfer-${hex(5)}`).querySelector('.transfer-name').textContent;
    expect(row()).toBe('beach.png');
    // A sender that names nothing leaves the page's name; one that names the file wins.
    act(() => useConnectionStore.getState().transfer.download.event({ hash: id(5), status: 'active', progress: 0, filename: '' }));
    expect(row()).toBe('beach.png');
    act(() => useConnectionStore.getState().transfer.download.event({ hash: id(5), status: 'active', progress: 0.1, filename: 'IMG_0001.png' }));
    expect(row()).toBe('IMG_0001.png');
  });

  it('a download that completes before the failed load asks for it still reloads the image', async () => {
    backend({ 'transfer.add': () => [null, true], 'transfer.list': () => [null, { [hex(6)]: { status: 'completed', progress: 1 } }] });
    vi.spyOn(Date, 'now').mockReturnValue(77);
    const { container } = render(<MediaImage hash={id(6)} variant="attachment" alt="pic" />);
    act(() => useConnectionStore.getState().transfer.download.event({ hash: id(6), status: 'completed', progress: 1 }));
    fireEvent.error(container.querySelector('img'));
    await flush();
    expect(container.querySelector('img').getAttribute('src')).toMatch(/square100\?t=77$/);
  });

  it('without a hash shows the placeholder and asks nothing', () => {
    const calls = backend({});
    render(<MediaImage fallback="avatar" />);
    expect(screen.getByTestId('media-placeholder')).toBeTruthy();
    expect(calls).toEqual([]);
  });

  it.each([
    [{ status: 'nopeer', retryCount: 2 }, { text: 'No peers', details: 'Retry #2' }],
    [{ status: 'failed', retryCount: 0 }, { text: 'Failed' }],
    [{ status: 'queued', retryCount: 0 }, { text: 'Queued', details: 'Waiting to start' }],
  ])('status text of %o', (state, text) => {
    expect(downloadStatusText(state)).toEqual(text);
  });

  it('the viewer wraps around and counts only with two images or more', () => {
    const images = [1, 2, 3].map((n) => ({ hash: hex(n), name: `p${n}` }));
    render(<ImageViewer images={images} startIndex={2} />);
    expect(screen.getByTestId('image-viewer').textContent).toBe('p33 / 3');
    fireEvent.keyDown(window, { key: 'ArrowRight' });
    expect(screen.getByTestId('image-viewer').textContent).toBe('p11 / 3');
    fireEvent.click(screen.getByLabelText('Previous'));
    expect(screen.getByTestId('image-viewer').textContent).toBe('p33 / 3');
  });

  it('one image has no counter', () => {
    render(<ImageViewer images={[{ hash: hex(1), name: 'solo' }]} />);
    expect(screen.getByTestId('image-viewer').textContent).toBe('solo');
  });

  it('a video tile of a file nobody has offers the download and says so', async () => {
    setDownloads([[hex(6), { status: 'nopeer' }]]);
    backend({ file: () => [null, { content: false }] });
    render(<VideoTile hash={id(6)} name="v.mp4" type="video/mp4" />);
    await flush();
    const tile = screen.getByTestId(`video-tile-${hex(6)}`);
    expect(tile.textContent).toContain('Click to download');
    expect(tile.textContent).toContain('Looking for peers...');
    expect(tile.textContent).not.toContain('v.mp4');
    expect(tile.querySelector('[data-testid=video-tile-placeholder]')).not.toBeNull();
  });

  it('play on a video that is not here fetches it with its progress and plays it once it came', async () => {
    let here = false;
    backend({ file: () => [null, { content: here }] });
    const added = [];
    useConnectionStore.setState((s) => {
      s.transfer.add = async (hashes, priority) => added.push([hashes, priority]);
      s.transfer.list = async () => {};
    });
    const played = [];
    render(<VideoTile hash={id(6)} name="v.webm" onPlay={(o) => played.push(o)} />);
    await flush();
    const tile = screen.getByTestId(`video-tile-${hex(6)}`);
    fireEvent.click(tile);
    await flush();
    expect(added).toEqual([[[hex(6)], 1]]);
    expect(tile.getAttribute('data-waiting-to-play')).toBe('true');
    act(() => setDownloads([[hex(6), { status: 'active', progress: 0.42 }]]));
    await flush();
    expect(tile.querySelector('[data-testid=progress-ring]').getAttribute('data-percent')).toBe('42');
    expect(played).toEqual([]);
    here = true;
    act(() => setDownloads([[hex(6), { status: 'completed', progress: 1 }]]));
    await flush();
    await flush();
    expect(played).toEqual([{ autoPlay: true }]);
    expect(tile.getAttribute('data-waiting-to-play')).toBeNull();
    // Here now: the tile shows a frame of the video, and a click plays at once.
    expect(tile.querySelector('video.video-tile-frame').getAttribute('src')).toMatch(new RegExp(`video/${hex(6)}#t=0.5$`));
    fireEvent.click(tile);
    expect(played).toEqual([{ autoPlay: true }, { autoPlay: true }]);
  });

  it('an audio file that is here plays from the media address', async () => {
    backend({ file: () => [null, { content: true }], 'video.progress.get': () => [null, 0] });
    const { container } = render(<AudioPlayer hash={id(8)} name="song.mp3" />);
    await flush();
    expect(container.querySelector('audio').getAttribute('src')).toMatch(new RegExp(`video/${hex(8)}$`));
    expect(screen.getByTestId(`audio-player-${hex(8)}`).textContent).toContain('song.mp3');
    expect(formatTime(125)).toBe('2:05');
  });
});
