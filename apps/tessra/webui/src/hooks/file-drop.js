// A drop target for files dragged in from outside the page: `hover` while they are
// held over it, and the dropped files that pass `accept` handed to `onFiles`.
//   enabled       whether the target takes a drop at all now
//   innerDrag()   true while something of the page itself is dragged (no file drop then)
import { useState } from 'react';

const noInnerDrag = () => false;

export function useFileDrop({ enabled = true, accept, onFiles, innerDrag = noInnerDrag }) {
  const [hover, setHover] = useState(false);
  const handlers = {
    onDragOver: (ev) => {
      if (!enabled) return;
      ev.preventDefault();
      if (!innerDrag()) setHover(true);
    },
    onDragLeave: () => setHover(false),
    onDrop: async (ev) => {
      ev.preventDefault();
      setHover(false);
      if (innerDrag() || !enabled) return;
      await onFiles(Array.from((ev.dataTransfer && ev.dataTransfer.files) || []).filter(accept));
    },
  };
  return { hover, handlers };
}
