// Deleted documents, newest deletions as the backend lists them, each
// restorable together with what was deleted with it.
import { useEffect, useState } from 'react';
import { MdHistory, MdRefresh } from 'react-icons/md';
import { useConnectionStore } from '../stores/connection.js';
import { toHex } from '../lib/bytes32.js';
import * as backend from '../lib/backend.js';

export function trashTitle(entry) {
  const c = entry.content;
  if (c) {
    if (c.title) return c.title;
    if (c.name) return c.name;
    if (c.alias) return c.alias;
    if (c.text) return String(c.text).slice(0, 50);
    if (c.comment) return String(c.comment).slice(0, 50);
  }
  return `${entry.type} document`;
}

const MINUTE = 60000;
const HOUR = 3600000;
const DAY = 86400000;
const WEEK = 604800000;

export function deletedAgo(deletedAt, now = Date.now()) {
  const d = now - deletedAt;
  if (d < MINUTE) return 'Just now';
  if (d < HOUR) return `${Math.floor(d / MINUTE)}m ago`;
  if (d < DAY) return `${Math.floor(d / HOUR)}h ago`;
  if (d < WEEK) return `${Math.floor(d / DAY)}d ago`;
  return new Date(deletedAt).toLocaleDateString();
}

export function TrashList() {
  const rpc = useConnectionStore((s) => s.rpc);
  const identity = useConnectionStore((s) => s.identity);
  const [items, setItems] = useState([]);
  const [loading, setLoading] = useState(true);
  const [restoring, setRestoring] = useState(null);
  const [error, setError] = useState(null);

  const load = async () => {
    if (!rpc) return;
    setLoading(true);
    setError(null);
    const [err, data] = await backend.trashList(rpc, { limit: 100 });
    if (err) {
      setError(backend.errorText(err, 'Failed to load trash'));
      setItems([]);
    } else {
      setItems(Array.isArray(data) ? data : []);
    }
    setLoading(false);
  };

  useEffect(() => {
    load();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [rpc]);

  const restore = async (entry) => {
    if (!rpc || !identity) return;
    setRestoring(toHex(entry.hash));
    setError(null);
    const [err, data] = await backend.trashRestore(rpc, identity.uid, entry.hash);
    if (err) {
      setError(backend.errorText(err, 'Failed to restore'));
    } else {
      const restored = new Set(((data && data.restored) || []).map((h) => toHex(h)));
      setItems((list) => list.filter((e) => !restored.has(toHex(e.hash))));
    }
    setRestoring(null);
  };

  if (loading) return <div className="trash-list">Loading trash...</div>;
  return (
    <div className="trash-list" data-testid="trash-list">
      <div className="trash-head">
        <p>Deleted items are kept here until permanently removed. You can restore them to recover your content.</p>
        <button type="button" className="trash-refresh" title="Refresh trash" data-testid="trash-refresh" onClick={load}>
          <MdRefresh size={18} aria-hidden="true" /> Refresh
        </button>
      </div>
      {error && <p className="trash-error">{error}</p>}
      {items.length === 0 ? (
        <p className="trash-empty">Trash is empty</p>
      ) : (
        items.map((entry) => {
          const hex = toHex(entry.hash);
          const busy = restoring === hex;
          return (
            <div className="trash-item" key={hex} data-testid={`trash-${hex}`}>
              <span className="trash-type">{entry.type}</span>
              <span className="trash-title">{trashTitle(entry)}</span>
              <span className="trash-when">Deleted {deletedAgo(entry.deletedAt)}</span>
              <button type="button" title="Restore this item and related children" disabled={busy} onClick={() => restore(entry)}>
                {busy ? <span className="spinner" /> : <MdHistory />} Restore
              </button>
            </div>
          );
        })
      )}
    </div>
  );
}
