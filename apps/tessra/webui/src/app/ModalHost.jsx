import { useEffect, useRef } from 'react';
import { MdClose } from 'react-icons/md';
import { useUiStore } from '../stores/ui.js';
import { showModal } from './dialog.js';

// Draws the top of the modal stack; the store alone decides what is open.
export function ModalHost() {
  const { modal } = useUiStore();
  const ref = useRef(null);
  const top = modal.stack.length > 0 ? modal.stack[modal.stack.length - 1] : null;
  const topId = top ? top.id : null;

  useEffect(() => {
    if (topId !== null) showModal(ref.current);
  }, [topId]);

  if (!top) return null;

  const onKeyDown = (ev) => {
    if (ev.key === 'Escape') {
      ev.preventDefault();
      modal.pop();
    }
  };

  return (
    <dialog
      ref={ref}
      className={`modal${top.options && top.options.fullScreen ? ' fullscreen' : ''}`}
      data-testid="modal"
      // Escape with the focus outside the dialog (its focused element went away)
      // arrives as cancel: the store still decides, so the dialog only pops.
      onCancel={(ev) => {
        ev.preventDefault();
        modal.pop();
      }}
      onKeyDown={onKeyDown}
    >
      <section className="modal-content">{top.node}</section>
      <button type="button" className="modal-close" aria-label="Close" onClick={() => modal.pop()}>
        <MdClose />
      </button>
    </dialog>
  );
}
