// Adding picked or dropped files to the selected list: each file goes to the file
// store, then its entry (`toEntry(record, file)`, or what its promise gives) is pushed
// onto the list's `field`.
// picture: a list of pictures; the backend refuses (and never stores) a file whose
// content is no picture, and its message is shown.
import { useRef, useState } from 'react';
import { useConnectionStore } from '../../stores/connection.js';
import { useUiStore } from '../../stores/ui.js';
import * as backend from '../../lib/backend.js';
import { ingestFileBytes } from '../../components/FileIngest.jsx';

export function useMediaUpload({ uid, selected, field, toEntry, failText, picture = false }) {
  const rpc = useConnectionStore((s) => s.rpc);
  const [adding, setAdding] = useState(false);
  const fileInput = useRef(null);

  const addOne = async (file) => {
    const { toast } = useUiStore.getState();
    let record;
    try {
      record = await ingestFileBytes(file, picture);
    } catch (err) {
      console.error('Upload error:', err);
      if (picture) toast.error(typeof err === 'string' ? err : (err && err.message) || 'Upload failed');
      else toast.error('Upload failed', err);
      return;
    }
    const entry = await toEntry(record, file);
    const [err] = await backend.documentEdit(rpc, uid, { hash: selected.hash }, { $push: { [field]: entry } });
    if (err) {
      console.error('Edit error:', err);
      toast.error(failText, err);
    }
  };

  const addFiles = async (files) => {
    if (!rpc || !uid || !selected || files.length === 0) return;
    setAdding(true);
    try {
      for (const f of files) await addOne(f);
    } finally {
      setAdding(false);
      if (fileInput.current) fileInput.current.value = '';
    }
  };

  return { adding, addFiles, fileInput };
}
