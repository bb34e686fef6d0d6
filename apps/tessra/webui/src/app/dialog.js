// jsdom and older engines lack parts of <dialog> and popovers; fall back to
// the open attribute so the content still shows.
export function showModal(el) {
  if (!el || el.open) return;
  if (typeof el.showModal === 'function') {
    try {
      el.showModal();
      return;
    } catch {
      // not connected yet, or not supported
    }
  }
  el.setAttribute('open', '');
}

export function closeDialog(el) {
  if (!el) return;
  if (typeof el.close === 'function') el.close();
  else el.removeAttribute('open');
}

export function setPopover(el, shown) {
  if (!el) return;
  if (typeof el.showPopover === 'function') {
    try {
      if (shown) el.showPopover();
      else el.hidePopover();
    } catch {
      // already in that state
    }
  } else {
    el.toggleAttribute('data-open', shown);
  }
}
