// Pure helpers of the schema explorer: a row's display name, a type's
// temporal fields, a temporal row's members and times.
import { toHex } from './bytes32.js';
import { sameId } from './permissions.js';

export function rowName(row) {
  if (!row) return 'Unknown';
  if (row.name) return row.name;
  if (row.title) return row.title;
  if (row.alias) return row.alias;
  if (row.comment) return String(row.comment).slice(0, 50);
  if (row.hash) return toHex(row.hash).slice(0, 16);
  return 'Unknown';
}

export function temporalFields(typeSchema) {
  const out = [];
  for (const [name, f] of Object.entries((typeSchema && typeSchema.fields) || {})) {
    if (!f || !f.temporal) continue;
    out.push({ name, label: (f.label && f.label.en) || name, table: f.temporal.table, key: f.temporal.key });
  }
  return out;
}

const ROW_META = ['hash', 'docHash', 'id', 'addedAt', 'addedBy', 'removedAt', 'removedBy'];

export function temporalExtras(row, key) {
  return Object.entries(row).filter(([k]) => !ROW_META.includes(k) && k !== key);
}

// A uid in a temporal row, shown as a contact's name when known.
export function uidName(uid, contacts) {
  if (uid === null || uid === undefined) return '?';
  const c = (contacts || []).find((x) => sameId(x.uid, uid));
  if (c && c.name) return c.name;
  return String(toHex(uid)).slice(0, 8);
}

export function formatWhen(ms) {
  return new Date(ms).toLocaleString('en-US', {
    year: 'numeric',
    month: 'short',
    day: 'numeric',
    hour: '2-digit',
    minute: '2-digit',
  });
}

export function deleteMessage(name) {
  return `Delete "${name}"? You can restore it from Trash.`;
}

export function purgeMessage(name) {
  return `Permanently remove "${name}" from the local database? It may reappear if re-synced.`;
}
