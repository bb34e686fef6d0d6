// The global store of what every screen needs of the backend: readiness,
// identities, contacts, online state, the change tick, transfers and media
// URLs. It owns the RpcService and follows the backend's `signals` stream.
import { create } from 'zustand';
import { immer } from 'zustand/middleware/immer';
import './immer-setup.js';
import { RpcService } from '../lib/rpc-service.js';
import * as backend from '../lib/backend.js';
import { toHex } from '../lib/bytes32.js';

const MEDIA_PORT_BASE = 'http://127.0.0.1:9123/';

// Chosen once at load from the user agent.
export function mediaBaseFor(userAgent) {
  const ua = String(userAgent || '').toLowerCase();
  if (ua.includes('android')) return MEDIA_PORT_BASE;
  if (ua.includes('windows')) return 'http://tessra.localhost/';
  if (ua.includes('linux')) return MEDIA_PORT_BASE;
  return 'tessra://';
}

export const mediaBase = mediaBaseFor(typeof navigator !== 'undefined' ? navigator.userAgent : '');

// Message bodies refer to images as /image/<hash>; the media routes need a size.
const DEFAULT_IMAGE_SIZE = '720p';

export function imgSrc(hash, options) {
  const hex = typeof hash === 'string' ? hash : toHex(hash);
  const size = (options && options.size) || 'square100';
  return `${mediaBase}image/${hex}/${size}`;
}

export function videoSrc(hash) {
  const hex = typeof hash === 'string' ? hash : toHex(hash);
  return `${mediaBase}video/${hex}`;
}

export function transformImageUri(...args) {
  console.log('Transform', ...args);
  const uri = args[0];
  if (typeof uri !== 'string' || !uri.startsWith('/image/')) return uri;
  let rest = uri.slice('/image/'.length);
  if (rest !== '' && !rest.includes('/')) rest += `/${DEFAULT_IMAGE_SIZE}`;
  return `${mediaBase}image/${rest}`;
}

function globals() {
  return typeof window !== 'undefined' ? window : globalThis;
}

function ignore(promise) {
  if (promise && typeof promise.catch === 'function') promise.catch(() => {});
}

function isStreamAck(data) {
  return data === 'ok' || (Array.isArray(data) && data.length === 1 && data[0] === 'ok');
}

// The backend's `signals` stream: each topic moves the part of the state it is about.
// Returns the handler of one stream item and the subscription that feeds it.
function signalFeed(set, get) {
  const markOnline = (hex, online) => {
    if (!hex) return;
    set((d) => {
      d.onlineStatus.set(hex, online);
      d.onlineSignals += 1;
      d.onlineMarks.set(hex, d.onlineSignals);
    });
  };

  const peerSignal = (payload, online) => {
    if (payload.ruid) markOnline(toHex(payload.ruid), online);
    const identity = get().identity;
    if (payload.luid && identity) {
      const luid = toHex(payload.luid);
      if (luid !== toHex(identity.uid)) markOnline(luid, online);
    }
  };

  const refreshAll = () => {
    ignore(get().updateIdentity());
    ignore(get().updateOnlinePeers());
    ignore(get().transfer.list());
    ignore(get().updateStateNotices());
  };

  const handleSignal = (item) => {
    if (!Array.isArray(item)) return;
    const [topic, payload] = item;
    const g = globals();
    if (!Array.isArray(g.receivedSignals)) g.receivedSignals = [];
    g.receivedSignals.push({
      timestamp: Date.now(),
      message: payload ? `Signal: ${topic} with data` : `Signal: ${topic} no data`,
    });
    switch (topic) {
      case 'document.changed':
      case 'document.sync.end':
        get().document.change();
        break;
      case 'upload.progress':
        get().transfer.upload.event(payload);
        break;
      case 'download.start':
      case 'download.progress':
      case 'download.complete':
        get().transfer.download.event(payload);
        break;
      case 'identity':
        ignore(get().updateIdentity());
        break;
      case 'admin.response':
        if (payload && payload.success === true && typeof g.focus === 'function') g.focus();
        break;
      case 'peer.online':
        if (payload) {
          console.log('peer.online signal:', payload);
          peerSignal(payload, true);
        }
        break;
      case 'peer.offline':
        if (payload) peerSignal(payload, false);
        break;
      case 'backend.health':
        if (payload && payload.status === 'ready') {
          set((d) => {
            d.ready = true;
            d.connecting = false;
          });
        }
        break;
      case 'core.connected':
        set((d) => {
          d.coreConnected = Boolean(payload);
          // Without the core no peer is reachable.
          if (!payload) {
            d.onlineSignals += 1;
            for (const hex of d.onlineStatus.keys()) {
              d.onlineStatus.set(hex, false);
              d.onlineMarks.set(hex, d.onlineSignals);
            }
          }
        });
        if (payload) refreshAll();
        break;
      default:
        break;
    }
  };

  const subscribe = (rpc) => {
    const g = globals();
    g.receivedSignals = [];
    g.signalSubscriptionStatus = 'connecting';
    backend.signals(rpc, (err, data) => {
      if (err) {
        g.signalSubscriptionStatus = `error: ${err && err.msg !== undefined ? err.msg : err}`;
        console.error('Signal subscription error:', err);
        return;
      }
      if (isStreamAck(data)) {
        g.signalSubscriptionStatus = 'connected';
        // A change between the first load and this subscription was told to nobody.
        ignore(get().updateIdentity());
        return;
      }
      handleSignal(data);
    });
  };

  return { handleSignal, subscribe };
}

// Downloads and uploads by file hash, as the transfer notices and transfer.list tell them.
function transferState(set, call) {
  return {
    download: {
      active: new Map(),
      event: (payload) => {
        if (!payload || !payload.hash) return;
        set((d) => {
          // A notice without a name keeps the one the record already shows.
          const hex = toHex(payload.hash);
          const known = d.transfer.download.active.get(hex);
          const filename = !payload.filename && known && known.filename;
          d.transfer.download.active.set(hex, filename ? { ...payload, filename } : payload);
        });
      },
    },
    upload: {
      active: new Map(),
      event: (payload) => {
        if (!payload || !payload.hash) return;
        set((d) => {
          d.transfer.upload.active.set(toHex(payload.hash), payload);
        });
      },
    },
    list: async () => {
      const [err, data] = await call(backend.transferList);
      if (err || !data || typeof data !== 'object') return;
      set((d) => {
        // A name heard in a download notice stays when the listed record has none.
        const before = d.transfer.download.active;
        const named = Object.entries(data).map(([hex, record]) => {
          const known = before.get(hex);
          const filename = known && known.filename;
          return [hex, record && !record.filename && filename ? { ...record, filename } : record];
        });
        d.transfer.download.active = new Map(named);
      });
    },
    add: async (hashes, priority = 0, name) => {
      const [err] = await call(backend.transferAdd, hashes, priority, name);
      if (err) {
        console.error('Failed to add transfers:', err);
        return false;
      }
      return true;
    },
  };
}

export const useConnectionStore = create(
  immer((set, get) => {
    // Every request goes through the store's rpc; with none it yields nothing.
    const call = async (method, ...args) => {
      const rpc = get().rpc;
      if (!rpc) return [undefined, undefined];
      return method(rpc, ...args);
    };

    const { handleSignal, subscribe } = signalFeed(set, get);

    return {
      ready: false,
      connecting: false,
      coreConnected: true,
      rpc: null,
      identity: null,
      contacts: [],
      contactMap: new Map(),
      onlineStatus: new Map(),
      // Signals that moved the online state, counted, and the count at which
      // each peer's state last moved: a list asked before that keeps it.
      onlineSignals: 0,
      onlineMarks: new Map(),
      // The core's state files that failed to load, as host.status lists them.
      stateNotices: [],

      document: {
        lastUpdate: 0,
        // Always moves, also for two changes within one millisecond: a tick that
        // stays put would leave the second change unread by every screen.
        change: () =>
          set((d) => {
            d.document.lastUpdate = Math.max(Date.now(), d.document.lastUpdate + 1);
          }),
      },

      transfer: transferState(set, call),

      backend: { imgSrc, videoSrc, transformImageUri },

      connect: async () => {
        const state = get();
        if (state.connecting || state.ready) return;
        set((d) => {
          d.connecting = true;
        });
        if (state.rpc) state.rpc.destroy();
        let rpc;
        try {
          rpc = new RpcService();
          globals().rpc = rpc;
          await rpc.connect();
          set((d) => {
            d.rpc = rpc;
          });
          await get().updateIdentity();
        } catch (err) {
          console.error('Failed to connect:', err);
          set((d) => {
            d.ready = false;
            d.connecting = false;
          });
          return;
        }
        ignore(get().updateOnlinePeers());
        ignore(get().transfer.list());
        ignore(get().updateStateNotices());
        subscribe(rpc);
      },

      updateIdentity: async () => {
        const [err, data] = await call(backend.identityList);
        console.log('identity.list result:', data);
        set((d) => {
          d.coreConnected = !err;
        });
        if (err || !Array.isArray(data)) return;
        const contactMap = new Map();
        for (const entry of data) {
          if (entry && entry.uid) contactMap.set(toHex(entry.uid), entry);
        }
        set((d) => {
          d.identity = data.length > 0 ? data[0] : null;
          d.contacts = data;
          d.contactMap = contactMap;
        });
      },

      updateOnlinePeers: async () => {
        const asked = get().onlineSignals;
        const [err, data] = await call(backend.peersOnline);
        if (err || !Array.isArray(data)) return;
        // The list is the whole truth: a peer that left while no notice reached
        // this page (a reconnect, a missed signal) must not stay green. But a
        // notice that came while the list was on its way is newer than the list.
        const listed = new Set(data.map((uid) => toHex(uid)));
        set((d) => {
          const older = (hex) => (d.onlineMarks.get(hex) ?? 0) <= asked;
          for (const hex of d.onlineStatus.keys()) if (!listed.has(hex) && older(hex)) d.onlineStatus.set(hex, false);
          for (const hex of listed) if (older(hex)) d.onlineStatus.set(hex, true);
        });
      },

      updateStateNotices: async () => {
        const [err, data] = await call(backend.hostStatus);
        if (err || !data || !Array.isArray(data.setAside)) return;
        const notices = data.setAside
          .filter((f) => f && typeof f.file === 'string' && typeof f.keptAs === 'string')
          .map((f) => ({ file: f.file, keptAs: f.keptAs, earlier: f.earlier === true }));
        set((d) => {
          d.stateNotices = notices;
        });
      },

      requestIdentity: async () => {
        const [err] = await call(backend.adminRequest, 'identity');
        if (err) console.error('Failed to request identity:', err);
      },

      deleteIdentity: async () => {
        const [err, data] = await call(backend.systemNuke, 'EBCUBH_NDB_GNCO');
        if (err) console.error('Clear app data failed:', err);
        else console.log('App data cleared:', data);
      },

      // Exposed for the signal tests; the stream feeds it in normal use.
      _handleSignal: handleSignal,
    };
  }),
);
