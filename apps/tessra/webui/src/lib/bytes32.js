// 32-byte identifiers (document hashes, uids, signer ids) and the
// conversions applied to every RPC reply and argument list.

function hexOf(bytes) {
  let out = '';
  for (let i = 0; i < bytes.length; i++) out += (bytes[i] & 0xff).toString(16).padStart(2, '0');
  return out;
}

export class Bytes32 {
  constructor(bytes) {
    this.bytes = bytes;
    this._hex = null;
  }

  toString() {
    if (this._hex === null) this._hex = hexOf(this.bytes);
    return this._hex;
  }

  toJSON() {
    return this.toString();
  }

  equals(other) {
    if (other === null || other === undefined) return false;
    const b = other instanceof Bytes32 ? other.bytes : other;
    if (!b || b.length !== this.bytes.length) return false;
    for (let i = 0; i < b.length; i++) if (b[i] !== this.bytes[i]) return false;
    return true;
  }

  short(n = 8) {
    return this.toString().slice(0, n);
  }

  // Pairs from the start; a lone last character is a pair of its own.
  static fromHex(hex) {
    const out = new Uint8Array(Math.ceil(hex.length / 2));
    for (let i = 0; i < out.length; i++) out[i] = parseInt(hex.slice(i * 2, i * 2 + 2), 16);
    return new Bytes32(out);
  }

  static from(value) {
    return value instanceof Bytes32 ? value : new Bytes32(value);
  }
}

function isPlainObject(v) {
  if (v === null || typeof v !== 'object') return false;
  const proto = Object.getPrototypeOf(v);
  return proto === Object.prototype || proto === null;
}

// The hex text of an id; '' for none, so every caller may compare, slice or show it.
export function toHex(value) {
  if (value === null || value === undefined) return '';
  if (typeof value === 'string') return value;
  if (value instanceof Bytes32) return value.toString();
  if (value instanceof Uint8Array || Array.isArray(value)) return hexOf(value);
  return String(value);
}

export function toBytes(value) {
  return value instanceof Bytes32 ? value.bytes : value;
}

export function bytesToIds(value) {
  if (value instanceof Uint8Array) return value.length === 32 ? new Bytes32(value) : value;
  if (Array.isArray(value)) return value.map(bytesToIds);
  if (isPlainObject(value)) {
    const out = {};
    for (const [k, v] of Object.entries(value)) out[k] = bytesToIds(v);
    return out;
  }
  return value;
}

export function idsToBytes(value) {
  if (value instanceof Bytes32) return value.bytes;
  if (Array.isArray(value)) return value.map(idsToBytes);
  if (isPlainObject(value)) {
    const out = {};
    for (const [k, v] of Object.entries(value)) {
      if (v !== undefined) out[k] = idsToBytes(v);
    }
    return out;
  }
  return value;
}
