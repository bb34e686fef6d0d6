// Everything the backend knows about one document: overview, sharing as
// written and as it takes effect, version history, signatures, files,
// rendered and raw content; with soft delete and purge.
import { useEffect, useState } from 'react';
import { MdDelete, MdDeleteForever, MdExpandLess, MdExpandMore, MdGroup, MdLink, MdLock, MdPerson, MdPublic, MdRefresh } from 'react-icons/md';
import { useConnectionStore } from '../../stores/connection.js';
import { useUiStore } from '../../stores/ui.js';
import { Bytes32, toHex } from '../../lib/bytes32.js';
import * as backend from '../../lib/backend.js';
import { CopyButton } from '../../components/CopyButton.jsx';
import { JsonTree } from '../../components/JsonTree.jsx';

const PAGE = 50;
const COLLAPSED = ['share', 'write'];
const OPERATORS = ['$set', '$unset', '$push', '$pull', '$addToSet', '$inc', '$delete'];
const ENVELOPE = ['uid', 'prev', 'root', 'time', '_type', 'share', 'write', 'hash', 'depth', 'keptAside'];
const HEX64 = /^[0-9a-fA-F]{64}$/;

const cut = (text, n) => `${text.slice(0, n)}...${text.slice(-n)}`;
const when = (ms) => new Date(ms).toLocaleString();

function asBytes32(hash) {
  if (hash instanceof Bytes32) return hash;
  if (typeof hash === 'string') return Bytes32.fromHex(hash);
  return new Bytes32(hash);
}

function normalizeEdit(edit) {
  if (!edit || typeof edit !== 'object') return edit;
  const out = { ...edit };
  for (const k of ['hash', 'uid', 'root', 'prev']) if (out[k] !== undefined && out[k] !== null) out[k] = toHex(out[k]);
  return out;
}

export function normalizeInspect(reply) {
  const doc = { ...reply };
  if (doc.hash) doc.hash = toHex(doc.hash);
  if (doc.owner) doc.owner = toHex(doc.owner);
  // The backend answers createdAt/updatedAt; older replies said created/updated.
  if (doc.created === undefined && doc.createdAt !== undefined) doc.created = doc.createdAt;
  if (doc.updated === undefined && doc.updatedAt !== undefined) doc.updated = doc.updatedAt;
  if (doc.versions && Array.isArray(doc.versions.edits)) {
    doc.versions = { ...doc.versions, edits: doc.versions.edits.map(normalizeEdit) };
  }
  return doc;
}

export function editPayload(edit) {
  const ops = OPERATORS.filter((k) => Object.hasOwn(edit, k));
  if (ops.length > 0) return Object.fromEntries(ops.map((k) => [k, edit[k]]));
  return Object.fromEntries(Object.entries(edit).filter(([k]) => !ENVELOPE.includes(k)));
}

function withoutType(v) {
  if (!v || typeof v !== 'object' || Array.isArray(v)) return v;
  const { _type, ...rest } = v;
  return rest;
}

export function InspectorSection({ title, defaultOpen = false, badge, children }) {
  const [open, setOpen] = useState(defaultOpen);
  return (
    <section className="inspector-section" data-testid={`inspector-section-${title}`}>
      <button type="button" className="inspector-section-head" onClick={() => setOpen(!open)}>
        <span>{title}</span>
        {badge !== undefined && badge !== null && <span className="inspector-badge">{badge}</span>}
        {open ? <MdExpandLess /> : <MdExpandMore />}
      </button>
      {open && <div className="inspector-section-body">{children}</div>}
    </section>
  );
}

export function IdentityName({ uid }) {
  const rpc = useConnectionStore((s) => s.rpc);
  const identity = useConnectionStore((s) => s.identity);
  const contacts = useConnectionStore((s) => s.contacts);
  const [name, setName] = useState(null);

  useEffect(() => {
    setName(null);
    if (!uid) return undefined;
    const contact = contacts.find((c) => c && c.name && toHex(c.uid) === uid);
    if (contact) {
      setName(contact.name);
      return undefined;
    }
    if (identity && identity.name && toHex(identity.uid) === uid) {
      setName(`${identity.name} (you)`);
      return undefined;
    }
    if (!rpc) return undefined;
    let live = true;
    (async () => {
      try {
        const id = Bytes32.fromHex(uid);
        const [perr, profile] = await backend.profileGet(rpc, id);
        if (!perr && profile && profile.name) {
          if (live) setName(profile.name);
          return;
        }
        const [ierr, ident] = await backend.identityGet(rpc, id);
        if (!ierr && ident && ident.name && live) setName(ident.name);
      } catch {
        // the shortened uid stays
      }
    })();
    return () => {
      live = false;
    };
  }, [uid, rpc, identity, contacts]);

  if (!uid) return null;
  if (name) return <span title={uid}>{name}</span>;
  return (
    <span className="identity-hex">
      {cut(uid, 8)}
      <CopyButton text={uid} />
    </span>
  );
}

function License({ value }) {
  return <span className="inspector-tag">{value && value.license}</span>;
}

export function SharingSummary({ share, rpc }) {
  const [resolved, setResolved] = useState(null);
  const [refType, setRefType] = useState(null);
  const [resolving, setResolving] = useState(false);

  useEffect(() => {
    setResolved(null);
    setRefType(null);
    if (!share || !share.ref || share.ref === 'parent') return undefined;
    const ref = toHex(share.ref);
    if (!ref || !HEX64.test(ref) || !rpc) return undefined;
    let live = true;
    setResolving(true);
    (async () => {
      try {
        const [err, data] = await backend.debugDocumentInspect(rpc, Bytes32.fromHex(ref));
        if (!live) return;
        if (!err && data && data.share) {
          setResolved({ ...data.share, resolvedFrom: ref });
          setRefType(data.type || null);
        } else {
          setResolved({ ref });
        }
      } catch (e) {
        console.error('Failed to resolve share ref:', e);
      }
      if (live) setResolving(false);
    })();
    return () => {
      live = false;
    };
  }, [share, rpc]);

  if (resolving) return <p>Resolving sharing policy...</p>;
  if (!share && !resolved) {
    return (
      <div className="sharing-summary">
        <MdLock /> Private <p>This document has no sharing policy.</p>
      </div>
    );
  }
  const p = resolved || share;
  const users = p.users && typeof p.users === 'object' ? Object.entries(p.users) : [];
  const groups = p.groups && typeof p.groups === 'object' ? Object.entries(p.groups) : [];
  const lines = [];
  if (p.resolvedFrom) {
    lines.push(
      <div key="from">
        <MdLink /> Inherited from {refType || 'document'}: {cut(p.resolvedFrom, 8)}
      </div>,
    );
  }
  if (p.self) {
    lines.push(
      <div key="self">
        <MdPerson /> Self (owner devices)
      </div>,
    );
  }
  if (p.public) {
    lines.push(
      <div key="public">
        <MdPublic /> Public <License value={p.public} />
      </div>,
    );
  }
  if (users.length > 0) {
    lines.push(
      <div key="users">
        <MdGroup /> Shared with {users.length} user(s)
        {users.map(([uid, v]) => (
          <div key={uid} className="sharing-entry">
            <IdentityName uid={uid} /> <License value={v} />
          </div>
        ))}
      </div>,
    );
  }
  if (groups.length > 0) {
    lines.push(
      <div key="groups">
        <MdGroup /> Shared with {groups.length} group(s)
        {groups.map(([id, v]) => (
          <div key={id} className="sharing-entry">
            {cut(id, 8)} <License value={v} />
          </div>
        ))}
      </div>,
    );
  }
  if (share && share.ref && !p.resolvedFrom) {
    lines.push(
      <div key="ref">
        <MdLink /> References: {typeof share.ref === 'string' ? cut(share.ref, 8) : 'unknown'} (could not resolve)
      </div>,
    );
  }
  if (!p.public && users.length === 0 && groups.length === 0 && !(share && share.ref)) {
    lines.push(
      <div key="private">
        <MdLock /> Private (owner only)
      </div>,
    );
  }
  return <div className="sharing-summary">{lines}</div>;
}

function decodeClaim(claim) {
  if (typeof claim === 'string') return claim;
  const bytes = claim instanceof Bytes32 ? claim.bytes : claim;
  try {
    return new TextDecoder().decode(bytes);
  } catch {
    return String(claim);
  }
}

export function SignatureList({ signatures, documentHash, rpc }) {
  const list = Array.isArray(signatures) ? signatures : signatures && Array.isArray(signatures.signatures) ? signatures.signatures : [];
  const [verdicts, setVerdicts] = useState(null);
  const [verifying, setVerifying] = useState(false);
  if (list.length === 0) return <p>No signatures</p>;

  const verify = async () => {
    if (!rpc || list.length === 0) return;
    setVerifying(true);
    try {
      const [err, data] = await backend.debugDocumentVerify(rpc, Bytes32.fromHex(documentHash));
      if (!err && data && Array.isArray(data.signatures)) {
        setVerdicts(data.signatures.map((s) => (s && s.valid === true ? true : s && s.valid === false ? false : null)));
      }
    } catch (e) {
      console.error('Verification failed:', e);
    }
    setVerifying(false);
  };

  return (
    <div className="signature-list">
      <button type="button" disabled={verifying} onClick={verify}>
        {verifying ? 'Verifying...' : 'Verify All'}
      </button>
      <div>
        Signs Document Hash: <code>{cut(documentHash, 12)}</code>
        <CopyButton text={documentHash} />
      </div>
      {list.map((sig, i) => {
        const signer = toHex(sig.uid) || 'unknown';
        const sign = toHex(sig.sign);
        const verdict = verdicts ? verdicts[i] : undefined;
        return (
          <div className="signature" key={i} data-testid={`signature-${i + 1}`}>
            <strong>Signature {i + 1}</strong>
            {verdicts && (
              <span className={`verdict verdict-${verdict === true ? 'valid' : verdict === false ? 'invalid' : 'unknown'}`}>
                {verdict === true ? 'Valid' : verdict === false ? 'Invalid' : 'Unknown'}
              </span>
            )}
            <div>
              Signer (uid): <code>{signer === 'unknown' ? signer : cut(signer, 12)}</code>
              <CopyButton text={signer} />
            </div>
            {sig.algo !== undefined && (
              <div>
                Algorithm: <span className="inspector-tag">{sig.algo}</span>
              </div>
            )}
            {sig.claim !== undefined && <div>Claim: {decodeClaim(sig.claim)}</div>}
            <div>
              Signature: <code>{cut(sign, 16)}</code>
              <CopyButton text={sign} />
            </div>
          </div>
        );
      })}
    </div>
  );
}

const DOT = { completed: 'dot-completed', active: 'dot-active', queued: 'dot-queued', failed: 'dot-failed' };

function FilesSection({ files }) {
  const hashes = Array.isArray(files.hashes) ? files.hashes : [];
  const transfers = files.transfers || {};
  return (
    <InspectorSection title="Files" badge={hashes.length}>
      {hashes.map((h) => {
        const t = transfers[h];
        return (
          <div key={h} className="inspector-file">
            <code>{cut(h, 12)}</code>
            <CopyButton text={h} />
            {t && (
              <span>
                <span className={`status-dot ${DOT[t.status] || ''}`} /> {t.status}
                {t.direction ? ` (${t.direction})` : ''}
              </span>
            )}
          </div>
        );
      })}
    </InspectorSection>
  );
}

function Heading({ children }) {
  return (
    <div className="inspector-head">
      <h2>Document Inspector</h2>
      {children}
    </div>
  );
}

// The inspected document with its edits paged in, and deleting or purging it.
function useInspectedDocument(hash) {
  const rpc = useConnectionStore((s) => s.rpc);
  const identity = useConnectionStore((s) => s.identity);
  const hex = toHex(hash);
  const [document, setDocument] = useState(null);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState(null);
  const [busy, setBusy] = useState(false);
  const [edits, setEdits] = useState([]);
  const [states, setStates] = useState([]);
  const [loadingMore, setLoadingMore] = useState(false);

  const load = async () => {
    if (!rpc) {
      setError('Not connected');
      setLoading(false);
      return;
    }
    setLoading(true);
    setError(null);
    try {
      const [err, data] = await backend.debugDocumentInspect(rpc, asBytes32(hash));
      if (err) {
        setError(backend.errorText(err, 'Failed to load document'));
      } else {
        const doc = normalizeInspect(data || {});
        setDocument(doc);
        setEdits((doc.versions && doc.versions.edits) || []);
        setStates((doc.versions && doc.versions.states) || []);
      }
    } catch (e) {
      setError((e && e.message) || 'Failed to load document');
    }
    setLoading(false);
  };

  useEffect(() => {
    load();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [hex]);

  const loadMore = async () => {
    if (!rpc || !document) return;
    setLoadingMore(true);
    const [err, data] = await backend.debugDocumentEdits(rpc, asBytes32(hash), PAGE, edits.length);
    if (!err && data && Array.isArray(data.edits)) {
      setEdits((list) => [...list, ...data.edits.map(normalizeEdit)]);
      setStates((list) => [...list, ...(data.states || [])]);
    }
    setLoadingMore(false);
  };

  const typeWord = (document && document.type) || 'document';
  const destroy = async (write, confirmOptions, failText) => {
    const ui = useUiStore.getState();
    const yes = await ui.confirm.show({ ...confirmOptions, danger: true });
    if (!yes) return;
    setBusy(true);
    const [err] = await write();
    setBusy(false);
    if (err) setError(backend.errorText(err, failText));
    else useUiStore.getState().aside.pop();
  };
  const softDelete = () => {
    if (!rpc || !identity) return;
    destroy(
      () => backend.documentDelete(rpc, identity.uid, asBytes32(hash)),
      {
        title: 'Delete Document',
        message: `Are you sure you want to delete this ${typeWord}? You can restore it from Settings → Trash.`,
        confirmText: 'Delete',
      },
      'Failed to delete',
    );
  };
  const purge = () => {
    if (!rpc) return;
    destroy(
      () => backend.documentPurge(rpc, asBytes32(hash)),
      {
        title: 'Purge from Local DB',
        message: `This permanently removes the ${typeWord} and its children from your local database. It may reappear if re-synced from a peer.`,
        confirmText: 'Purge',
      },
      'Failed to purge',
    );
  };

  return { rpc, hex, document, loading, error, busy, edits, states, loadingMore, load, loadMore, softDelete, purge };
}

// The original, every edit with the content it resulted in, and the edits alone.
function VersionSections({ d, edits, states, loadingMore, onLoadMore }) {
  const versions = d.versions;
  const editCount = versions ? versions.editCount || 0 : 0;
  const badge = versions ? `${edits.length} / ${editCount}` : 0;
  const remaining = editCount - edits.length;
  const more = remaining > 0 && (
    <button type="button" disabled={loadingMore} onClick={onLoadMore}>
      {loadingMore ? 'Loading...' : `Load more (${remaining} remaining)`}
    </button>
  );
  const editLine = (e) => (
    <>
      {e.updatedAt !== undefined && <span className="edit-time">{when(e.updatedAt)}</span>}
      {e.uid && (
        <span className="edit-by">
          {' '}
          by <IdentityName uid={e.uid} />
        </span>
      )}
      {/* Logged and served, but it changed nothing: the replay keeps it aside. */}
      {typeof e.keptAside === 'string' && <span className="edit-aside"> kept aside: {e.keptAside}</span>}
    </>
  );
  const original = versions && versions.original !== undefined ? versions.original : d.rendered;
  return (
    <>
      <InspectorSection title="Version History" badge={badge}>
        <div className="version-entry" data-testid="version-original">
          <strong>Original</strong> <span className="edit-time">{when(d.created)}</span>
          <JsonTree data={withoutType(original)} maxDepth={5} collapsedKeys={COLLAPSED} />
        </div>
        {edits.map((e, i) => (
          <div className="version-entry" key={i} data-testid={`version-edit-${i}`}>
            <strong>Edit</strong> {editLine(e)}
            <JsonTree data={editPayload(e)} maxDepth={5} />
            {states[i] && (
              <div className="resulting-content">
                Resulting content
                <JsonTree data={withoutType(states[i])} maxDepth={4} collapsedKeys={COLLAPSED} />
              </div>
            )}
          </div>
        ))}
        {more}
      </InspectorSection>
      {edits.length > 0 && (
        <InspectorSection title="Edits Only" badge={versions ? badge : edits.length}>
          {edits.map((e, i) => (
            <div className="version-entry" key={i}>
              <strong>#{i + 1}</strong> {editLine(e)}
              <JsonTree data={editPayload(e)} maxDepth={5} />
            </div>
          ))}
          {more}
        </InspectorSection>
      )}
    </>
  );
}

function Overview({ d }) {
  return (
    <div className="inspector-overview">
      <div>
        <div>
          Type: <span className="inspector-type">{d.type}</span>
        </div>
        <div>
          Hash: <code>{d.hash ? cut(d.hash, 12) : ''}</code>
          {d.hash && <CopyButton text={d.hash} />}
        </div>
        <div>Created: {when(d.created)}</div>
        {d.updated !== d.created && <div>Updated: {when(d.updated)}</div>}
      </div>
      <div>
        <div>Owner: {d.owner && <IdentityName uid={d.owner} />}</div>
        <div>
          UID: <code>{d.owner ? cut(d.owner, 8) : ''}</code>
          {d.owner && <CopyButton text={d.owner} />}
        </div>
      </div>
    </div>
  );
}

export function DocumentInspector({ hash }) {
  const inspected = useInspectedDocument(hash);
  const { rpc, hex, document, loading, error, busy, edits, states, loadingMore, load, loadMore, softDelete, purge } = inspected;
  const frame = (body) => (
    <div className="document-inspector" data-testid="document-inspector">
      {body}
    </div>
  );
  if (loading) return frame(<><Heading />Loading...</>);
  if (error) return frame(<><Heading /><p className="inspector-error">{error}</p></>);
  if (!document) return frame(<><Heading />Document not found</>);

  const d = document;
  const sigCount = Array.isArray(d.signatures)
    ? d.signatures.length
    : d.signatures && Array.isArray(d.signatures.signatures)
      ? d.signatures.signatures.length
      : 0;

  return frame(
    <>
      <Heading>
        <button type="button" title="Refresh" onClick={load}>
          <MdRefresh />
        </button>
        <button type="button" title="Soft delete (recoverable from Trash)" disabled={busy} onClick={softDelete}>
          <MdDelete />
        </button>
        <button type="button" title="Purge from local DB (permanent)" disabled={busy} onClick={purge}>
          <MdDeleteForever />
        </button>
      </Heading>
      <Overview d={d} />
      <InspectorSection title="Effective Sharing" defaultOpen>
        <SharingSummary share={d.share} rpc={rpc} />
      </InspectorSection>
      <InspectorSection title="Raw Sharing Policy">
        {d.share ? <JsonTree data={d.share} maxDepth={4} /> : 'No sharing policy'}
      </InspectorSection>
      <VersionSections d={d} edits={edits} states={states} loadingMore={loadingMore} onLoadMore={loadMore} />
      <InspectorSection title="Signatures" defaultOpen badge={sigCount}>
        <SignatureList signatures={d.signatures} documentHash={d.hash || hex} rpc={rpc} />
      </InspectorSection>
      {d.files && <FilesSection files={d.files} />}
      <InspectorSection title="Rendered Content">
        {d.rendered ? <JsonTree data={d.rendered} maxDepth={4} collapsedKeys={COLLAPSED} /> : 'No rendered content'}
      </InspectorSection>
      <InspectorSection title="Raw Content">
        <JsonTree data={d.raw} maxDepth={4} collapsedKeys={COLLAPSED} />
      </InspectorSection>
    </>,
  );
}
