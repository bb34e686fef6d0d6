// The client's reading of a document's `write` rules: which of a type's
// actions to offer. It only steers the display; the backend checks every
// write with its own rules.
import { Bytes32, toHex } from './bytes32.js';

const ANY = 'any';
const NONE = 'none';

// A uid in a rule: raw bytes, or the Bytes32 that every 32-byte string of a
// reply arrives as.
function isUidBytes(v) {
  return v instanceof Uint8Array || v instanceof Bytes32;
}

function isMapValue(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v) && !isUidBytes(v);
}

function uidHex(uid) {
  if (uid === null || uid === undefined || uid === '') return undefined;
  return toHex(uid);
}

const NAME_INDEX = /^(.+)\[(\d+)\]$/;

export function getPath(doc, path) {
  if (!path) return doc;
  let cur = doc;
  for (const seg of String(path).split('.')) {
    if (cur === null || cur === undefined) return undefined;
    const m = NAME_INDEX.exec(seg);
    if (m) {
      const list = cur[m[1]];
      cur = Array.isArray(list) ? list[Number(m[2])] : undefined;
    } else {
      cur = cur[seg];
    }
  }
  return cur;
}

function hexList(values) {
  return values.map((v) => toHex(v)).filter((h) => h !== '');
}

function memberList(doc) {
  if (!doc) return null;
  const list = doc.members !== undefined && doc.members !== null ? doc.members : doc.signers;
  return Array.isArray(list) ? list : null;
}

function memberUid(entry) {
  const uid = entry.uid || entry.userId || entry.id;
  return uid ? toHex(uid) : undefined;
}

function fromMembers(doc, pick) {
  const members = memberList(doc);
  if (!members) return { allowed: [], error: 'No members/signers array' };
  const allowed = [];
  for (const entry of members) {
    if (!entry || !pick(entry)) continue;
    const uid = memberUid(entry);
    if (uid) allowed.push(uid);
  }
  return { allowed };
}

export function resolvePermission(rule, doc) {
  if (rule === ANY) return { allowed: ANY };
  if (rule === NONE) return { allowed: NONE };
  if (isUidBytes(rule)) {
    const hex = toHex(rule);
    return hex === '' ? { allowed: [], error: 'Invalid uid' } : { allowed: [hex] };
  }
  if (Array.isArray(rule)) {
    if (rule.every(isUidBytes)) return { allowed: hexList(rule) };
    const allowed = [];
    for (const element of rule) {
      const r = resolvePermission(element, doc);
      if (r.error || r.allowed === NONE) continue;
      if (r.allowed === ANY) return { allowed: ANY };
      allowed.push(...r.allowed);
    }
    return { allowed };
  }
  if (typeof rule === 'string') {
    if (rule.startsWith('^')) return { allowed: [], error: `Parent reference ${rule} but no parent` };
    const value = getPath(doc, rule);
    if (isUidBytes(value)) {
      const hex = toHex(value);
      return hex === '' ? { allowed: [], error: 'Invalid uid' } : { allowed: [hex] };
    }
    if (Array.isArray(value) && value.every(isUidBytes)) return { allowed: hexList(value) };
    return { allowed: [], error: `Field ${rule} is not a uid` };
  }
  if (isMapValue(rule) && 'role' in rule) return fromMembers(doc, (m) => m.role === rule.role);
  if (isMapValue(rule) && 'require' in rule) {
    return fromMembers(doc, (m) => isMapValue(m.permissions) && m.permissions[rule.require] === true);
  }
  return { allowed: [], error: 'Unknown permission type' };
}

export function hasPermission(rule, hex, doc) {
  const r = resolvePermission(rule, doc);
  if (r.error) return false;
  if (r.allowed === ANY) return true;
  if (r.allowed === NONE) return false;
  return r.allowed.includes(hex);
}

export function findFieldRule(write, field) {
  if (!write) return undefined;
  if (Object.hasOwn(write, field) && !String(field).startsWith('$')) return write[field];
  return write['*'];
}

const FIELD_RULE_KEYS = ['allow', 'immutable', 'add', 'remove'];

export function normalizeFieldRule(rule) {
  if (rule === undefined) return undefined;
  if (isMapValue(rule) && !('role' in rule) && !('require' in rule) && FIELD_RULE_KEYS.some((k) => k in rule)) {
    return rule;
  }
  return { allow: rule };
}

function writeMap(doc) {
  return doc && isMapValue(doc.write) ? doc.write : null;
}

export function canWriteField(doc, field, uid) {
  const hex = uidHex(uid);
  const write = writeMap(doc);
  if (!hex || !write) return false;
  const rule = normalizeFieldRule(findFieldRule(write, field));
  if (!rule || rule.allow === undefined) return false;
  return hasPermission(rule.allow, hex, doc);
}

export function canDelete(doc, uid) {
  const hex = uidHex(uid);
  const write = writeMap(doc);
  if (!hex || !write || write.$delete === undefined) return false;
  return hasPermission(write.$delete, hex, doc);
}

export function canCreateChild(doc, childType, uid) {
  const hex = uidHex(uid);
  const write = writeMap(doc);
  const entry = write && isMapValue(write.$child) ? write.$child[childType] : undefined;
  if (!hex || !isMapValue(entry) || entry.$create === undefined) return false;
  return hasPermission(entry.$create, hex, doc);
}

export function canPerformAction(doc, key, hex) {
  if (key === '$delete') return canDelete(doc, hex);
  if (key.startsWith('$child.')) {
    const parts = key.split('.');
    return parts.length >= 3 && parts[2] === '$create' && canCreateChild(doc, parts[1], hex);
  }
  const ending = key.endsWith('.add') ? 'add' : key.endsWith('.remove') ? 'remove' : null;
  if (ending) {
    const write = writeMap(doc);
    const field = key.slice(0, key.length - ending.length - 1);
    const entry = write && Object.hasOwn(write, field) ? write[field] : undefined;
    if (!isMapValue(entry) || entry[ending] === undefined) return false;
    const h = uidHex(hex);
    return Boolean(h) && hasPermission(entry[ending], h, doc);
  }
  return canWriteField(doc, key, hex);
}

export function localized(map, lang = 'en') {
  if (!map) return undefined;
  const text = map[lang];
  return text ? text : map.en;
}

export function listActions(doc, typeSchema, uid, lang = 'en') {
  const hex = uidHex(uid);
  if (!hex) return [];
  const actions = typeSchema && Array.isArray(typeSchema.actions) ? typeSchema.actions : [];
  return actions.map((action) => ({
    key: action.key,
    allowed: canPerformAction(doc, action.key, hex),
    label: localized(action.label, lang) || action.key,
    description: localized(action.description, lang),
    icon: action.icon,
    category: action.category,
    confirm: localized(action.confirm, lang),
  }));
}

function idBytes(v) {
  return v instanceof Bytes32 ? v.bytes : v;
}

// Byte for byte; two texts compare as texts.
export function sameId(a, b) {
  if (a === undefined || a === null || b === undefined || b === null) return false;
  const x = idBytes(a);
  const y = idBytes(b);
  if (typeof x === 'string' || typeof y === 'string') return x === y;
  if (!x || !y || x.length !== y.length) return false;
  for (let i = 0; i < x.length; i++) if (x[i] !== y[i]) return false;
  return true;
}
