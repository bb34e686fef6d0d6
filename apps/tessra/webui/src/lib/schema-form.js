// The value side of the generated document form: paths into the form values,
// the first value of a new array item, and the document a create sends.
import { Bytes32, toHex } from './bytes32.js';

// A path is "field" or "field.0.sub": names and list indexes joined by dots.
export function getAt(values, path) {
  let cur = values;
  for (const seg of String(path).split('.')) {
    if (cur === null || cur === undefined) return undefined;
    cur = Array.isArray(cur) ? cur[Number(seg)] : cur[seg];
  }
  return cur;
}

function deepCopy(v) {
  if (v instanceof Uint8Array) return new Uint8Array(v);
  if (v instanceof Bytes32) return new Bytes32(new Uint8Array(v.bytes));
  if (Array.isArray(v)) return v.map(deepCopy);
  if (v !== null && typeof v === 'object') {
    const out = {};
    for (const [k, x] of Object.entries(v)) out[k] = deepCopy(x);
    return out;
  }
  return v;
}

const DIGITS = /^\d+$/;

// A new values map with `value` at `path`; missing steps become lists when the
// next segment is an index, maps otherwise.
export function setAt(values, path, value) {
  const segs = String(path).split('.');
  if (segs.length === 1) return { ...values, [segs[0]]: value };
  const out = deepCopy(values || {});
  let cur = out;
  for (let i = 0; i < segs.length - 1; i++) {
    const key = Array.isArray(cur) ? Number(segs[i]) : segs[i];
    if (cur[key] === null || cur[key] === undefined || typeof cur[key] !== 'object') {
      cur[key] = DIGITS.test(segs[i + 1]) ? [] : {};
    }
    cur = cur[key];
  }
  const last = segs[segs.length - 1];
  cur[Array.isArray(cur) ? Number(last) : last] = value;
  return out;
}

// The first value of an item added to an array.
export function newItem(items) {
  if (!items || typeof items.type !== 'string') return {};
  if (items.widget === 'file' || items.widget === 'video') return {};
  switch (items.type) {
    case 'string':
      return '';
    case 'number':
      return 0;
    case 'boolean':
      return false;
    default:
      return null;
  }
}

// "+ Add Photo" for "Photos": one trailing s dropped.
export function addLabel(label) {
  return `+ Add ${String(label).endsWith('s') ? String(label).slice(0, -1) : label}`;
}

export function fieldElementId(path) {
  return `field-${String(path).replaceAll('.', '-')}`;
}

export function enText(map) {
  return map && typeof map === 'object' ? map.en : undefined;
}

export function initialPolicy(typeSchema) {
  const share = typeSchema && typeSchema.share;
  if (share && share.public) return 'public';
  if (share && share.private === true) return 'private';
  return 'users';
}

export function shareFor(policy, uid) {
  if (policy === 'public') return { public: { license: 'SRL' } };
  if (policy === 'users') return { users: { [toHex(uid)]: { license: 'PRIVATE' } } };
  return undefined;
}

// The document a create sends: the creator's uid (which a form value may
// replace), the form values, the type's write rules, the share, the parent.
export function newDocument({ uid, values, write, policy, parentHash }) {
  const doc = { uid, ...values };
  if (write !== undefined && write !== null) doc.write = write;
  const share = shareFor(policy, uid);
  if (share) doc.share = share;
  if (parentHash) doc.parent = parentHash;
  return doc;
}

const META = ['hash', 'type', 'uid', 'write', 'share', 'parent'];

// What a loaded document contributes to the form values.
export function editableValues(doc) {
  const out = {};
  for (const [k, v] of Object.entries(doc || {})) if (!META.includes(k)) out[k] = v;
  return out;
}

// What a save of an existing document sends: document.save replaces the whole
// content, so the loaded document's own members (uid, write, share, parent and
// fields the form does not show) go back with the edited values.
export function forSave(current, values) {
  const out = {};
  for (const [k, v] of Object.entries(current || {})) if (k !== 'hash' && k !== 'type') out[k] = v;
  return { ...out, ...values };
}

export function isIdBytes(v) {
  return (v instanceof Uint8Array && v.length === 32) || (v instanceof Bytes32 && v.bytes.length === 32);
}

// The raw bytes of a document hash from a reply (Bytes32 or raw).
export function idBytes(v) {
  return v instanceof Bytes32 ? v.bytes : v;
}

// The search results of a reference picker: documents of the type whose
// display text holds the query, first ten, hashes as raw bytes.
export function refResults(docs, query, displayField) {
  const q = String(query).toLowerCase();
  const shown = (d) => d[displayField] || d.name || d.title || '';
  return docs
    .filter((d) => d && String(shown(d)).toLowerCase().includes(q))
    .slice(0, 10)
    .filter((d) => isIdBytes(d.hash))
    .map((d) => {
      const hex = toHex(d.hash);
      return { hash: idBytes(d.hash), label: shown(d) || (hex ? hex.slice(0, 12) : 'Unknown') };
    });
}

// Milliseconds since the epoch to a datetime-local text, and back.
export function toLocalInput(ms) {
  if (!ms) return '';
  const d = new Date(ms);
  const p = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}T${p(d.getHours())}:${p(d.getMinutes())}`;
}

export function fromLocalInput(text) {
  if (!text) return undefined;
  const ms = new Date(text).getTime();
  return Number.isNaN(ms) ? undefined : ms;
}
