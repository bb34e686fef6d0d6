// The shell's script interface for pages. Import it from the web interface:
//
//   import { invoke, Channel, listen, currentWindow, getCurrentWebview } from '.../shell.js';
//
//   await invoke('webui_log', { level: 'log', msg: 'hi' });            // JSON arguments
//   await invoke('rpc_send', bytes);                                   // raw body
//   await invoke('files_ingest_bytes', bytes, { headers: { 'x-file-name': name } });
//   const ch = new Channel((bytes) => ...); await invoke('rpc_init', { channel: ch });
//
// A call resolves with the command's JSON answer and rejects with its error value (the
// error text for the commands of this system).

function bridge() {
  const b = typeof window !== 'undefined' ? window.__webviewShell : undefined;
  if (!b) throw new Error('the webview shell is not available in this page');
  return b;
}

// args: a plain object of named arguments, or a Uint8Array / ArrayBuffer sent as the raw
// body; options.headers: request headers that travel with the call.
export async function invoke(cmd, args = {}, options = {}) {
  return bridge().invoke(cmd, args, options);
}

// Bytes sent on a channel by the backend arrive at onmessage as Uint8Array, in order.
export class Channel {
  constructor(onmessage) {
    this.onmessage = typeof onmessage === 'function' ? onmessage : null;
    this.id = bridge().registerChannel((bytes) => {
      if (this.onmessage) this.onmessage(bytes);
    });
  }

  close() {
    bridge().unregisterChannel(this.id);
  }

  toJSON() {
    return { $channel: this.id };
  }
}

// handler({ event, payload }); resolves to a function that stops listening.
export async function listen(event, handler) {
  return bridge().listen(event, handler);
}

// The window of this page.
export function currentWindow() {
  const call = (name) => invoke('plugin:window|' + name);
  return {
    label: bridge().label,
    minimize: () => call('minimize'),
    toggleMaximize: () => call('toggle_maximize'),
    isMaximized: () => call('is_maximized'),
    close: () => call('close'),
    startDragging: () => call('start_dragging'),
  };
}

// The webview of this page. onDragDropEvent(handler) reports native file drops:
// handler({ event, payload: { type: 'enter' | 'over' | 'drop' | 'leave', paths, position } })
// and resolves to a function that stops listening. The drop still reaches the page as an
// ordinary DOM drop as well.
export function getCurrentWebview() {
  return {
    label: bridge().label,
    onDragDropEvent: (handler) => listen('drag-drop', handler),
  };
}
