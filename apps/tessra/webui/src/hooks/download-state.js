// A stored file's hash tied to the transfer record the connection store keeps
// for it; a view asks for the download the first time the file is missing,
// naming it (name) for the transfers list until the sender does.
import { useCallback, useEffect, useRef, useState } from 'react';
import { useConnectionStore } from '../stores/connection.js';
import { toHex } from '../lib/bytes32.js';

export function useDownloadState(hash, priority = 1, name) {
  const hashStr = hash ? toHex(hash) : '';
  const record = useConnectionStore((s) => (hashStr ? s.transfer.download.active.get(hashStr) : undefined));
  const [downloadRequested, setRequested] = useState(false);
  const [cacheBust, setCacheBust] = useState(0);
  const guard = useRef(false);
  const reloaded = useRef(false);

  useEffect(() => {
    setRequested(false);
    setCacheBust(0);
    guard.current = false;
    reloaded.current = false;
  }, [hashStr]);

  const status = record && record.status ? record.status : 'unknown';

  // One reload per request once the file is there. The download can finish
  // before the view's failed load asks for it (the backend starts it on the
  // miss), so a record that was complete already counts too.
  useEffect(() => {
    if (status !== 'completed' || !downloadRequested || reloaded.current) return;
    reloaded.current = true;
    setCacheBust(Date.now());
  }, [status, downloadRequested]);

  const requestDownload = useCallback(async () => {
    if (!hashStr || guard.current) return;
    guard.current = true;
    setRequested(true);
    const { transfer } = useConnectionStore.getState();
    await transfer.add([hashStr], priority, name);
    await transfer.list();
  }, [hashStr, priority, name]);

  return {
    hashStr,
    status,
    progress: (record && record.progress) || 0,
    retryCount: (record && record.retryCount) || 0,
    errorCause: record ? record.errorCause : undefined,
    isAvailable: status === 'completed' || (status === 'unknown' && !downloadRequested),
    isDownloading: status === 'queued' || status === 'active',
    downloadRequested,
    cacheBust,
    requestDownload,
  };
}

export function downloadStatusText(state) {
  const n = state.retryCount || 0;
  switch (state.status) {
    case 'unknown':
      return { text: 'Checking...' };
    case 'available':
      return { text: 'Available' };
    case 'queued':
      return { text: 'Queued', details: n > 0 ? `Retry #${n}` : 'Waiting to start' };
    case 'active':
      return { text: `${Math.round((state.progress || 0) * 100)}%`, showProgress: true };
    case 'nopeer':
      return { text: 'No peers', details: n > 0 ? `Retry #${n}` : 'Looking for peers...' };
    case 'completed':
      return { text: 'Complete' };
    case 'failed':
      return n > 0 ? { text: 'Failed', details: `After ${n} retries` } : { text: 'Failed' };
    default:
      return { text: state.status || 'Unknown' };
  }
}

export function downloadStatusIcon(status) {
  switch (status) {
    case 'active':
    case 'completed':
      return 'cloud';
    case 'nopeer':
      return 'people';
    case 'failed':
      return 'error';
    default:
      return 'hourglass';
  }
}
