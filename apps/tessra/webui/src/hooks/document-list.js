// A screen's list of documents: read on mount and on every change tick, the
// selection moved to the fresh row of the same hash (or dropped when it is
// gone), and optionally a new document made from a typed name. Writes show up
// through the reload that their change signal causes, never from the reply.
import { useCallback, useRef, useState } from 'react';
import { useConnectionStore } from '../stores/connection.js';
import { useUiStore } from '../stores/ui.js';
import { toHex } from '../lib/bytes32.js';
import * as backend from '../lib/backend.js';
import { useChangeQuery } from './change-query.js';

export const sameHash = (a, b) => Boolean(a && b) && toHex(a) === toHex(b);

// Rows with `key` read as an array when a document has none yet.
export const withArray = (key) => (row) => ({ ...row, [key]: Array.isArray(row[key]) ? row[key] : [] });

// options:
//   list(rpc, uid)       the list call (a lib/backend.js function); uid is the current one
//   needsIdentity        false when the list does not depend on who asks (default true)
//   normalize(row)       applied to every row
//   loadError            console text of a failed load
//   create               { type, build(uid, name), logText, toastText } for create-by-name
export function useDocumentList({ list, needsIdentity = true, normalize, loadError, create }) {
  const rpc = useConnectionStore((s) => s.rpc);
  const identity = useConnectionStore((s) => s.identity);
  const [items, setItems] = useState([]);
  const [selected, setSelected] = useState(null);
  const [name, setName] = useState('');
  const [creating, setCreating] = useState(false);
  const asked = useRef(0);
  const uid = identity ? identity.uid : null;

  const reload = useCallback(async () => {
    if (!rpc || (needsIdentity && !uid)) return;
    // Replies may come back out of order: one older than the newest asked for would
    // put back a list from before the latest change.
    const mine = ++asked.current;
    const [err, data] = await list(rpc, uid);
    if (mine !== asked.current) return;
    if (err) {
      console.error(loadError, err);
      return;
    }
    const rows = Array.isArray(data) ? data : [];
    const next = normalize ? rows.map(normalize) : rows;
    setItems(next);
    setSelected((sel) => (sel ? next.find((r) => sameHash(r.hash, sel.hash)) || null : null));
    // normalize is read fresh on each call; the list follows the connection and identity.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [rpc, uid, list, needsIdentity]);

  useChangeQuery(() => reload(), [reload]);

  const createByName = async () => {
    const trimmed = name.trim();
    if (!create || !rpc || !uid || !trimmed) return;
    setCreating(true);
    try {
      const [err] = await backend.documentAdd(rpc, uid, create.type, create.build(uid, trimmed));
      if (err) {
        console.error(create.logText, err);
        useUiStore.getState().toast.error(create.toastText, err);
      } else {
        setName('');
      }
    } finally {
      setCreating(false);
    }
  };

  return { items, selected, setSelected, reload, name, setName, creating, create: createByName, uid };
}
