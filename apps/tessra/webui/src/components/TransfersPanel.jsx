// The files being fetched from peers and sent to them, with retry and cancel;
// an attachment view shows it filtered to one file.
import { useState } from 'react';
import { MdArrowDownward, MdArrowUpward, MdCancel, MdCheck, MdClose, MdExpandLess, MdExpandMore, MdPerson, MdRefresh } from 'react-icons/md';
import { useConnectionStore } from '../stores/connection.js';
import { toHex } from '../lib/bytes32.js';
import * as backend from '../lib/backend.js';

const STATUS_ORDER = { active: 0, queued: 1, nopeer: 2, failed: 3, completed: 4 };
const statusRank = (s) => (Object.hasOwn(STATUS_ORDER, s) ? STATUS_ORDER[s] : 5);

export const shortHash = (hex) => `${hex.slice(0, 8)}...${hex.slice(-8)}`;

export function sortDownloads(downloads, filterHash) {
  return downloads
    .map((d, i) => [d, i])
    .sort(([a, i], [b, j]) => {
      if (filterHash) {
        const fa = a.hash === filterHash ? 0 : 1;
        const fb = b.hash === filterHash ? 0 : 1;
        if (fa !== fb) return fa - fb;
      }
      return statusRank(a.status) - statusRank(b.status) || i - j;
    })
    .map(([d]) => d);
}

const BADGES = {
  failed: [<MdClose key="x" aria-label="failed" />, 'Download failed - click retry to try again'],
  nopeer: ['NOPEER', 'Looking for peers who have this file'],
  queued: ['QUEUED', 'Waiting to start download'],
  active: [null, 'Downloading...'],
  completed: [<MdCheck key="v" aria-label="completed" />, 'Download completed'],
};

function shownName(item, highlighted) {
  if (item.name) return item.name;
  if (item.filename) return item.filename;
  if (item.hash) return highlighted ? shortHash(item.hash) : `...${item.hash.slice(-8)}`;
  return 'Unknown file';
}

export function TransferItem({ item, type, peerAlias, highlighted, onRetry, onCancel }) {
  const [logOpen, setLogOpen] = useState(false);
  const status = item.status;
  const progress = item.progress || 0;
  const percent = Math.round(progress * 100);
  const arrow = type === 'upload' ? <MdArrowUpward aria-label="upload" /> : <MdArrowDownward aria-label="download" />;
  const [badgeText, badgeTitle] = BADGES[status] || [arrow, undefined];
  const log = Array.isArray(item.log) ? item.log : [];
  const classes = ['transfer-item'];
  if (highlighted) classes.push('highlighted');
  if (status === 'failed') classes.push('failed');

  return (
    <div className={classes.join(' ')} data-testid={`transfer-${item.hash}`} data-status={status}>
      <div className="transfer-row">
        <span className={`transfer-badge status-${status}`} title={badgeTitle}>
          {badgeText || arrow}
        </span>
        <span className="transfer-name">{shownName(item, highlighted)}</span>
        {(status === 'active' || progress > 0) && (
          <span className="transfer-progress">
            <span className="transfer-bar">
              <span className="transfer-bar-fill" style={{ width: `${percent}%` }} />
            </span>
            <span className="transfer-percent">{percent}%</span>
          </span>
        )}
        {status === 'failed' && onRetry && (
          <button type="button" title="Retry download" aria-label="Retry download" onClick={() => onRetry(item.hash)}>
            <MdRefresh />
          </button>
        )}
        {['queued', 'active', 'nopeer'].includes(status) && onCancel && (
          <button type="button" title="Cancel download" aria-label="Cancel download" onClick={() => onCancel(item.hash)}>
            <MdCancel />
          </button>
        )}
        {log.length > 0 && (
          <button type="button" title={logOpen ? 'Hide log' : 'Show log'} onClick={() => setLogOpen(!logOpen)}>
            {logOpen ? <MdExpandLess /> : <MdExpandMore />}
          </button>
        )}
      </div>
      <div className="transfer-meta">
        {status !== 'nopeer' && peerAlias && <span className="transfer-peer">
            <MdPerson aria-hidden="true" /> {peerAlias}
          </span>}
        {item.retryCount > 0 && <span className="transfer-retries">Retry #{item.retryCount}</span>}
      </div>
      {status === 'failed' && item.errorCause && <div className="transfer-error">{item.errorCause}</div>}
      {logOpen && (
        <div className="transfer-log">
          {[...log].reverse().map((e, i) => (
            <div className="transfer-log-entry" key={i}>
              <span className="transfer-log-time">{new Date(e.time).toLocaleTimeString()}</span>{' '}
              <span className={`transfer-log-event event-${e.event}`}>{e.event}</span> {e.message}
              {e.peer ? ` (${e.peer})` : ''}
            </div>
          ))}
        </div>
      )}
    </div>
  );
}

function aliasOf(contactMap, item) {
  const ruid = item.peer && item.peer.ruid;
  if (!ruid) return undefined;
  const contact = contactMap.get(toHex(ruid));
  return contact ? contact.name : undefined;
}

export function TransfersPanel({ filterHash }) {
  const contactMap = useConnectionStore((s) => s.contactMap);
  const transfer = useConnectionStore((s) => s.transfer);
  const rpc = useConnectionStore((s) => s.rpc);

  const downloads = sortDownloads(
    [...transfer.download.active.entries()].map(([hash, record]) => ({ ...record, hash })),
    filterHash,
  );
  const uploads = [...transfer.upload.active.values()];
  const queued = filterHash && downloads.some((d) => d.hash === filterHash);

  const call = (method, failed, done) => async (hash) => {
    if (!rpc) return;
    const [err, data] = await method(rpc, hash);
    if (err) {
      console.error(failed, err);
      return;
    }
    console.log(done, data);
    await transfer.list();
  };
  const retry = call(backend.transferRetry, 'Failed to retry transfer:', 'Retry initiated:');
  const cancel = call(backend.transferCancel, 'Failed to cancel transfer:', 'Transfer cancelled:');

  return (
    <div className="transfers-panel" data-testid="transfers-panel">
      {filterHash && (
        <p className="transfers-filter">
          Showing transfer: {shortHash(filterHash)}
          {queued ? '' : ' (not in queue)'}
        </p>
      )}
      <h3>Downloads ({downloads.length})</h3>
      {downloads.length === 0 ? (
        <p className="transfers-empty">No active downloads</p>
      ) : (
        downloads.map((d) => (
          <TransferItem
            key={d.hash}
            item={d}
            type="download"
            peerAlias={aliasOf(contactMap, d)}
            highlighted={Boolean(filterHash) && d.hash === filterHash}
            onRetry={retry}
            onCancel={cancel}
          />
        ))
      )}
      <h3>Uploads ({uploads.length})</h3>
      {uploads.length === 0 ? (
        <p className="transfers-empty">No active uploads</p>
      ) : (
        uploads.map((u, i) => (
          <TransferItem key={u.hash ? toHex(u.hash) : i} item={{ ...u, hash: u.hash ? toHex(u.hash) : u.hash }} type="upload" peerAlias={aliasOf(contactMap, u)} />
        ))
      )}
    </div>
  );
}
