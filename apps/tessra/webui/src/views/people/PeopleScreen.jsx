// The user's own identities, each with its profile, its pending invitations
// and its contacts with their online state; and the profile editor.
import { useEffect, useState } from 'react';
import {
  MdCheck,
  MdClose,
  MdEdit,
  MdExpandLess,
  MdExpandMore,
  MdSearch,
  MdVisibility,
} from 'react-icons/md';
import { useConnectionStore } from '../../stores/connection.js';
import { useUiStore } from '../../stores/ui.js';
import { toHex } from '../../lib/bytes32.js';
import { reportError } from '../../stores/report-error.js';
import { useTypeDefaults } from '../../hooks/schema-cache.js';
import {
  contactsOf,
  inviterName,
  nameMatches,
  newProfile,
  ownIdentities,
  personName,
  profileFields,
  shortUid,
  splitInvites,
} from '../../lib/people.js';
import { PersonAvatar } from '../../components/Person.jsx';
import { DocumentInspector } from '../inspector/DocumentInspector.jsx';
import { ImageDropZone } from '../../components/FileIngest.jsx';
import { forSave } from '../../lib/schema-form.js';
import * as backend from '../../lib/backend.js';
import { useChangeQuery } from '../../hooks/change-query.js';
import '../../styles/people-settings.css';

export function ProfileForm({ uid, close }) {
  const rpc = useConnectionStore((s) => s.rpc);
  const entry = useConnectionStore((s) => s.contactMap.get(toHex(uid)));
  const pop = useUiStore((s) => s.modal.pop);
  const modal = useUiStore((s) => s.modal);
  const { defaults } = useTypeDefaults('profile');
  const [profile, setProfile] = useState({});
  const [uploading, setUploading] = useState(false);
  const done = close || pop;

  useEffect(() => {
    if (!rpc) return;
    (async () => {
      const [err, data] = await backend.profileGet(rpc, uid);
      if (err) console.error('Error getting profile:', err);
      // The name field opens with the name shown now.
      else {
        const alias = personName(data, entry);
        setProfile(alias ? { ...(data || {}), alias } : data || {});
      }
    })();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [rpc, uid]);

  const save = async () => {
    if (!rpc) return;
    if (profile.hash) {
      // The save replaces the whole document: the stored profile goes back with the edits.
      const [gerr, current] = await backend.documentGet(rpc, toHex(profile.hash));
      if (gerr) return console.error('Error updating profile:', gerr);
      const [err] = await backend.documentSave(rpc, uid, profile.hash, forSave(current, profileFields(profile)));
      if (err) return console.error('Error updating profile:', err);
    } else {
      const [err] = await backend.documentAdd(rpc, uid, 'profile', newProfile(uid, profile, defaults));
      if (err) return console.error('Error creating profile:', err);
    }
    done();
  };

  return (
    <div className="profile-form" data-testid="profile-form">
      <h2>Edit Profile</h2>
      <label htmlFor="profile-alias">Name shown to others</label>
      <input
        id="profile-alias"
        type="text"
        placeholder="Your name"
        data-testid="profile-alias-input"
        value={profile.alias || ''}
        onChange={(e) => setProfile({ ...profile, alias: e.target.value })}
      />
      <label htmlFor="profile-status">Status Message</label>
      <textarea
        id="profile-status"
        placeholder="What's your current status?"
        data-testid="profile-status-input"
        value={profile.status || ''}
        onChange={(e) => setProfile({ ...profile, status: e.target.value })}
      />
      <label>Profile Image</label>
      <ImageDropZone
        testId="profile-image-input"
        defaultValue={profile.image && profile.image.hash ? toHex(profile.image.hash) : undefined}
        onUploadingChange={setUploading}
        addFile={(file) => setProfile((p) => ({ ...p, image: file }))}
      />
      <div className="dialog-footer">
        <button type="button" data-testid="profile-cancel-button" onClick={() => done()}>
          Cancel
        </button>
        {profile.hash && (
          <button type="button" data-testid="profile-inspect-button"
            onClick={() => modal.open(<DocumentInspector hash={toHex(profile.hash)} />)}>
            Document Inspector
          </button>
        )}
        <button type="button" className="btn btn-primary" data-testid="profile-save-button" disabled={uploading} onClick={save}>
          {uploading ? 'Uploading...' : 'Save Profile'}
        </button>
      </div>
    </div>
  );
}

function InviteButtons({ inv, busy, onAccept, onDecline, onInspect }) {
  const hex = toHex(inv.hash);
  return (
    <div className="invite-buttons">
      <button type="button" title="Accept invite" data-testid={`invite-accept-${hex}`} disabled={busy} onClick={() => onAccept(inv)}>
        <MdCheck /> Accept
      </button>
      <button type="button" title="Decline invite" data-testid={`invite-decline-${hex}`} disabled={busy} onClick={() => onDecline(inv)}>
        <MdClose /> Decline
      </button>
      <button type="button" title="Inspect invite" onClick={() => onInspect(inv)}>
        <MdVisibility />
      </button>
    </div>
  );
}

// The profiles of every identity and contact, the invitations received and sent, and
// answering them.
function usePeople() {
  const rpc = useConnectionStore((s) => s.rpc);
  const contacts = useConnectionStore((s) => s.contacts);
  const contactMap = useConnectionStore((s) => s.contactMap);
  const toast = useUiStore((s) => s.toast);
  const modal = useUiStore((s) => s.modal);
  const [collapsed, setCollapsed] = useState(() => new Set());
  const [profiles, setProfiles] = useState(() => new Map());
  const [received, setReceived] = useState([]);
  const [sent, setSent] = useState([]);
  const [answering, setAnswering] = useState(() => new Set());

  // A saved or received profile is a document change: the screen shows it at once.
  useChangeQuery(async (conn, live) => {
    const uids = [...contacts.map((c) => c.uid), ...[...contactMap.values()].map((c) => c.uid)];
    const out = new Map();
    for (const uid of uids) {
      try {
        const [err, data] = await backend.profileGet(conn, uid);
        if (!err && data) out.set(toHex(uid), data);
      } catch {
        // a missing profile shows the identity's own name
      }
    }
    if (live()) setProfiles(out);
  }, [contacts, contactMap]);

  useChangeQuery(async (conn, live) => {
    const own = new Set(ownIdentities(contacts).map((c) => toHex(c.uid)));
    try {
      const [err, data] = await backend.inviteList(conn);
      if (!live() || err || !Array.isArray(data)) return;
      const split = splitInvites(data, own);
      setReceived(split.received);
      setSent(split.sent);
    } catch {
      // the lists stay as they were
    }
  }, [contacts]);

  const mark = (hex, on) =>
    setAnswering((cur) => {
      const next = new Set(cur);
      if (on) next.add(hex);
      else next.delete(hex);
      return next;
    });

  const accept = async (inv) => {
    const hex = toHex(inv.hash);
    mark(hex, true);
    try {
      const [err] = await backend.inviteAccept(rpc, inv.invitee, inv.hash);
      if (!reportError('accept invite', err)) {
        toast.success(`Joined "${inv.contextName}"`);
        setReceived((list) => list.filter((i) => toHex(i.hash) !== hex));
      }
    } finally {
      mark(hex, false);
    }
  };

  const decline = async (inv) => {
    const hex = toHex(inv.hash);
    mark(hex, true);
    try {
      const [err] = await backend.documentEdit(rpc, inv.invitee, { hash: inv.hash }, { $set: { status: 'declined' } });
      if (!reportError('decline invite', err)) setReceived((list) => list.filter((i) => toHex(i.hash) !== hex));
    } finally {
      mark(hex, false);
    }
  };

  const inspect = (inv) => modal.open(<DocumentInspector hash={toHex(inv.hash)} />);
  const toggle = (hex) =>
    setCollapsed((cur) => {
      const next = new Set(cur);
      if (next.has(hex)) next.delete(hex);
      else next.add(hex);
      return next;
    });

  return { contacts, contactMap, profiles, received, sent, answering, collapsed, toggle, accept, decline, inspect };
}

// One own identity: its heading, its invitations and (unless collapsed) its contacts.
function IdentitySection({ identity, people, search }) {
  const { contactMap, profiles, received, sent, answering, collapsed, toggle, accept, decline, inspect } = people;
  const onlineStatus = useConnectionStore((s) => s.onlineStatus);
  const modal = useUiStore((s) => s.modal);
  const hex = toHex(identity.uid);
  const all = contactsOf(identity, contactMap);
  const shownName = (c) => personName(profiles.get(toHex(c.uid)), c);
  const matching = all.filter((c) => nameMatches(shownName(c), search));
  const profile = profiles.get(hex);
  if (!nameMatches(personName(profile, identity), search) && matching.length === 0) return null;
  const open = !collapsed.has(hex);
  const shown = search ? matching : all;
  return (
    <section className="people-section" data-testid={`people-section-${hex}`}>
      <div className="people-section-header" role="button" tabIndex={0} onClick={() => toggle(hex)}>
        <PersonAvatar profile={profile} />
        <div className="people-section-title">
          <span className="people-name">{personName(profile, identity)}</span>
          <span className="people-badge" data-testid={`people-count-${hex}`}>
            {all.length}
          </span>
          {profile && profile.status && <div className="people-status">{profile.status}</div>}
        </div>
        <button type="button" title="Edit profile" aria-label="Edit profile" data-testid={`people-edit-${hex}`}
          onClick={(e) => {
            e.stopPropagation();
            modal.open(<ProfileForm uid={identity.uid} />);
          }}>
          <MdEdit />
        </button>
        {open ? (
          <MdExpandLess className="people-section-toggle" data-testid={`people-toggle-${hex}`} aria-label="Collapse" />
        ) : (
          <MdExpandMore className="people-section-toggle" data-testid={`people-toggle-${hex}`} aria-label="Expand" />
        )}
      </div>
      {received
        .filter((inv) => toHex(inv.luid) === hex)
        .map((inv) => (
          <div key={toHex(inv.hash)} className="invite-item" data-testid={`invite-item-${toHex(inv.hash)}`}>
            <div className="invite-name">{inv.contextName}</div>
            <div className="invite-line">{`${inv.contextType} · from ${inviterName(inv.uid, profiles, contactMap)}`}</div>
            <InviteButtons inv={inv} busy={answering.has(toHex(inv.hash))} onAccept={accept} onDecline={decline} onInspect={inspect} />
          </div>
        ))}
      {sent
        .filter((inv) => toHex(inv.luid) === hex)
        .map((inv) => {
          const to = contactMap.get(toHex(inv.invitee));
          return (
            <div key={toHex(inv.hash)} className="invite-item sent" data-testid={`sent-invite-${toHex(inv.hash)}`}>
              <div className="invite-name">{inv.contextName}</div>
              <div className="invite-line">{`to ${personName(profiles.get(toHex(inv.invitee)), to, shortUid(inv.invitee))}`}</div>
              <span className={`invite-status status-${inv.status}`}>{inv.status}</span>
              <button type="button" title="Inspect invite" onClick={() => inspect(inv)}>
                <MdVisibility />
              </button>
            </div>
          );
        })}
      {open && (
        <div className="people-contacts">
          {all.length === 0 && <div>No contacts</div>}
          {shown.map((c) => {
            const chex = toHex(c.uid);
            const p = profiles.get(chex);
            const online = onlineStatus.get(chex) === true;
            return (
              <div key={chex} className="contact-row" data-testid={`contact-${c.name}`} data-online={online ? 'true' : 'false'}>
                <span className={`online-dot ${online ? 'online' : 'offline'}`} />
                <PersonAvatar profile={p} />
                <span className="contact-name">{personName(p, c)}</span>
                {p && p.status && <span className="contact-status">{p.status}</span>}
              </div>
            );
          })}
        </div>
      )}
    </section>
  );
}

export function PeopleScreen() {
  const people = usePeople();
  const [search, setSearch] = useState('');
  const own = ownIdentities(people.contacts);
  return (
    <div className="people-screen" data-testid="people-screen">
      <div className="people-search">
        <MdSearch />
        <input type="text" placeholder="Search..." data-testid="people-search" value={search} onChange={(e) => setSearch(e.target.value)} />
      </div>
      {own.length === 0 && <div className="people-empty">No identities</div>}
      {own.map((identity) => (
        <IdentitySection key={toHex(identity.uid)} identity={identity} people={people} search={search} />
      ))}
    </div>
  );
}
