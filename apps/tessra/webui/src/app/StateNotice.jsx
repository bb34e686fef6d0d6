import { useState } from 'react';
import { MdClose, MdWarning } from 'react-icons/md';
import { useConnectionStore } from '../stores/connection.js';

const HOLDS = {
  'quor_identity_db.cbor': 'your identity, its private key and its contacts',
  'quor_apps.db': "the applications' grants",
  'quor.conf': "this computer's host id and settings",
};

export function stateNoticeText({ file, keptAs }) {
  const holds = HOLDS[file] || "the Quor core's state";
  return `The Quor core could not load ${file} and kept it as ${keptAs} in its folder. That file holds ${holds}: keep it, and restore it from a backup or keep it for repair.`;
}

// Shown from the start of the window, over the splash too, until dismissed.
export function StateNotice() {
  const notices = useConnectionStore((s) => s.stateNotices);
  const [dismissed, setDismissed] = useState(false);
  if (dismissed || notices.length === 0) return null;
  return (
    <div className="state-notice" role="alert" data-testid="state-notice">
      <MdWarning className="state-notice-icon" aria-hidden="true" />
      <div className="state-notice-text">
        {notices.map((n) => (
          <p key={n.keptAs}>{stateNoticeText(n)}</p>
        ))}
      </div>
      <button type="button" className="icon-button" aria-label="Dismiss" onClick={() => setDismissed(true)}>
        <MdClose />
      </button>
    </div>
  );
}
