import { describe, expect, it } from 'vitest';
import { Bytes32, bytesToIds, idsToBytes, toBytes, toHex } from './bytes32.js';

const bytes = (n, start = 0) => Uint8Array.from({ length: n }, (_, i) => (start + i) & 0xff);

describe('Bytes32', () => {
  it('hex forms, short and equality', () => {
    const id = new Bytes32(bytes(32, 250));
    const hex = 'fafbfcfdfeff000102030405060708090a0b0c0d0e0f10111213141516171819';
    expect(id.toString()).toBe(hex);
    expect(JSON.stringify({ id })).toBe(`{"id":"${hex}"}`);
    expect(id.short()).toBe('fafbfcfd');
    expect(id.short(12)).toBe('fafbfcfdfeff');
    expect(id.equals(new Bytes32(bytes(32, 250)))).toBe(true);
    expect(id.equals(bytes(32, 250))).toBe(true);
    expect(id.equals(bytes(31, 250))).toBe(false);
    expect(id.equals(bytes(32, 251))).toBe(false);
    expect(id.equals(undefined)).toBe(false);
    expect(Bytes32.fromHex(hex).equals(id)).toBe(true);
    expect(Bytes32.from(id)).toBe(id);
  });

  it('fromHex reads a lone last digit as its own pair', () => {
    expect([...Bytes32.fromHex('0aff1').bytes]).toEqual([0x0a, 0xff, 0x1]);
  });
});

describe('conversions', () => {
  it.each([
    ['text', 'abc', 'abc'],
    ['Bytes32', new Bytes32(Uint8Array.of(1, 2)), '0102'],
    ['byte array', Uint8Array.of(0, 15, 255), '000fff'],
    ['list of bytes', [16, 1], '1001'],
    ['absent', undefined, ''],
    ['null', null, ''],
  ])('toHex of %s', (_, input, out) => {
    expect(toHex(input)).toBe(out);
  });

  it('toBytes unwraps only Bytes32', () => {
    const b = bytes(32);
    expect(toBytes(new Bytes32(b))).toBe(b);
    expect(toBytes('x')).toBe('x');
  });

  it('bytesToIds turns 32-byte arrays at any depth into Bytes32 and leaves 31-byte arrays', () => {
    const reply = { doc: { hashes: [bytes(32), bytes(31)] }, uid: bytes(32, 1), n: 3, t: 'x', z: null, ok: true };
    const out = bytesToIds(reply);
    expect(out.doc.hashes[0]).toBeInstanceOf(Bytes32);
    expect(out.doc.hashes[0].equals(bytes(32))).toBe(true);
    expect(out.doc.hashes[1]).toBeInstanceOf(Uint8Array);
    expect(out.doc.hashes[1]).not.toBeInstanceOf(Bytes32);
    expect(out.uid).toBeInstanceOf(Bytes32);
    expect({ n: out.n, t: out.t, z: out.z, ok: out.ok }).toEqual({ n: 3, t: 'x', z: null, ok: true });
    expect(out).not.toBe(reply);
    expect(reply.uid).toBeInstanceOf(Uint8Array);
  });

  it('idsToBytes unwraps Bytes32 at any depth and drops undefined members', () => {
    const id = new Bytes32(bytes(32));
    const out = idsToBytes([{ id, nested: [{ id }], gone: undefined, keep: null }, undefined, 'x']);
    expect(out[0].id).toBe(id.bytes);
    expect(out[0].nested[0].id).toBe(id.bytes);
    expect('gone' in out[0]).toBe(false);
    expect(out[0].keep).toBeNull();
    expect(out.length).toBe(3);
    expect(out[1]).toBeUndefined();
  });
});
