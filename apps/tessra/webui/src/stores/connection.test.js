import { beforeEach, describe, expect, it, vi } from 'vitest';
import { createFakeShell } from '../test/fake-shell.js';
import { Bytes32 } from '../lib/bytes32.js';

let shell;
vi.mock('../shell/ipc.js', () => ({
  invoke: (...a) => shell.invoke(...a),
  get Channel() {
    return shell.module.Channel;
  },
}));

const { useConnectionStore, mediaBase, mediaBaseFor } = await import('./connection.js');
const initial = useConnectionStore.getState();

const uid = (n) => new Uint8Array(32).fill(n);
const hex = (n) => n.toString(16).padStart(2, '0').repeat(32);
const store = () => useConnectionStore.getState();
const flush = () => new Promise((r) => setTimeout(r, 0));

// Replies the backend gives during a normal start.
function healthyBackend(identities = [{ uid: uid(1), privkey: true }]) {
  shell.handlers['identity.list'] = (f) => [{ ack: f.id, data: identities }];
  shell.handlers['peers.online'] = (f) => [{ err: f.id, data: { code: 300, msg: 'No method found: peers.online' } }];
  shell.handlers['transfer.list'] = (f) => [{ ack: f.id, data: { [hex(9)]: { hash: hex(9), status: 'queued' } } }];
  shell.handlers['admin.request'] = (f) => [{ ack: f.id, data: null }];
  shell.handlers.signals = (f) => [{ sig: f.id, data: ['ok'] }, { sig: f.id, data: ['backend.health', { status: 'ready' }] }];
}

const opsSent = () => shell.frames.map((f) => f.op);
let subscriptionId = 0;
const signal = (topic, payload) => shell.deliver({ sig: subscriptionId, data: payload === undefined ? [topic] : [topic, payload] });

beforeEach(() => {
  shell = createFakeShell();
  useConnectionStore.setState(initial, true);
  vi.spyOn(console, 'log').mockImplementation(() => {});
});

describe('connect', () => {
  it('binds, loads identities, starts refreshes, subscribes and becomes ready', async () => {
    healthyBackend();
    await store().connect();
    await flush();
    expect(opsSent()).toEqual(['identity.list', 'peers.online', 'transfer.list', 'host.status', 'signals', 'identity.list']);
    const s = store();
    expect(s.ready).toBe(true);
    expect(s.connecting).toBe(false);
    expect(s.rpc).toBe(window.rpc);
    expect(s.identity.uid).toBeInstanceOf(Bytes32);
    expect([...s.contactMap.keys()]).toEqual([hex(1)]);
    expect(s.transfer.download.active.get(hex(9)).status).toBe('queued');
    expect(window.signalSubscriptionStatus).toBe('connected');
    expect(window.receivedSignals.map((r) => r.message)).toEqual(['Signal: backend.health with data']);

    await store().connect();
    expect(opsSent().length).toBe(6);
  });

  it('reloads the identities once subscribed, for a change made before the subscription', async () => {
    healthyBackend();
    const me = { uid: uid(1), privkey: true, name: 'Alice' };
    const bob = { uid: uid(2), name: 'Bob' };
    let loads = 0;
    // The contact is added just after the first list was read: that list lacks it, and
    // the core tells only those already subscribed.
    shell.handlers['identity.list'] = (f) => {
      if (loads++ > 0) return [{ ack: f.id, data: [me, bob] }];
      const sub = shell.frames.find((x) => x.op === 'signals');
      return [{ ack: f.id, data: [me] }, ...(sub ? [{ sig: sub.id, data: ['identity'] }] : [])];
    };
    await store().connect();
    await flush();
    await flush();
    expect(loads).toBe(2);
    expect([...store().contactMap.keys()]).toEqual([hex(1), hex(2)]);
  });

  it('logs a failed bind and leaves ready and connecting false', async () => {
    const err = vi.spyOn(console, 'error').mockImplementation(() => {});
    shell.failInit = "no rpc bridge for window 'x'";
    await store().connect();
    expect(err.mock.calls[0][0]).toBe('Failed to connect:');
    expect(store().ready).toBe(false);
    expect(store().connecting).toBe(false);
  });

  it('records a subscription error', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    healthyBackend();
    shell.handlers.signals = (f) => [{ err: f.id, data: { code: 5, msg: 'nope' } }];
    await store().connect();
    await flush();
    expect(window.signalSubscriptionStatus).toBe('error: nope');
    expect(store().ready).toBe(false);
  });
});

describe('updateIdentity', () => {
  it('an error clears coreConnected and keeps the identities; an empty list clears the identity', async () => {
    healthyBackend();
    await store().connect();
    await flush();
    const before = store().contacts;

    shell.handlers['identity.list'] = (f) => [{ err: f.id, data: { code: 1, msg: 'core down' } }];
    await store().updateIdentity();
    expect(store().coreConnected).toBe(false);
    expect(store().contacts).toBe(before);
    expect(store().identity).not.toBeNull();

    shell.handlers['identity.list'] = (f) => [{ ack: f.id, data: [] }];
    await store().updateIdentity();
    expect(store().coreConnected).toBe(true);
    expect(store().identity).toBeNull();
    expect(store().contacts).toEqual([]);
  });
});

describe('signal topics', () => {
  beforeEach(async () => {
    healthyBackend();
    await store().connect();
    await flush();
    subscriptionId = shell.frames.find((f) => f.op === 'signals').id;
    shell.frames.length = 0;
  });

  it('document.changed and document.sync.end move the change tick', () => {
    vi.spyOn(Date, 'now').mockReturnValue(1234);
    signal('document.changed', { id: 1 });
    expect(store().document.lastUpdate).toBe(1234);
    Date.now.mockReturnValue(5678);
    signal('document.sync.end');
    expect(store().document.lastUpdate).toBe(5678);
    // Two changes in one millisecond still move it twice.
    signal('document.changed');
    expect(store().document.lastUpdate).toBe(5679);
  });

  it('transfer signals land in the active maps under the hex hash', () => {
    signal('download.start', { hash: hex(2), status: 'active', progress: 0 });
    signal('download.progress', { hash: hex(2), status: 'active', progress: 0.5 });
    signal('upload.progress', { hash: uid(3), progress: 0.1 });
    expect(store().transfer.download.active.get(hex(2)).progress).toBe(0.5);
    expect(store().transfer.upload.active.get(hex(3)).progress).toBe(0.1);
  });

  it('peer.online marks ruid, and luid only when it is not the own uid', () => {
    signal('peer.online', { ruid: uid(5), luid: uid(1) });
    signal('peer.online', { ruid: uid(6), luid: uid(7) });
    expect(Object.fromEntries(store().onlineStatus)).toEqual({ [hex(5)]: true, [hex(6)]: true, [hex(7)]: true });
    signal('peer.offline', { ruid: uid(6) });
    expect(store().onlineStatus.get(hex(6))).toBe(false);
  });

  it('peers.online replaces the online state: a peer it no longer lists goes offline', async () => {
    const online = [[uid(5), uid(6)], [uid(6)]];
    shell.handlers['peers.online'] = (f) => [{ ack: f.id, data: online.shift() }];
    await store().updateOnlinePeers();
    expect(Object.fromEntries(store().onlineStatus)).toEqual({ [hex(5)]: true, [hex(6)]: true });
    await store().updateOnlinePeers();
    expect(Object.fromEntries(store().onlineStatus)).toEqual({ [hex(5)]: false, [hex(6)]: true });
  });

  it('a notice that comes while peers.online is on its way is newer than the list', async () => {
    signal('peer.online', { ruid: uid(8) });
    // The list was read before 5 came online and 8 went offline, and arrives after both notices.
    shell.handlers['peers.online'] = (f) => {
      signal('peer.online', { ruid: uid(5) });
      signal('peer.offline', { ruid: uid(8) });
      return [{ ack: f.id, data: [uid(8), uid(6)] }];
    };
    await store().updateOnlinePeers();
    expect(Object.fromEntries(store().onlineStatus)).toEqual({ [hex(5)]: true, [hex(6)]: true, [hex(8)]: false });
    // A list asked after the notices is the truth again.
    shell.handlers['peers.online'] = (f) => [{ ack: f.id, data: [uid(6)] }];
    await store().updateOnlinePeers();
    expect(Object.fromEntries(store().onlineStatus)).toEqual({ [hex(5)]: false, [hex(6)]: true, [hex(8)]: false });
  });

  it('core.connected false clears the flag and every peer goes offline; true refreshes', async () => {
    signal('peer.online', { ruid: uid(5) });
    signal('core.connected', false);
    expect(store().onlineStatus.get(hex(5))).toBe(false);
    await flush();
    expect(store().coreConnected).toBe(false);
    expect(shell.frames).toEqual([]);
    signal('core.connected', true);
    await flush();
    expect(store().coreConnected).toBe(true);
    expect(opsSent()).toEqual(['identity.list', 'peers.online', 'transfer.list', 'host.status']);
  });

  it('identity reloads identities; admin.response success focuses the window', async () => {
    const focus = vi.spyOn(window, 'focus').mockImplementation(() => {});
    signal('identity');
    signal('admin.response', { success: false });
    expect(focus).not.toHaveBeenCalled();
    signal('admin.response', { success: true });
    expect(focus).toHaveBeenCalledTimes(1);
    await flush();
    expect(opsSent()).toEqual(['identity.list']);
  });

  it('unknown topics are recorded and change nothing', async () => {
    const before = store();
    const topics = ['download.failed', 'download.nopeer', 'core.error', 'peer.notify', 'sync.trigger_pull'];
    for (const t of topics) signal(t, { x: 1 });
    await flush();
    expect(store()).toBe(before);
    expect(shell.frames).toEqual([]);
    expect(window.receivedSignals.slice(-5).map((r) => r.message)).toEqual(topics.map((t) => `Signal: ${t} with data`));
  });
});

describe('store operations', () => {
  beforeEach(async () => {
    healthyBackend();
    await store().connect();
    await flush();
  });

  it('transfer.add reports failure as false', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    shell.handlers['transfer.add'] = (f) => [{ ack: f.id, data: null }];
    await expect(store().transfer.add(hex(1))).resolves.toBe(true);
    expect(shell.frames.at(-1).args).toEqual([hex(1), 0]);
    shell.handlers['transfer.add'] = (f) => [{ err: f.id, data: { code: 2, msg: 'bad' } }];
    await expect(store().transfer.add([hex(1)], 3)).resolves.toBe(false);
  });

  it('a listed download keeps the file name its notices gave', async () => {
    signal('download.start', { hash: hex(9), status: 'active', progress: 0, filename: 'clip.webm' });
    signal('download.start', { hash: hex(4), status: 'active', progress: 0, filename: 'old.webm' });
    shell.handlers['transfer.list'] = (f) => [{ ack: f.id, data: {
      [hex(9)]: { hash: hex(9), status: 'active', progress: 0.5 },
      [hex(4)]: { hash: hex(4), status: 'active', progress: 0.5, filename: 'new.webm' },
      [hex(5)]: { hash: hex(5), status: 'queued', progress: 0 },
    } }];
    await store().transfer.list();
    const names = [...store().transfer.download.active.values()].map((r) => [r.hash, r.progress, r.filename]);
    expect(names).toEqual([[hex(9), 0.5, 'clip.webm'], [hex(4), 0.5, 'new.webm'], [hex(5), 0, undefined]]);
  });

  it('requestIdentity and deleteIdentity send their fixed arguments', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    await store().requestIdentity();
    shell.handlers['system.nuke'] = (f) => [{ err: f.id, data: { code: 300, msg: 'No method found: system.nuke' } }];
    await store().deleteIdentity();
    expect(shell.frames.slice(-2).map((f) => [f.op, f.args])).toEqual([
      ['admin.request', ['identity']],
      ['system.nuke', ['EBCUBH_NDB_GNCO']],
    ]);
    expect(console.error).toHaveBeenCalledWith('Clear app data failed:', { code: 300, msg: 'No method found: system.nuke' });
  });
});

describe('media URLs', () => {
  it.each([
    ['Mozilla/5.0 (Linux; Android 14)', 'http://127.0.0.1:9123/'],
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit', 'http://127.0.0.1:9123/'],
    ['Mozilla/5.0 (Windows NT 10.0)', 'http://tessra.localhost/'],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X)', 'tessra://'],
  ])('mediaBase for %s', (ua, base) => {
    expect(mediaBaseFor(ua)).toBe(base);
  });

  it('imgSrc, videoSrc and transformImageUri', () => {
    const { imgSrc, videoSrc, transformImageUri } = store().backend;
    const id = new Bytes32(uid(10));
    expect(imgSrc(id)).toBe(`${mediaBase}image/${hex(10)}/square100`);
    expect(imgSrc(hex(10), { size: '720p' })).toBe(`${mediaBase}image/${hex(10)}/720p`);
    expect(videoSrc(uid(10))).toBe(`${mediaBase}video/${hex(10)}`);
    expect(transformImageUri(`/image/${hex(10)}/720p`)).toBe(`${mediaBase}image/${hex(10)}/720p`);
    // A bare /image/<hash> gets a size, since the image route needs one.
    expect(transformImageUri(`/image/${hex(10)}`)).toBe(`${mediaBase}image/${hex(10)}/720p`);
    expect(transformImageUri('https://example.org/a.png')).toBe('https://example.org/a.png');
  });
});
