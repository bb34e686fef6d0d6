// RPC over the shell: requests go out as the CBOR raw body of `rpc_send`,
// replies come back on the channel bound with `rpc_init`.
import { decode, encode } from 'cbor2';
import { Client } from './rpc-client.js';
import { bytesToIds, idsToBytes } from './bytes32.js';

export const NOT_CONNECTED = Object.freeze({ code: 7, msg: "We're not connected yet." });

function storageFlag(key) {
  try {
    return Boolean(window.localStorage.getItem(key));
  } catch {
    return false;
  }
}

export class RpcService {
  constructor() {
    this.client = null;
    this.ready = false;
    this.connecting = false;
    this.destroyed = false;
    this.shellBound = false;
  }

  async connect() {
    if (this.destroyed) throw new Error('RpcService has been destroyed');
    if (this.connecting) throw new Error('Connection already in progress');
    this.connecting = true;
    await this.#bindShell();
    this.ready = true;
    this.connecting = false;
    this.shellBound = true;
  }

  async #bindShell() {
    const { invoke, Channel } = await import('../shell/ipc.js');
    const channel = new Channel();
    this.client = new Client((msg) => {
      if (storageFlag('rpc')) console.log('> rpc frame:', msg);
      invoke('rpc_send', encode(msg)).catch((err) => console.error('rpc_send failed:', err));
    });
    channel.onmessage = (bytes) => {
      try {
        const msg = decode(bytes);
        if (storageFlag('rpc')) console.log('< rpc frame:', msg);
        if (this.client) this.client.messageReceived(msg);
      } catch (err) {
        console.error('rpc: dropped a frame that could not be handled:', err);
      }
    };
    await invoke('rpc_init', { channel });
  }

  // Resolves to [error, data]; never rejects.
  request(op, args) {
    if (!this.shellBound || !this.client) return Promise.resolve([NOT_CONNECTED]);
    return new Promise((resolve) => {
      let settled = false;
      this.client.request(op, idsToBytes(args), (err, data) => {
        if (settled) return;
        settled = true;
        if (err) {
          resolve([err, err]);
          return;
        }
        if (storageFlag('debug')) console.log(op, '> ', data);
        resolve([null, bytesToIds(data)]);
      });
    });
  }

  // Streaming request; the callback sees every reply as decoded.
  requestCallback(op, args, cb) {
    if (!this.client) return 0;
    return this.client.request(op, idsToBytes(args), cb);
  }

  destroy() {
    this.destroyed = true;
    this.ready = false;
    this.connecting = false;
    this.shellBound = false;
    if (this.client) this.client.destroy();
    this.client = null;
  }
}
