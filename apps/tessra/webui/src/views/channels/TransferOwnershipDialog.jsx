// Hands a channel to one of the user's contacts through "channel.update" (the only
// type with an owner to hand over); the backend's refusal shows inside the dialog,
// which stays open.
import { useState } from 'react';
import { useConnectionStore } from '../../stores/connection.js';
import { useUiStore } from '../../stores/ui.js';
import { toHex } from '../../lib/bytes32.js';
import * as backend from '../../lib/backend.js';

export function TransferOwnershipDialog({ documentHash, documentType, documentName }) {
  const { rpc, identity, contacts } = useConnectionStore();
  const modal = useUiStore((s) => s.modal);
  const [selected, setSelected] = useState(null);
  const [transferring, setTransferring] = useState(false);
  const [error, setError] = useState(null);
  const chosen = contacts.find((c) => c && selected && toHex(c.uid) === toHex(selected));

  const confirm = async () => {
    if (!selected || !identity || !rpc) return;
    setTransferring(true);
    setError(null);
    try {
      const [err] = await backend.channelUpdate(rpc, identity.uid, toHex(documentHash), { uid: selected });
      if (err) {
        setError(backend.errorText(err, 'Transfer failed'));
        setTransferring(false);
        return;
      }
      modal.pop();
    } catch (e) {
      setError((e && e.message) || 'Transfer failed');
      setTransferring(false);
    }
  };

  return (
    <div className="transfer-dialog" data-testid="transfer-dialog">
      <h2>Transfer Ownership</h2>
      <p>
        Transfer <strong>{documentName}</strong> to another user. You will lose all access to this {documentType}.
      </p>
      {error && (
        <div className="form-error" data-testid="transfer-error">
          {error}
        </div>
      )}
      <h4>Select new owner</h4>
      {contacts.length === 0 ? (
        <p>No contacts available. Add contacts first.</p>
      ) : (
        <div className="transfer-contacts">
          {contacts.map((c) => {
            const hex = toHex(c.uid);
            return (
              <button
                key={hex}
                type="button"
                className={selected && toHex(selected) === hex ? 'selected' : undefined}
                onClick={() => setSelected(c.uid)}
              >
                {c.name || 'Unknown'} <span className="transfer-uid">{hex.slice(0, 12)}...</span>
              </button>
            );
          })}
        </div>
      )}
      <div className="form-buttons">
        <button type="button" disabled={transferring} onClick={() => modal.pop()}>
          Cancel
        </button>
        <button type="button" className="btn-primary" data-testid="transfer-confirm" disabled={!selected || transferring} onClick={confirm}>
          {transferring ? 'Transferring...' : `Transfer to ${(chosen && chosen.name) || 'selected user'}`}
        </button>
      </div>
    </div>
  );
}
