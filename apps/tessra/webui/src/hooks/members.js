// The members of a context (a discussion, playlist, album, presentation), read again on
// every change; when each joined and who added them, their profiles, whether the current
// identity may manage them, and the role change and removal.
import { useEffect, useState } from 'react';
import { useConnectionStore } from '../stores/connection.js';
import { useUiStore } from '../stores/ui.js';
import { reportError } from '../stores/report-error.js';
import { toHex } from '../lib/bytes32.js';
import { listActions } from '../lib/permissions.js';
import * as backend from '../lib/backend.js';
import { useTypeCapabilities } from './schema-cache.js';
import { useChangeQuery } from './change-query.js';

export function useMembers({ contextType, contextHash, members, write, onMembersChanged }) {
  const { rpc, identity, contactMap } = useConnectionStore();
  const { confirm } = useUiStore();
  const { typeSchema } = useTypeCapabilities(contextType);
  const [busy, setBusy] = useState(false);
  const [history, setHistory] = useState([]);
  const [profiles, setProfiles] = useState(new Map());
  // The panel stays open while people join and leave: the context's members are read
  // again on every change, the ones it was opened with standing until then.
  const [liveMembers, setLiveMembers] = useState(null);
  const contextHex = contextHash ? toHex(contextHash) : '';
  useChangeQuery(async (conn, live) => {
    if (!contextHex) return;
    const [err, doc] = await backend.documentGet(conn, contextHex);
    if (live() && !err && doc && Array.isArray(doc.members)) setLiveMembers(doc.members);
  }, [contextHex]);
  const shown = liveMembers || members;
  const list = Array.isArray(shown) ? shown : [];
  const uid = identity ? identity.uid : null;
  const myHex = uid ? toHex(uid) : null;
  const canManage =
    Boolean(typeSchema && uid) &&
    listActions({ hash: contextHash, members: list, write, uid }, typeSchema, uid).some((a) => a.key === 'members' && a.allowed);

  useEffect(() => {
    if (!rpc || !contextHash) return undefined;
    let live = true;
    backend.schemaTemporal(rpc, `${contextType}_members`, contextHash).then(([err, rows]) => {
      if (live && !err && Array.isArray(rows)) setHistory(rows);
    });
    return () => {
      live = false;
    };
  }, [rpc, contextType, contextHash, shown]);

  useEffect(() => {
    if (!rpc) return undefined;
    let live = true;
    (async () => {
      const found = new Map();
      for (const m of list) {
        if (!m || !m.userId) continue;
        const [err, profile] = await backend.profileGet(rpc, m.userId);
        if (!err && profile) found.set(toHex(m.userId), profile);
      }
      if (live) setProfiles(found);
    })();
    return () => {
      live = false;
    };
    // list is members, which is the dependency
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [rpc, shown]);

  const change = async (action, args) => {
    setBusy(true);
    try {
      const [err] = await backend.documentEdit(rpc, ...args);
      if (!reportError(action, err) && onMembersChanged) onMembersChanged();
    } finally {
      setBusy(false);
    }
  };

  const remove = async (member) => {
    const contact = contactMap.get(toHex(member.userId));
    const yes = await confirm.show({
      title: 'Remove Member',
      message: `Remove ${contact && contact.name ? contact.name : 'this member'} from this ${contextType}?`,
      confirmText: 'Remove',
      danger: true,
    });
    if (!yes || !rpc || !uid) return;
    await change('remove member', [uid, { hash: contextHash }, { $pull: { members: { userId: member.userId } } }]);
  };

  const setRole = async (member, role) => {
    if (role === member.role || !rpc || !uid) return;
    await change('update role', [
      uid,
      { hash: contextHash, 'members.userId': member.userId },
      { $set: { 'members.$.role': role } },
    ]);
  };

  return { list, history, profiles, myHex, canManage, busy, remove, setRole };
}
