import { useEffect, useRef, useState } from 'react';
import { MdCheck, MdMail, MdSearch } from 'react-icons/md';
import { useConnectionStore } from '../stores/connection.js';
import { useUiStore } from '../stores/ui.js';
import { reportError } from '../stores/report-error.js';
import { toHex } from '../lib/bytes32.js';
import * as backend from '../lib/backend.js';
import { PersonName } from './Person.jsx';
import '../styles/people-settings.css';

export function contactName(contact, hex) {
  return contact && contact.name ? contact.name : `${hex.slice(0, 8)}...`;
}

export function inviteDocument({ contextType, contextHash, contextName, invitee, inviter }) {
  return {
    context: contextHash,
    contextType,
    contextName,
    invitee,
    status: 'pending',
    write: { '*': 'uid', status: 'invitee', profileHash: 'invitee', $delete: ['uid', 'invitee'] },
    share: { users: { [toHex(inviter)]: { license: 'SRL' }, [toHex(invitee)]: { license: 'SRL' } } },
  };
}

// Sends invitations to the user's contacts; joining happens when one accepts.
export function InvitePicker({ contextType, contextHash, contextName, existingMembers, onInviteSent }) {
  const { rpc, identity, contacts, onlineStatus } = useConnectionStore();
  const { modal, toast } = useUiStore();
  const [filter, setFilter] = useState('');
  const [sending, setSending] = useState(new Set());
  const [sent, setSent] = useState(new Set());
  const input = useRef(null);
  useEffect(() => input.current && input.current.focus(), []);

  const myHex = identity ? toHex(identity.uid) : null;
  const excluded = new Set((existingMembers || []).map(toHex));
  const needle = filter.toLowerCase();
  const candidates = (contacts || []).filter((c) => {
    const hex = toHex(c.uid);
    if (hex === myHex || excluded.has(hex)) return false;
    return !needle || String(c.name || '').toLowerCase().includes(needle);
  });

  const send = async (contact) => {
    const hex = toHex(contact.uid);
    if (!rpc || !identity) return;
    setSending((s) => new Set(s).add(hex));
    try {
      const doc = inviteDocument({ contextType, contextHash, contextName, invitee: contact.uid, inviter: identity.uid });
      const [err] = await backend.documentAdd(rpc, identity.uid, 'invite', doc);
      if (reportError('send invite', err)) return;
      setSent((s) => new Set(s).add(hex));
      toast.success(`Invite sent to ${contactName(contact, hex)}`);
      if (onInviteSent) onInviteSent();
    } finally {
      setSending((s) => {
        const next = new Set(s);
        next.delete(hex);
        return next;
      });
    }
  };

  return (
    <div className="invite-picker">
      <h2>Invite to {contextName}</h2>
      <p>Select contacts to invite as members</p>
      <label className="invite-search">
        <MdSearch />
        <input
          ref={input}
          value={filter}
          placeholder="Filter contacts..."
          data-testid="invite-search-input"
          onChange={(ev) => setFilter(ev.target.value)}
        />
      </label>
      <ul className="invite-contact-list" data-testid="invite-contact-list">
        {candidates.length === 0 ? (
          <li className="invite-empty">{filter ? 'No matching contacts' : 'No contacts available to invite'}</li>
        ) : null}
        {candidates.map((c) => {
          const hex = toHex(c.uid);
          const short = hex.slice(0, 8);
          const isSending = sending.has(hex);
          return (
            <li key={hex} className="invite-contact" data-testid={`invite-contact-${short}`}>
              <span className="member-avatar" aria-hidden="true">
                {contactName(c, hex).charAt(0).toUpperCase()}
              </span>
              <span className="member-name" title={hex}>
                <PersonName uid={c.uid} fallback={contactName(c, hex)} />
              </span>
              {onlineStatus.get(hex) ? <span className="online-dot online" title="Online" /> : null}
              {sent.has(hex) ? (
                <span className="badge invite-sent">
                  <MdCheck /> Sent
                </span>
              ) : (
                <button type="button" data-testid={`invite-send-${short}`} disabled={isSending} onClick={() => send(c)}>
                  {isSending ? (
                    'Sending...'
                  ) : (
                    <>
                      <MdMail /> Invite
                    </>
                  )}
                </button>
              )}
            </li>
          );
        })}
      </ul>
      <button type="button" data-testid="invite-done" onClick={() => modal.pop()}>
        Done
      </button>
    </div>
  );
}
