import { beforeEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen } from '@testing-library/react';

// The native picker answers what a test put in `picked`.
const picked = [];
vi.mock('../../shell/ipc.js', () => ({
  invoke: vi.fn(async (command) => (command === 'files_pick' ? picked.splice(0) : null)),
  getCurrentWebview: () => ({ onDragDropEvent: async () => () => {} }),
}));

const { useConnectionStore } = await import('../../stores/connection.js');
const { useUiStore } = await import('../../stores/ui.js');
const { toHex } = await import('../../lib/bytes32.js');
const { capabilitiesCache } = await import('../../hooks/schema-cache.js');
const { ChannelsScreen, ChannelView } = await import('./ChannelsScreen.jsx');
const { ChannelForm } = await import('./ChannelForm.jsx');
const { TransferOwnershipDialog } = await import('./TransferOwnershipDialog.jsx');
const { VideoPostForm } = await import('../video/VideoPostForm.jsx');
const { ContinueWatchingPanel } = await import('../video/ContinueWatchingPanel.jsx');
const { VideoPlayer } = await import('../../components/MediaViewers.jsx');
const { newChannel } = await import('../../lib/channels.js');
const { fakeBackend, flush, id, plain, setUpEachTest } = await import('../../test/component-setup.js');

const me = id(1);
const ALL_ACTIONS = { actions: ['*', '$child.videoPost.$create', 'uid', '$delete'].map((key) => ({ key })) };
const ownChannel = (extra = {}) => ({
  ...newChannel(me, { name: 'News', description: 'Daily' }, { public: true, users: [] }),
  hash: id(9),
  createdAt: Date.UTC(2026, 2, 4),
  ...extra,
});

function connect(handlers = {}, contacts = []) {
  const { rpc, calls } = fakeBackend({
    'channel.list': () => [undefined, []],
    'videoPost.list': () => [undefined, []],
    'subscription.check': () => [undefined, { subscribed: false, hash: null }],
    'schema.capabilities': () => [undefined, ALL_ACTIONS],
    'document.add': () => [undefined, id(7)],
    ...handlers,
  });
  useConnectionStore.setState({ rpc, identity: { uid: me, name: 'Me' }, contacts });
  return { calls, of: (op) => calls.filter(([o]) => o === op).map(([, a]) => a) };
}

setUpEachTest({ caches: [capabilitiesCache], quiet: ['error', 'log'] });
beforeEach(() => {
  picked.length = 0;
});

describe('ChannelsScreen', () => {
  it('lists the channels as cards, draws no image a channel does not have, and opens one on the aside', async () => {
    const plain = ownChannel();
    const pictured = ownChannel({ hash: id(8), name: 'Pics', avatar: { hash: id(3), name: 'a.png', type: 'image/png' } });
    const backend = connect({ 'channel.list': () => [undefined, [plain, pictured]] });
    render(<ChannelsScreen />);
    await flush();
    expect(backend.of('channel.list')).toEqual([[{ limit: 50, skip: 0 }]]);
    const cards = document.querySelectorAll('[data-testid^=channel-card-]');
    expect(cards.length).toBe(2);
    expect(cards[0].querySelectorAll('img').length).toBe(0);
    expect(cards[0].textContent).toContain('Created Mar 4, 2026');
    expect(cards[1].querySelectorAll('img').length).toBe(1);
    fireEvent.click(cards[1]);
    const top = useUiStore.getState().aside.stack.at(-1);
    expect(top.type).toBe(ChannelView);
    expect(top.props.channel.name).toBe('Pics');
  });

  it('shows a channel that arrives while it is open, and a slow reply from before does not take it away', async () => {
    let release;
    const answers = [
      () => [undefined, []],
      () => new Promise((r) => { release = () => r([undefined, []]); }),
      () => [undefined, [ownChannel({ name: 'Arrived' })]],
    ];
    connect({ 'channel.list': () => answers.shift()() });
    render(<ChannelsScreen />);
    await flush();
    expect(screen.getByTestId('channels-empty')).toBeTruthy();
    const tick = async () => {
      act(() => useConnectionStore.getState()._handleSignal(['document.changed']));
      await flush();
    };
    await tick();
    await tick();
    expect(document.querySelector('[data-testid^=channel-card-]').textContent).toContain('Arrived');
    await act(async () => release());
    await flush();
    expect(document.querySelector('[data-testid^=channel-card-]').textContent).toContain('Arrived');
  });
});

describe('ChannelView', () => {
  it.each([
    ['lists the creation of a video post', ALL_ACTIONS, true],
    ['does not list it', { actions: [{ key: '*' }] }, false],
  ])('offers "Create Video" only when the type %s', async (_, schema, shown) => {
    connect({ 'schema.capabilities': () => [undefined, schema] });
    render(<ChannelView channel={ownChannel()} />);
    await flush();
    expect(Boolean(screen.queryByTestId('channel-addVideo'))).toBe(shown);
    expect(Boolean(screen.queryByTestId('channel-edit'))).toBe(true);
    expect(screen.getByText('No videos in this channel yet')).toBeTruthy();
  });

  it('sends one subscription for two quick clicks and unsubscribes with the hash it got', async () => {
    let answer;
    const backend = connect({
      'document.add': () => new Promise((r) => (answer = r)),
      'document.delete': () => [undefined, null],
    });
    render(<ChannelView channel={ownChannel()} />);
    await flush();
    const button = screen.getByTestId('channel-subscribe');
    act(() => {
      button.click();
      button.click();
    });
    expect(plain(backend.of('document.add'))).toEqual(plain([[me, 'subscription', { uid: me, channelHash: id(9), write: { $delete: 'uid' } }]]));
    expect(button.textContent).toBe('...');
    await act(async () => answer([undefined, id(6)]));
    expect(button.textContent).toBe('Unsubscribe');
    fireEvent.click(button);
    await flush();
    expect(plain(backend.of('document.delete'))).toEqual(plain([[me, id(6)]]));
    expect(button.textContent).toBe('Subscribe');
  });
});

describe('ChannelForm', () => {
  it('asks for both texts, and an edit keeps the stored images and members', async () => {
    const backend = connect({ 'document.save': () => [undefined, id(9)] });
    const stored = { hash: id(4), name: 'old.png', type: 'image/png' };
    const members = [{ userId: id(2), role: 'editor' }];
    render(<ChannelForm channel={ownChannel({ avatar: stored, banner: stored, members })} />);
    fireEvent.change(screen.getByTestId('channel-description-input'), { target: { value: '   ' } });
    fireEvent.submit(screen.getByTestId('channel-composer'));
    expect(screen.getByTestId('channel-form-error').textContent).toBe('Please fill in channel name and description');
    fireEvent.change(screen.getByTestId('channel-description-input'), { target: { value: ' New text ' } });
    fireEvent.submit(screen.getByTestId('channel-composer'));
    await flush();
    const [[uid, hash, content]] = backend.of('document.save');
    expect(uid).toBe(me);
    expect(hash).toEqual(id(9));
    expect(content.description).toBe('New text');
    expect(content.avatar).toBe(stored);
    expect(content.banner).toBe(stored);
    expect(content.members).toBe(members);
    expect(content.share.public).toEqual({ license: 'SRL' });
  });
});

describe('TransferOwnershipDialog', () => {
  it('without contacts says so and cannot confirm; with one it shows the backend refusal and stays open', async () => {
    connect();
    const { unmount } = render(<TransferOwnershipDialog documentHash={id(9)} documentType="channel" documentName="News" />);
    expect(screen.getByText('No contacts available. Add contacts first.')).toBeTruthy();
    expect(screen.getByTestId('transfer-confirm').disabled).toBe(true);
    unmount();

    const backend = connect({ 'channel.update': () => [{ code: 403, msg: 'not the owner' }] }, [{ uid: id(2), name: 'Bo' }]);
    useUiStore.getState().modal.open('dialog');
    render(<TransferOwnershipDialog documentHash={id(9)} documentType="channel" documentName="News" />);
    fireEvent.click(screen.getByText('Bo'));
    expect(screen.getByTestId('transfer-confirm').textContent).toBe('Transfer to Bo');
    fireEvent.click(screen.getByTestId('transfer-confirm'));
    await flush();
    expect(plain(backend.of('channel.update'))).toEqual(plain([[me, toHex(id(9)), { uid: id(2) }]]));
    expect(screen.getByTestId('transfer-error').textContent).toBe('not the owner');
    expect(useUiStore.getState().modal.stack.length).toBe(1);
  });
});

describe('VideoPostForm', () => {
  it('takes only a video into the video slot and posts into the channel with its sharing', async () => {
    const backend = connect({ 'videoPost.add': () => [undefined, id(5)] });
    const channel = ownChannel();
    useUiStore.getState().modal.open('form');
    render(<VideoPostForm channel={channel} />);
    await flush();
    expect(screen.getByTestId('video-channel-fixed').textContent).toContain('News');
    expect(screen.queryByTestId('share-control')).toBeNull();
    picked.push({ hash: 'ab'.repeat(32), name: 'notes.txt', type: 'text/plain' });
    fireEvent.click(screen.getByTestId('video-file-slot-browse'));
    await flush();
    expect(screen.queryByTestId('video-file-slot-name')).toBeNull();
    picked.push({ hash: 'cd'.repeat(32), name: 'clip.webm', type: 'video/webm' });
    fireEvent.click(screen.getByTestId('video-file-slot-browse'));
    await flush();
    expect(screen.getByTestId('video-file-slot-name').textContent).toBe('clip.webm');

    fireEvent.change(screen.getByTestId('video-title-input'), { target: { value: ' Clip ' } });
    fireEvent.change(screen.getByTestId('video-description-input'), { target: { value: 'About' } });
    for (const tag of [' garden ', 'garden', '']) {
      fireEvent.change(screen.getByTestId('video-tag-input'), { target: { value: tag } });
      fireEvent.click(screen.getByTestId('video-tag-add'));
    }
    fireEvent.click(screen.getByTestId('video-submit-button'));
    await flush();
    const [[uid, content, share]] = backend.of('videoPost.add');
    expect(uid).toBe(me);
    expect(content.title).toBe('Clip');
    expect(content.tags).toEqual(['garden']);
    expect(toHex(content.videoFile.hash)).toBe('cd'.repeat(32));
    expect(content.channelId).toEqual(id(9));
    expect(share).toEqual({ share: { ref: id(9) } });
    expect(useUiStore.getState().modal.stack.length).toBe(0);
  });
});

describe('ContinueWatchingPanel', () => {
  it('splits the positions into in progress and watched, in reply order', async () => {
    const r = (hash, progress, duration, name, type = 'video') => ({ hash: hash.repeat(64), progress, duration, name, type });
    connect({
      'video.progress.list': () => [undefined, [r('a', 100, 110, 'Done'), r('b', 30, 200, 'Half'), r('c', 0, 100, 'Never'), r('d', 75, undefined, 'Song', 'audio')]],
    });
    render(<ContinueWatchingPanel />);
    await flush();
    const inProgress = screen.getByTestId('continue-watching-list');
    expect(inProgress.textContent).toContain('Half');
    expect(inProgress.textContent).toContain('0:30 / 3:20');
    expect(inProgress.textContent).toContain('1:15');
    expect(inProgress.querySelectorAll('[title="Resume playback"]').length).toBe(2);
    const watched = screen.getByTestId('recently-watched-list');
    expect(watched.textContent).toContain('Done');
    expect(watched.querySelector('[title="Watch again"]')).toBeTruthy();
    expect(screen.queryByText('Never')).toBeNull();
  });
});

describe('VideoPlayer', () => {
  it('saves the position it reached when it closes', async () => {
    const backend = connect({ 'video.progress.get': () => [undefined, 0] });
    const { unmount } = render(<VideoPlayer hash={id(4)} />);
    await flush();
    const video = document.querySelector('video');
    Object.defineProperty(video, 'duration', { value: 60 });
    fireEvent.loadedMetadata(video);
    video.currentTime = 12;
    unmount();
    expect(backend.of('video.progress.set')).toEqual([[toHex(id(4)), 12, { duration: 60 }]]);
  });

  it('resumes at the saved position also when it comes back after the metadata', async () => {
    let answer;
    connect({ 'video.progress.get': () => new Promise((r) => { answer = r; }) });
    render(<VideoPlayer hash={id(4)} />);
    await flush();
    const video = document.querySelector('video');
    Object.defineProperty(video, 'duration', { value: 60 });
    Object.defineProperty(video, 'readyState', { value: 1 });
    fireEvent.loadedMetadata(video);
    expect(video.currentTime).toBe(0);
    await act(async () => answer([undefined, 42]));
    expect(video.currentTime).toBe(42);
  });

  it('reloads by itself when playback stays stuck waiting with the file buffered, and goes on where it stood', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'Date'] });
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    try {
      connect({ 'video.progress.get': () => [undefined, 0] });
      render(<VideoPlayer hash={id(4)} />);
      await flush();
      const video = document.querySelector('video');
      const state = { paused: false, ended: false, duration: 6, buffered: { length: 1, start: () => 0, end: () => 6 } };
      for (const key of Object.keys(state)) Object.defineProperty(video, key, { get: () => state[key], configurable: true });
      video.load = vi.fn(() => {
        state.paused = true;
      });
      video.play = vi.fn(async () => {
        state.paused = false;
      });
      fireEvent.loadedMetadata(video);
      video.currentTime = 0.17;
      fireEvent.timeUpdate(video);
      fireEvent.waiting(video);
      vi.advanceTimersByTime(10000);
      expect(video.load).toHaveBeenCalledTimes(1);
      video.currentTime = 0;
      fireEvent.loadedMetadata(video);
      expect(video.currentTime).toBeCloseTo(0.17);
      expect(video.play).toHaveBeenCalledTimes(1);
    } finally {
      vi.useRealTimers();
    }
  });
});
