import { useEffect, useRef, useState } from 'react';
import { MdCheckCircle, MdClose, MdError, MdInfo } from 'react-icons/md';
import { useUiStore } from '../stores/ui.js';
import { JsonTree } from '../components/JsonTree.jsx';
import { closeDialog, setPopover, showModal } from './dialog.js';

const TOAST_ICONS = { error: MdError, success: MdCheckCircle, info: MdInfo };
const DETAIL_TITLES = { error: 'Error Details', success: 'Success Details' };

export function ToastDetailsDialog({ toast, onClose }) {
  const ref = useRef(null);
  useEffect(() => {
    showModal(ref.current);
    return () => closeDialog(ref.current);
  }, []);

  const close = () => onClose();
  return (
    <dialog
      ref={ref}
      className="toast-details"
      data-testid="toast-details-dialog"
      onCancel={(ev) => {
        ev.preventDefault();
        close();
      }}
      onKeyDown={(ev) => {
        if (ev.key === 'Escape') {
          ev.preventDefault();
          close();
        }
      }}
    >
      <header className="dialog-header">
        <h3>{DETAIL_TITLES[toast.type] || 'Details'}</h3>
        <button type="button" className="icon-button" aria-label="Close" onClick={close}>
          <MdClose />
        </button>
      </header>
      <p className="toast-details-message">{toast.message}</p>
      <div className="toast-details-body">
        <JsonTree data={toast.details} maxDepth={6} />
      </div>
      <footer className="dialog-footer">
        <button type="button" onClick={close}>
          Close
        </button>
      </footer>
    </dialog>
  );
}

export function ToastHost() {
  const { toast } = useUiStore();
  const ref = useRef(null);
  const [detailsOf, setDetailsOf] = useState(null);
  const shown = toast.items.length > 0;

  useEffect(() => {
    setPopover(ref.current, shown);
  }, [shown]);

  return (
    <>
      <div ref={ref} popover="manual" className="toast-container" data-testid="toast-container">
        {toast.items.map((t) => {
          const Icon = TOAST_ICONS[t.type];
          return (
            <div key={t.id} className={`toast toast-${t.type}`} data-testid={`toast-${t.type}`}>
              {Icon ? <Icon className="toast-icon" /> : null}
              <span className="toast-message">{t.message}</span>
              {t.details !== undefined && t.details !== null ? (
                <button type="button" className="toast-details-button" data-testid="toast-details" onClick={() => setDetailsOf(t)}>
                  Details
                </button>
              ) : null}
              <button type="button" className="toast-dismiss" data-testid="toast-dismiss" aria-label="Dismiss" onClick={() => toast.dismiss(t.id)}>
                <MdClose />
              </button>
            </div>
          );
        })}
      </div>
      {detailsOf ? <ToastDetailsDialog toast={detailsOf} onClose={() => setDetailsOf(null)} /> : null}
    </>
  );
}
