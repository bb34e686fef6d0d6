import { MdDelete, MdMail, MdShield } from 'react-icons/md';
import { useConnectionStore } from '../stores/connection.js';
import { useUiStore } from '../stores/ui.js';
import { toHex } from '../lib/bytes32.js';
import { useMembers } from '../hooks/members.js';
import { InvitePicker, contactName } from './InvitePicker.jsx';
import { PersonAvatar } from './Person.jsx';
import { personName } from '../lib/people.js';
import { UserCard } from './Sharing.jsx';
import '../styles/people-settings.css';

const JOINED_DATE = { year: 'numeric', month: 'short', day: 'numeric' };

// The row of the membership history that says when a current member joined.
function joinedRow(history, hex) {
  return history.find((row) => row && toHex(row.userId) === hex && row.removedAt === undefined) || null;
}

function MemberRow({ m, history, profiles, myHex, canManage, busy, onRole, onRemove }) {
  const { contactMap, onlineStatus } = useConnectionStore();
  const aside = useUiStore((s) => s.aside);
  const hex = toHex(m.userId);
  const contact = contactMap.get(hex);
  const isMe = hex === myHex;
  const joined = joinedRow(history, hex);
  const adderHex = joined && joined.addedBy ? toHex(joined.addedBy) : null;
  const adder = adderHex ? contactMap.get(adderHex) : null;
  const profile = profiles.get(hex);
  const name = personName(profile, contact, contactName(contact, hex));
  return (
    <li className="member-row" data-testid={`member-${hex.slice(0, 8)}`}>
      <div
        className="member-info"
        role="button"
        tabIndex={0}
        onClick={() => aside.push(<UserCard user={contact} uid={m.userId} />)}
      >
        <PersonAvatar profile={profile} alt={name} />
        <span className="member-name">{name}</span>
        {isMe ? <span className="badge">you</span> : null}
        {onlineStatus.get(hex) ? <span className="online-dot online" title="Online" /> : null}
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
          <select value={m.role} disabled={busy} aria-label="Role" onChange={(ev) => onRole(m, ev.target.value)}>
            <option value="member">Member</option>
            <option value="admin">Admin</option>
          </select>
          <button type="button" title="Remove member" aria-label="Remove member" disabled={busy} onClick={() => onRemove(m)}>
            <MdDelete />
          </button>
        </div>
      ) : null}
    </li>
  );
}

export function MembersPanel({ contextType, contextHash, contextName, members: given, write, onMembersChanged }) {
  const modal = useUiStore((s) => s.modal);
  const members = useMembers({ contextType, contextHash, members: given, write, onMembersChanged });
  const { list, canManage, busy } = members;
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
        {list.map((m) => (
          <MemberRow
            key={toHex(m.userId)}
            m={m}
            history={members.history}
            profiles={members.profiles}
            myHex={members.myHex}
            canManage={canManage}
            busy={busy}
            onRole={members.setRole}
            onRemove={members.remove}
          />
        ))}
      </ul>
    </div>
  );
}
