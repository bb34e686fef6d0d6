// The Schema tab of the settings: the document types as the backend describes
// them, what the current identity may do on a chosen document (worked out in
// the page only), the default rules and sharing, temporal history, and the
// generated form for creating and editing.
import { useState } from 'react';
import { MdCheck, MdClose, MdDelete, MdDeleteForever, MdSearch } from 'react-icons/md';
import { useConnectionStore } from '../../stores/connection.js';
import { useUiStore } from '../../stores/ui.js';
import { useAllCapabilities } from '../../hooks/schema-cache.js';
import { listActions } from '../../lib/permissions.js';
import { toHex } from '../../lib/bytes32.js';
import * as backend from '../../lib/backend.js';
import {
  deleteMessage,
  formatWhen,
  purgeMessage,
  rowName,
  temporalExtras,
  temporalFields,
  uidName,
} from '../../lib/schema-explorer.js';
import { DocumentInspector } from '../inspector/DocumentInspector.jsx';
import { SchemaForm } from './SchemaForm.jsx';

const TABS = [
  ['capabilities', 'Capabilities'],
  ['actions', 'Actions'],
  ['rules', 'Write Rules'],
  ['share', 'Share Policy'],
  ['temporal', 'Temporal'],
  ['edit', 'Add/Edit'],
];

const en = (m) => (m && m.en) || undefined;

function DocumentList({ documents, loading, selected, onSelect, onInspect, onDelete, onPurge, simple }) {
  if (loading) return <div>Loading documents...</div>;
  if (documents.length === 0) return <div>No documents found</div>;
  return (
    <div className="schema-doc-list">
      {documents.map((row) => {
        const hex = toHex(row.hash);
        const chosen = selected && toHex(selected.hash) === hex;
        return (
          <div key={hex} className={`schema-doc-row${chosen ? ' selected' : ''}`} data-testid={`schema-doc-${hex}`}>
            <button type="button" className="schema-doc-pick" onClick={() => onSelect(row)}>
              <span>{rowName(row)}</span> <small>{`${hex.slice(0, 12)}...`}</small>
            </button>
            {!simple && (
              <>
                <button type="button" title="Inspect" onClick={() => onInspect(row)}>
                  <MdSearch />
                </button>
                <button type="button" title="Soft delete" onClick={() => onDelete(row)}>
                  <MdDelete />
                </button>
                <button type="button" title="Purge from local DB" onClick={() => onPurge(row)}>
                  <MdDeleteForever />
                </button>
              </>
            )}
          </div>
        );
      })}
    </div>
  );
}

function ActionsResult({ row, typeSchema, identity }) {
  const actions = identity ? listActions(row, typeSchema, identity.uid) : [];
  const allowed = actions.filter((a) => a.allowed);
  const denied = actions.filter((a) => !a.allowed);
  const me = identity ? identity.name || toHex(identity.uid).slice(0, 12) : '';
  return (
    <div className="schema-actions-result" data-testid="schema-actions-result">
      <h4>Your Permissions</h4>
      <div>{`As: ${me}`}</div>
      {allowed.length > 0 && (
        <div className="actions-allowed" data-testid="actions-allowed">
          <h5>{`Allowed (${allowed.length})`}</h5>
          {allowed.map((a) => (
            <div key={a.key} data-testid={`action-allowed-${a.key}`}>
              <MdCheck aria-hidden="true" /> {a.label} <code>{a.key}</code>
            </div>
          ))}
        </div>
      )}
      {denied.length > 0 && (
        <div className="actions-denied" data-testid="actions-denied">
          <h5>{`Denied (${denied.length})`}</h5>
          {denied.map((a) => (
            <div key={a.key} data-testid={`action-denied-${a.key}`}>
              <MdClose aria-hidden="true" /> {a.label} <code>{a.key}</code>
            </div>
          ))}
        </div>
      )}
      <h4>Document Write Rules</h4>
      {row.write ? <pre>{JSON.stringify(row.write, null, 2)}</pre> : <div>No write rules on document</div>}
    </div>
  );
}

// The types, the chosen type's documents and rules, the tab shown, and what the tabs do.
function useSchemaExplorer() {
  const rpc = useConnectionStore((s) => s.rpc);
  const identity = useConnectionStore((s) => s.identity);
  const contacts = useConnectionStore((s) => s.contacts);
  const modal = useUiStore((s) => s.modal);
  const confirm = useUiStore((s) => s.confirm);
  const toast = useUiStore((s) => s.toast);
  const { typeSchemas, loading } = useAllCapabilities();
  const [selectedType, setSelectedType] = useState(null);
  const [documents, setDocuments] = useState([]);
  const [selectedDocument, setSelectedDocument] = useState(null);
  const [documentsLoading, setDocumentsLoading] = useState(false);
  const [writeRules, setWriteRules] = useState(null);
  const [tab, setTab] = useState('capabilities');
  const [editMode, setEditMode] = useState('create');
  const [temporalData, setTemporalData] = useState({});
  const [temporalLoading, setTemporalLoading] = useState(false);

  const typeSchema = selectedType ? typeSchemas.get(selectedType) : null;
  const temporal = temporalFields(typeSchema);

  const loadDocuments = async (type) => {
    if (!rpc) return;
    setDocumentsLoading(true);
    try {
      const [err, data] = await backend.schemaDocuments(rpc, type, { limit: 50 });
      if (!err && Array.isArray(data)) setDocuments(data);
    } finally {
      setDocumentsLoading(false);
    }
  };

  const chooseType = (type) => {
    setSelectedType(type);
    if (!rpc) return;
    setSelectedDocument(null);
    setDocuments([]);
    loadDocuments(type);
    (async () => {
      const [err, data] = await backend.schemaWriteRules(rpc, type);
      if (!err) setWriteRules(data);
    })();
  };

  const afterRemoval = (row) => {
    if (selectedDocument && toHex(selectedDocument.hash) === toHex(row.hash)) setSelectedDocument(null);
    loadDocuments(selectedType);
  };

  const softDelete = async (row) => {
    if (!rpc || !identity) return;
    const ok = await confirm.show({
      title: 'Delete Document',
      message: deleteMessage(rowName(row)),
      confirmText: 'Delete',
      danger: true,
    });
    if (!ok) return;
    const [err] = await backend.documentDelete(rpc, identity.uid, row.hash);
    if (err) return toast.error(backend.errorText(err, 'Failed to delete'));
    afterRemoval(row);
  };

  const purge = async (row) => {
    if (!rpc) return;
    const ok = await confirm.show({
      title: 'Purge from Local DB',
      message: purgeMessage(rowName(row)),
      confirmText: 'Purge',
      danger: true,
    });
    if (!ok) return;
    const [err] = await backend.documentPurge(rpc, row.hash);
    if (err) return toast.error(backend.errorText(err, 'Failed to purge'));
    afterRemoval(row);
  };

  const inspect = (row) => modal.open(<DocumentInspector hash={toHex(row.hash)} />);

  const loadTemporal = async (row) => {
    setSelectedDocument(row);
    if (!rpc) return;
    setTemporalLoading(true);
    const collected = {};
    for (const f of temporal) {
      const [err, rows] = await backend.schemaTemporal(rpc, f.table, row.hash);
      if (!err && Array.isArray(rows)) collected[f.table] = rows;
    }
    setTemporalData(collected);
    setTemporalLoading(false);
  };

  return {
    identity, contacts, typeSchemas, loading, selectedType, chooseType, typeSchema, temporal, tab, setTab,
    documents, documentsLoading, selectedDocument, setSelectedDocument, loadDocuments, writeRules,
    editMode, setEditMode, temporalData, temporalLoading, loadTemporal, softDelete, purge, inspect,
  };
}

function CapabilitiesTab({ typeSchema, label }) {
  const actions = typeSchema.actions || [];
  return (
    <div data-testid="schema-capabilities">
      <h3>{label}</h3>
      {en(typeSchema.meta && typeSchema.meta.description) && <p>{en(typeSchema.meta.description)}</p>}
      <h4>Fields</h4>
      {Object.entries(typeSchema.fields || {}).map(([name, f]) => (
        <div key={name} className="schema-field-line">
          <code>{name}</code> {en(f && f.label) || '-'}
        </div>
      ))}
      <h4>{`Actions (${actions.length})`}</h4>
      {actions.map((a) => (
        <div key={a.key} className="schema-action-line">
          <code className={a.category ? `action-category-${a.category}` : undefined}>{a.key}</code> {en(a.label)}
        </div>
      ))}
    </div>
  );
}

function ActionsTab({ explorer, typeSchema }) {
  return (
    <div data-testid="schema-actions">
      <h3>Test Actions</h3>
      <p>Select a document to see which actions you can perform.</p>
      <h4>Documents</h4>
      <SchemaDocuments explorer={explorer} />
      {explorer.selectedDocument && <ActionsResult row={explorer.selectedDocument} typeSchema={typeSchema} identity={explorer.identity} />}
    </div>
  );
}

function RulesTab({ explorer }) {
  return (
    <div data-testid="schema-rules">
      <h3>{`Write Rules for ${explorer.selectedType}`}</h3>
      <p>These rules are extracted from the schema and stored in documents.</p>
      <pre>{JSON.stringify(explorer.writeRules, null, 2)}</pre>
    </div>
  );
}

function ShareTab({ typeSchema, label }) {
  const share = typeSchema.share;
  return (
    <div data-testid="schema-share">
      <h3>{`Default Share Policy for ${label}`}</h3>
      {share ? (
        <>
          {en(share.description) && <p>{en(share.description)}</p>}
          {share.public && <div>Public — {`License: ${share.public.license}`}</div>}
          {share.private && <div>Private — Only visible to creator</div>}
          {share.ref && <div>Inherited — {`From ${share.ref} document`}</div>}
        </>
      ) : (
        <div>No default share policy defined</div>
      )}
    </div>
  );
}

function TemporalTab({ explorer }) {
  return (
    <div data-testid="schema-temporal">
      <h3>Temporal History</h3>
      <p>Tracks additions and removals in array fields over time.</p>
      {explorer.temporal.map((f) => (
        <div key={f.name}>
          <code>{f.name}</code> {f.table} {`key: ${f.key}`}
        </div>
      ))}
      <h4>Select Document</h4>
      <SchemaDocuments explorer={explorer} simple onSelect={explorer.loadTemporal} />
      {explorer.temporalLoading && <div>Loading temporal data...</div>}
      {!explorer.temporalLoading && explorer.selectedDocument &&
        explorer.temporal.map((f) => {
          const rows = explorer.temporalData[f.table] || [];
          return (
            <div key={f.table} className="temporal-table">
              <h5>{`${f.label} (${f.table})`}</h5>
              {rows.length === 0 && <div>No temporal records</div>}
              {rows.map((row, i) => (
                <div key={i} className={`temporal-row ${row.removedAt ? 'removed' : 'active'}`}>
                  <strong>{uidName(row[f.key], explorer.contacts)}</strong> <span>{row.removedAt ? 'removed' : 'active'}</span>
                  {temporalExtras(row, f.key).map(([k, v]) => (
                    <div key={k}>{`${k}: ${typeof v === 'object' ? JSON.stringify(v) : String(v)}`}</div>
                  ))}
                  <div>
                    Added {formatWhen(row.addedAt)}
                    {row.addedBy !== undefined && row.addedBy !== null && ` by ${uidName(row.addedBy, explorer.contacts)}`}
                  </div>
                  {row.removedAt && (
                    <div>
                      Removed {formatWhen(row.removedAt)}
                      {row.removedBy !== undefined && row.removedBy !== null && ` by ${uidName(row.removedBy, explorer.contacts)}`}
                    </div>
                  )}
                </div>
              ))}
            </div>
          );
        })}
    </div>
  );
}

function EditTab({ explorer }) {
  return (
    <div data-testid="schema-edit">
      <div className="schema-mode-buttons">
        <button type="button" className={explorer.editMode === 'create' ? 'active' : ''} data-testid="schema-mode-create"
          onClick={() => {
            explorer.setEditMode('create');
            explorer.setSelectedDocument(null);
          }}>
          Create New
        </button>
        <button type="button" className={explorer.editMode === 'edit' ? 'active' : ''} data-testid="schema-mode-edit"
          onClick={() => explorer.setEditMode('edit')}>
          Edit Existing
        </button>
      </div>
      {explorer.editMode === 'edit' && (
        <>
          <h4>Select Document to Edit</h4>
          <SchemaDocuments explorer={explorer} />
        </>
      )}
      {(explorer.editMode === 'create' || explorer.selectedDocument) && (
        <SchemaForm
          key={explorer.editMode === 'edit' && explorer.selectedDocument ? toHex(explorer.selectedDocument.hash) : 'create'}
          type={explorer.selectedType}
          documentHash={explorer.editMode === 'edit' && explorer.selectedDocument ? explorer.selectedDocument.hash : undefined}
          onSave={(hash) => {
            console.log('Document saved:', toHex(hash));
            explorer.loadDocuments(explorer.selectedType);
          }}
          onCancel={() => explorer.setSelectedDocument(null)}
        />
      )}
    </div>
  );
}

// The chosen type's documents, picked into the selection unless the tab picks otherwise.
function SchemaDocuments({ explorer, simple, onSelect }) {
  return (
    <DocumentList
      documents={explorer.documents}
      loading={explorer.documentsLoading}
      selected={explorer.selectedDocument}
      onSelect={onSelect || explorer.setSelectedDocument}
      onInspect={explorer.inspect}
      onDelete={explorer.softDelete}
      onPurge={explorer.purge}
      simple={simple}
    />
  );
}

function TabBody({ explorer }) {
  const { typeSchema, selectedType, tab } = explorer;
  if (!typeSchema) return null;
  const label = en(typeSchema.meta && typeSchema.meta.label) || selectedType;
  switch (tab) {
    case 'capabilities':
      return <CapabilitiesTab typeSchema={typeSchema} label={label} />;
    case 'actions':
      return <ActionsTab explorer={explorer} typeSchema={typeSchema} />;
    case 'rules':
      return <RulesTab explorer={explorer} />;
    case 'share':
      return <ShareTab typeSchema={typeSchema} label={label} />;
    case 'temporal':
      return <TemporalTab explorer={explorer} />;
    case 'edit':
      return <EditTab explorer={explorer} />;
    default:
      return null;
  }
}

export function SchemaExplorer() {
  const explorer = useSchemaExplorer();
  const { loading, typeSchemas, selectedType, chooseType, temporal, tab, setTab } = explorer;
  return (
    <div className="schema-explorer" data-testid="schema-explorer">
      <section>
        <h3>Document Types</h3>
        {loading ? (
          <div>Loading schemas...</div>
        ) : (
          <div className="schema-type-list">
            {[...typeSchemas.keys()].map((name) => (
              <button type="button" key={name} data-testid={`schema-type-${name}`}
                className={`schema-type${selectedType === name ? ' selected' : ''}`} onClick={() => chooseType(name)}>
                <span>{en(typeSchemas.get(name).meta && typeSchemas.get(name).meta.label) || name}</span>
                <small>{name}</small>
              </button>
            ))}
          </div>
        )}
      </section>
      {selectedType && (
        <div className="schema-tabs" role="tablist">
          {TABS.filter(([k]) => k !== 'temporal' || temporal.length > 0).map(([k, text]) => (
            <button type="button" key={k} data-testid={`schema-tab-${k}`} className={tab === k ? 'active' : ''}
              onClick={() => setTab(k)}>
              {text}
            </button>
          ))}
        </div>
      )}
      <TabBody explorer={explorer} />
    </div>
  );
}
