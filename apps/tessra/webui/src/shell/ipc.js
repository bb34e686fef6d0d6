// The page side of the webview shell: commands, channels and the current
// window. Everything the web interface asks of the shell goes through this
// module, so adapting to the shell's script interface touches only this file.
//
// Transport:
//  - A command is a POST to `<origin>/__ipc/<command>`. A Uint8Array goes as
//    the raw body (with any extra headers); anything else as JSON.
//    The answer is JSON on success; any other status rejects with its text.
//  - A Channel is a token inside the command arguments. The shell delivers
//    each message by evaluating `window.__tessraIpc.deliver(id, base64)`;
//    the page decodes it to a Uint8Array and calls the channel's onmessage.

const CHANNEL_PREFIX = '__CHANNEL__:';

function ipcGlobal() {
  const w = typeof window !== 'undefined' ? window : globalThis;
  if (!w.__tessraIpc) {
    w.__tessraIpc = { channels: new Map(), nextId: 1, deliver: deliverToChannel };
  }
  return w.__tessraIpc;
}

function base64ToBytes(text) {
  const bin = atob(text);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

// Called by the shell through evaluate_javascript; must never throw back
// into the shell, so a broken handler only logs.
function deliverToChannel(id, payload) {
  const channel = ipcGlobal().channels.get(id);
  if (!channel) return false;
  const bytes = typeof payload === 'string' ? base64ToBytes(payload) : new Uint8Array(payload);
  try {
    channel.onmessage(bytes);
  } catch (err) {
    console.error('channel handler failed:', err);
  }
  return true;
}

export class Channel {
  constructor() {
    const g = ipcGlobal();
    this.id = g.nextId++;
    this.onmessage = () => {};
    g.channels.set(this.id, this);
  }

  toJSON() {
    return `${CHANNEL_PREFIX}${this.id}`;
  }
}

export async function invoke(command, args = {}, options = {}) {
  const raw = args instanceof Uint8Array;
  const headers = { ...(options.headers || {}) };
  if (raw) headers['Content-Type'] = 'application/octet-stream';
  else headers['Content-Type'] = 'application/json';
  const res = await fetch(`/__ipc/${encodeURIComponent(command)}`, {
    method: 'POST',
    headers,
    body: raw ? args : JSON.stringify(args),
  });
  const text = await res.text();
  if (!res.ok) throw new Error(text || `${command} failed with status ${res.status}`);
  if (text === '') return null;
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

function windowLabel() {
  return (typeof window !== 'undefined' && window.__tessraWindowLabel) || 'main';
}

// The current window's operations, as the shell's window plugin offers them.
export const currentWindow = {
  minimize: () => invoke('plugin:window|minimize', { label: windowLabel() }),
  toggleMaximize: () => invoke('plugin:window|toggle_maximize', { label: windowLabel() }),
  isMaximized: () => invoke('plugin:window|is_maximized', { label: windowLabel() }),
  close: () => invoke('plugin:window|close', { label: windowLabel() }),
};

// Elements carrying this attribute move the window when dragged.
export const DRAG_REGION_ATTR = 'data-drag-region';
export const dragRegion = { [DRAG_REGION_ATTR]: '' };

let dragInstalled = false;

// Press in a drag region starts a window move; a double click toggles maximize.
export function installDragRegions() {
  if (dragInstalled || typeof document === 'undefined') return;
  dragInstalled = true;
  document.addEventListener('mousedown', (ev) => {
    if (ev.button !== 0) return;
    const target = ev.target;
    if (!(target instanceof Element) || !target.hasAttribute(DRAG_REGION_ATTR)) return;
    const op = ev.detail === 2 ? 'internal_toggle_maximize' : 'start_dragging';
    invoke(`plugin:window|${op}`, { label: windowLabel() }).catch(() => {});
  });
}
