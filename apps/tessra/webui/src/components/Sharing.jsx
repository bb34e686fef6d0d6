// Choosing who receives a new document and as which own identity to write
// it; showing a document's sharing and a person's chip and card.
import { useEffect, useRef, useState } from 'react';
import { MdAdd, MdAttachFile, MdCheck, MdGroup, MdLock, MdPerson, MdPublic, MdRemove, MdWarning } from 'react-icons/md';
import { useConnectionStore } from '../stores/connection.js';
import { toHex } from '../lib/bytes32.js';
import * as backend from '../lib/backend.js';
import { useChangeQuery } from '../hooks/change-query.js';
import { DEFAULT_SHARING, sharingIcon, sharingKind, sharingText } from '../lib/share.js';
import { MediaImage } from './MediaViewers.jsx';
import { PersonAvatar, PersonName } from './Person.jsx';
import { useProfile } from '../hooks/profile.js';
import { personName } from '../lib/people.js';

function useCandidates() {
  const contacts = useConnectionStore((s) => s.contacts);
  const identity = useConnectionStore((s) => s.identity);
  const own = identity ? toHex(identity.uid) : null;
  return contacts.filter((c) => c && !c.privkey && toHex(c.uid) !== own);
}

export function ShareControl({ value, onChange, disabled }) {
  const v = value || DEFAULT_SHARING;
  const users = v.users || [];
  const candidates = useCandidates();
  const online = useConnectionStore((s) => s.onlineStatus);
  const [open, setOpen] = useState(false);
  const change = (next) => {
    if (!disabled && onChange) onChange(next);
  };

  let icon;
  let text;
  if (v.public) {
    icon = <MdPublic />;
    text = 'Public - visible to all connected peers';
  } else if (users.length === 0) {
    icon = <MdLock />;
    text = 'Private - only visible to you';
  } else if (users.length === 1) {
    icon = <MdGroup />;
    const who = candidates.find((c) => toHex(c.uid) === users[0]);
    text = <>Shared with <PersonName uid={who ? who.uid : undefined} fallback={who && who.name ? who.name : 'Unknown user'} /></>;
  } else {
    icon = <MdGroup />;
    text = `Shared with ${users.length} people`;
  }

  const togglePublic = () => change(v.public ? { ...v, public: false } : { ...v, public: true, users: [] });
  const makePrivate = () => change({ ...v, public: false, users: [] });
  const togglePerson = (hex) =>
    change({ ...v, public: false, users: users.includes(hex) ? users.filter((u) => u !== hex) : [...users, hex] });

  return (
    <div className="share-control" data-testid="share-control">
      <div className="share-current">
        {icon} <span data-testid="share-current-text">{text}</span>
        {!disabled && (
          <button type="button" onClick={() => setOpen(!open)}>
            Change
          </button>
        )}
      </div>
      {open && !disabled && (
        <div className="share-selector">
          <button type="button" className="share-option" data-testid="share-public" onClick={togglePublic}>
            <MdPublic /> Public <small>Visible to all connected peers</small>
            {v.public && <MdCheck data-testid="share-selected" />}
          </button>
          <button type="button" className="share-option" data-testid="share-private" onClick={makePrivate}>
            <MdLock /> Private <small>Only visible to you</small>
            {!v.public && users.length === 0 && <MdCheck data-testid="share-selected" />}
          </button>
          {candidates.length > 0 && <p className="share-heading">Share with specific people:</p>}
          {candidates.map((c) => {
            const hex = toHex(c.uid);
            const chosen = users.includes(hex);
            return (
              <button type="button" key={hex} className="share-person" data-testid={`share-person-${hex}`} onClick={() => togglePerson(hex)}>
                <PersonName uid={c.uid} fallback={c.name} />
                {online.get(hex) === true && <span className="online-mark">●</span>}
                {chosen ? <MdRemove /> : <MdAdd />}
              </button>
            );
          })}
          <button type="button" onClick={() => setOpen(false)}>
            Done
          </button>
        </div>
      )}
    </div>
  );
}

export function IdentitySelector({ value, onChange, disabled, label = 'Post as' }) {
  const contacts = useConnectionStore((s) => s.contacts);
  const identities = contacts.filter((c) => c && c.privkey);
  const chose = useRef(false);
  const pick = (c) => ({ uid: toHex(c.uid), name: c.name || 'Unknown' });

  useEffect(() => {
    if (value) {
      chose.current = false;
      return;
    }
    if (!chose.current && identities.length > 0 && onChange) {
      chose.current = true;
      onChange(pick(identities[0]));
    }
  });

  let body;
  if (identities.length === 0) body = <span>No identity available</span>;
  else if (identities.length === 1) {
    body = (
      <span className="identity-single">
        <MdPerson /> <PersonName uid={identities[0].uid} fallback={identities[0].name || 'Unknown'} />
      </span>
    );
  } else {
    body = (
      <select
        value={value || ''}
        disabled={disabled}
        onChange={(ev) => {
          const c = identities.find((i) => toHex(i.uid) === ev.target.value);
          if (onChange) onChange(c ? pick(c) : null);
        }}
      >
        {identities.map((c) => (
          <option key={toHex(c.uid)} value={toHex(c.uid)}>
            {c.name || 'Unknown'}
          </option>
        ))}
      </select>
    );
  }
  return (
    <div className="identity-selector" data-testid="identity-selector">
      <span>{label}:</span> {body}
    </div>
  );
}

const SHARING_ICONS = { warning: MdWarning, attach: MdAttachFile, public: MdPublic, people: MdGroup, lock: MdLock };

export function SharingIndicator({ sharePolicy, memberCount = 0, size = 'small', showText = false, className }) {
  const kind = sharingKind(sharePolicy, memberCount);
  if (kind === 'public' && !showText) return null;
  const text = sharingText(sharePolicy, memberCount);
  const icon = sharingIcon(sharePolicy, memberCount);
  const Icon = SHARING_ICONS[icon];
  const classes = ['sharing-indicator', `sharing-${size}`, `sharing-${kind}`, className].filter(Boolean).join(' ');
  return (
    <span className={classes} title={text} data-testid={`sharing-indicator-${kind}`}>
      <span className="sharing-icon" data-icon={icon}>
        <Icon aria-hidden="true" />
      </span>
      {showText && <span className="sharing-text">{text}</span>}
    </span>
  );
}

export function SharingBadge({ sharePolicy, memberCount, className }) {
  return (
    <SharingIndicator
      sharePolicy={sharePolicy}
      memberCount={memberCount}
      size="small"
      showText
      className={['sharing-badge', className].filter(Boolean).join(' ')}
    />
  );
}

export function UserIdentity({ uid, alias, onClick }) {
  const profile = useProfile(uid);
  const name = personName(profile, { name: alias }, 'Unknown');
  return (
    <span className="user-identity" onClick={onClick}>
      <PersonAvatar profile={profile} alt={name} />
      <span className="user-identity-name">{name}</span>
    </span>
  );
}

export function UserCard({ user, uid }) {
  const person = user ? user.uid : uid;
  const profile = useProfile(person);
  const identity = useConnectionStore((s) => s.identity);
  if (!user && uid) {
    const hex = toHex(uid);
    return (
      <div className="user-card" data-testid="user-card">
        <MediaImage fallback="avatar" alt="Unknown" />
        <h3>Unknown User</h3>
        <code>{`${hex.slice(0, 8)}...${hex.slice(-8)}`}</code>
        <p>This user is not in your contacts.</p>
      </div>
    );
  }
  const name = personName(profile, user);
  const you = identity && person && toHex(identity.uid) === toHex(person);
  return (
    <div className="user-card" data-testid="user-card">
      <MediaImage hash={profile && profile.image ? profile.image.hash : undefined} name={profile && profile.image ? profile.image.name : undefined} fallback="avatar" alt={name} />
      <h3>{name}</h3>
      {profile && profile.status && <p>{profile.status}</p>}
      {you && <span className="badge">You</span>}
    </div>
  );
}
