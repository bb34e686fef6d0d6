import { useEffect, useRef } from 'react';
import { useUiStore } from '../stores/ui.js';
import { showModal } from './dialog.js';

export function ConfirmDialog() {
  const { confirm } = useUiStore();
  const ref = useRef(null);
  const current = confirm.current;

  useEffect(() => {
    if (current) showModal(ref.current);
  }, [current]);

  if (!current) return null;
  const { title, message, confirmText, cancelText, danger } = current.options || {};
  const answer = (value) => confirm._resolve(value);

  return (
    <dialog
      ref={ref}
      className="confirm-dialog"
      data-testid="confirm-dialog"
      onCancel={(ev) => {
        ev.preventDefault();
        answer(false);
      }}
      onKeyDown={(ev) => {
        if (ev.key === 'Escape') {
          ev.preventDefault();
          answer(false);
        }
      }}
    >
      <h3>{title}</h3>
      <p>{message}</p>
      <div className="dialog-footer">
        <button type="button" data-testid="confirm-cancel" onClick={() => answer(false)}>
          {cancelText || 'Cancel'}
        </button>
        <button type="button" data-testid="confirm-confirm" className={danger ? 'btn-danger' : 'btn-primary'} onClick={() => answer(true)}>
          {confirmText || 'Confirm'}
        </button>
      </div>
    </dialog>
  );
}
