import { beforeEach, describe, expect, it, vi } from 'vitest';
import { createFakeShell } from '../test/fake-shell.js';
import { Bytes32 } from './bytes32.js';

let shell;
vi.mock('../shell/ipc.js', () => ({
  invoke: (...a) => shell.invoke(...a),
  get Channel() {
    return shell.module.Channel;
  },
}));

const { RpcService } = await import('./rpc-service.js');

beforeEach(() => {
  shell = createFakeShell();
});

describe('RpcService', () => {
  it('answers "not connected" before the channel is bound', async () => {
    const rpc = new RpcService();
    await expect(rpc.request('identity.list', [])).resolves.toEqual([{ code: 7, msg: "We're not connected yet." }]);
    expect(shell.commands).toEqual([]);
  });

  it('binds the channel with rpc_init and refuses a second connect while one runs', async () => {
    const rpc = new RpcService();
    const first = rpc.connect();
    await expect(rpc.connect()).rejects.toThrow('Connection already in progress');
    await first;
    expect(shell.commands).toEqual([['rpc_init', { channel: shell.channels[0] }]]);
    expect(rpc.ready).toBe(true);
    rpc.destroy();
    await expect(rpc.connect()).rejects.toThrow('RpcService has been destroyed');
  });

  it('sends CBOR requests with ids unwrapped and converts replies', async () => {
    const rpc = new RpcService();
    await rpc.connect();
    const id = new Bytes32(new Uint8Array(32).fill(7));
    shell.handlers['document.get'] = (f) => [{ ack: f.id, data: { list: [{ hash: new Uint8Array(32).fill(1) }], short: new Uint8Array(31) } }];
    const [err, data] = await rpc.request('document.get', [{ id, skip: undefined }]);

    const frame = shell.frames[0];
    expect(frame).toEqual({ op: 'document.get', args: [{ id: id.bytes }], id: 1 });
    expect(shell.commands[1][1]).toBeInstanceOf(Uint8Array);
    expect(err).toBeNull();
    expect(data.list[0].hash).toBeInstanceOf(Bytes32);
    expect(data.list[0].hash.toString()).toBe('01'.repeat(32));
    expect(data.short).not.toBeInstanceOf(Bytes32);
  });

  it.each([
    ['err gives the error twice', (id) => [{ err: id, data: { code: 300, msg: 'No method found: x' } }], [{ code: 300, msg: 'No method found: x' }, { code: 300, msg: 'No method found: x' }]],
    ['first sig resolves', (id) => [{ sig: id, data: 'one' }, { sig: id, data: 'two' }], [null, 'one']],
    ['fin first gives nulls', (id) => [{ fin: id }], [null, null]],
  ])('%s', async (_, replies, pair) => {
    const rpc = new RpcService();
    await rpc.connect();
    shell.handlers.x = (f) => replies(f.id);
    await expect(rpc.request('x', [])).resolves.toEqual(pair);
  });

  it('logs and drops a frame that is not CBOR', async () => {
    const err = vi.spyOn(console, 'error').mockImplementation(() => {});
    const rpc = new RpcService();
    await rpc.connect();
    shell.deliverBytes(Uint8Array.of(0xff, 0xff));
    expect(err).toHaveBeenCalled();
  });

  it('requestCallback streams raw replies; 0 without a client', async () => {
    const rpc = new RpcService();
    expect(rpc.requestCallback('signals', [], () => {})).toBe(0);
    await rpc.connect();
    const seen = [];
    const id = rpc.requestCallback('signals', [], (e, d, end) => seen.push([e, d, end]));
    shell.deliver({ sig: id, data: ['ok'] });
    shell.deliver({ sig: id, data: ['t', { hash: new Uint8Array(32) }] });
    expect(seen[0]).toEqual([null, ['ok'], false]);
    expect(seen[1][1][1].hash).toBeInstanceOf(Uint8Array);
    expect(seen[1][1][1].hash).not.toBeInstanceOf(Bytes32);
  });
});
