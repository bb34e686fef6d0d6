// A stand-in for the shell transport: records every command, decodes the
// CBOR bodies of rpc_send and lets a test answer on the bound channel.
import { vi } from 'vitest';
import { decode, encode } from 'cbor2';

export function createFakeShell() {
  const shell = {
    channels: [],
    commands: [],
    frames: [],
    // op -> function(frame) returning reply maps; unanswered ops stay pending.
    handlers: {},
    failInit: null,
  };

  class Channel {
    constructor() {
      this.onmessage = () => {};
      shell.channels.push(this);
    }
  }

  shell.deliver = (map) => shell.channels.at(-1).onmessage(encode(map));
  shell.deliverBytes = (bytes) => shell.channels.at(-1).onmessage(bytes);

  shell.invoke = vi.fn(async (command, args) => {
    shell.commands.push([command, args]);
    if (command === 'rpc_init' && shell.failInit) throw new Error(shell.failInit);
    if (command === 'rpc_send') {
      const frame = decode(args);
      shell.frames.push(frame);
      const handler = shell.handlers[frame.op];
      if (handler) {
        const replies = handler(frame) || [];
        queueMicrotask(() => replies.forEach(shell.deliver));
      }
    }
    return null;
  });

  shell.module = { invoke: shell.invoke, Channel };
  // What shell/ipc.js gives the page, for a test's vi.mock of it: the recorded invoke,
  // the channels, and a webview that never reports a drop.
  shell.ipc = { invoke: shell.invoke, Channel, getCurrentWebview: () => ({ onDragDropEvent: async () => () => {} }) };
  return shell;
}
