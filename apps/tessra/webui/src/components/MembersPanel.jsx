import { useEffect, useState } from 'react';
import { MdDelete, MdMail, MdShield } from 'react-icons/md';
import { useConnectionStore } from '../stores/connection.js';
import { useUiStore } from '../stores/ui.js';
import { reportError } from '../stores/report-error.js';
import { toHex } from '../lib/bytes32.js';
import { listActions } from '../lib/permissions.js';
import { useTypeCapabilities } from '../hooks/schema-cache.js';
import { InvitePicker, contactName } from './InvitePicker.jsx';
import { MediaImage } from './MediaViewers.jsx';
import { UserCard } from './Sharing.jsx';

const JOINED_DATE = { year: 'numeric', month: 'short', day: 'numeric' };

// The row of the membership history that says when a current member joined.
function joinedRow(history, hex) {
  return history.find((row) => row && toHex(row.userId) === hex && row.removedAt === undefined) || null;
}

export function MembersPanel({ contextType, contextHash, contextName, members, write, onMembersChanged }) {
  const { rpc, identity, contactMap, onlineStatus } = useConnectionStore();
  const { modal, confirm, aside } = useUiStore();
  const { typeSchema } = useTypeCapabilities(contextType);
  const [busy, setBusy] = useState(false);
  const [history, setHistory] = useState([]);
  const [profiles, setProfiles] = useState(new Map());
  // The panel stays open while people join and leave: the context's members are read
  // again on every change, the ones it was opened with standing until then.
  const lastUpdate = useConnectionStore((s) => s.document.lastUpdate);
  const [liveMembers, setLiveMembers] = useState(null);
  const contextHex = contextHash ? toHex(contextHash) : '';
  useEffect(() => {
    if (!rpc || !contextHex) return undefined;
    let live = true;
    Promise.resolve(rpc.request('document.get', [contextHex]))
      .then(([err, doc]) => {
        if (live && !err && doc && Array.isArray(doc.members)) setLiveMembers(doc.members);
      })
      .catch(() => {});
    return () => {
      live = false;
    };
  }, [rpc, contextHex, lastUpdate]);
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
    rpc.request('schema.temporal', [`${contextType}_members`, contextHash]).then(([err, rows]) => {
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
        const [err, profile] = await rpc.request('profile.get', [m.userId]);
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
      const [err] = await rpc.request('document.edit', args);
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

  const invite = () =>
    modal.open(
      <InvitePicker
        contextType={contextType}
        contextHash={contextHash}
        contextName={contextName}
        existingMembers={list.map((m) => m.userId)}
        onInviteSent={onMembersChanged}
      />,
    );

  return (
    <div className="members-panel" data-testid="members-panel">
      <header className="members-header">
        <h2>{contextName}</h2>
        <span className="members-count">
          {list.length} {list.length === 1 ? 'member' : 'members'}
        </span>
        {canManage ? (
          <button type="button" data-testid="members-panel-invite" disabled={busy} onClick={invite}>
            <MdMail /> Invite
          </button>
        ) : null}
      </header>
      {list.length === 0 ? <p className="members-empty">No members yet</p> : null}
      <ul className="members-list">
        {list.map((m) => {
          const hex = toHex(m.userId);
          const contact = contactMap.get(hex);
          const isMe = hex === myHex;
          const joined = joinedRow(history, hex);
          const adderHex = joined && joined.addedBy ? toHex(joined.addedBy) : null;
          const adder = adderHex ? contactMap.get(adderHex) : null;
          const profile = profiles.get(hex);
          return (
            <li key={hex} className="member-row" data-testid={`member-${hex.slice(0, 8)}`}>
              <div
                className="member-info"
                role="button"
                tabIndex={0}
                onClick={() => aside.push(<UserCard user={contact} uid={m.userId} />)}
              >
                <MediaImage
                  hash={profile && profile.image ? profile.image.hash : undefined}
                  size="square100"
                  fallback="avatar"
                  alt={contactName(contact, hex)}
                />
                <span className="member-name">{contactName(contact, hex)}</span>
                {isMe ? <span className="badge">you</span> : null}
                {onlineStatus.get(hex) ? <span className="online-dot" title="Online" /> : null}
                <span className={`badge role-badge${m.role === 'admin' ? ' role-admin' : ''}`}>
                  {m.role === 'admin' ? <MdShield /> : null}
                  {m.role}
                </span>
                {joined && joined.addedAt !== undefined ? (
                  <span className="member-joined">
                    Joined {new Date(joined.addedAt).toLocaleDateString('en-US', JOINED_DATE)}
                    {adderHex && adderHex !== hex
                      ? ` · added by ${adder && adder.name ? adder.name : adderHex.slice(0, 8)}`
                      : ''}
                  </span>
                ) : null}
              </div>
              {canManage && !isMe ? (
                <div className="member-actions">
                  <select value={m.role} disabled={busy} aria-label="Role" onChange={(ev) => setRole(m, ev.target.value)}>
                    <option value="member">Member</option>
                    <option value="admin">Admin</option>
                  </select>
                  <button type="button" title="Remove member" aria-label="Remove member" disabled={busy} onClick={() => remove(m)}>
                    <MdDelete />
                  </button>
                </div>
              ) : null}
            </li>
          );
        })}
      </ul>
    </div>
  );
}
