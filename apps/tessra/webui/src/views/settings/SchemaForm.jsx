// A create/edit form for any registered document type, built from the field
// specifications the backend gives for the type. The backend validates what
// is sent; the form only shows its answer.
import { useEffect, useState } from 'react';
import { MdChevronRight, MdExpandMore } from 'react-icons/md';
import { useConnectionStore } from '../../stores/connection.js';
import { useUiStore } from '../../stores/ui.js';
import { useTypeCapabilities, useTypeDefaults } from '../../hooks/schema-cache.js';
import { toHex } from '../../lib/bytes32.js';
import * as backend from '../../lib/backend.js';
import { ImageDropZone } from '../../components/FileIngest.jsx';
import {
  addLabel,
  editableValues,
  enText,
  fieldElementId,
  forSave,
  fromLocalInput,
  getAt,
  idBytes,
  initialPolicy,
  newDocument,
  newItem,
  refResults,
  setAt,
  toLocalInput,
} from '../../lib/schema-form.js';

export function DocumentRefPicker({ fieldId, docType, displayField, value, onChange, testId }) {
  const rpc = useConnectionStore((s) => s.rpc);
  const [query, setQuery] = useState('');
  const [results, setResults] = useState([]);
  const [searching, setSearching] = useState(false);
  const [label, setLabel] = useState(null);
  const [open, setOpen] = useState(false);
  const field = displayField || 'name';

  useEffect(() => {
    if (!rpc || !value) return;
    (async () => {
      const hex = toHex(value);
      const [err, doc] = await backend.documentGet(rpc, hex);
      if (!err && doc) setLabel(doc[field] || doc.name || doc.title || hex.slice(0, 12));
    })();
  }, [value, rpc, field]);

  useEffect(() => {
    if (!query.trim()) {
      setResults([]);
      return;
    }
    if (!rpc) return;
    setSearching(true);
    (async () => {
      try {
        const [err, docs] = await backend.schemaDocuments(rpc, docType, { limit: 50 });
        if (!err && Array.isArray(docs)) setResults(refResults(docs, query, field));
      } finally {
        setSearching(false);
      }
    })();
  }, [query, docType, field, rpc]);

  if (label) {
    return (
      <div className="ref-picker-selected">
        <span data-testid={`${testId}-label`}>{label}</span>
        <button
          type="button"
          onClick={() => {
            onChange(undefined);
            setLabel(null);
            setQuery('');
          }}
        >
          ×
        </button>
      </div>
    );
  }
  return (
    <div className="ref-picker">
      <input
        id={fieldId}
        type="text"
        placeholder={`Search ${docType}...`}
        data-testid={testId}
        value={query}
        onChange={(e) => {
          setQuery(e.target.value);
          setOpen(true);
        }}
        onFocus={() => setOpen(true)}
      />
      {open && (query || results.length > 0) && (
        <div className="ref-picker-results">
          {searching && <div>Searching...</div>}
          {!searching && results.length === 0 && query && <div>No matches found</div>}
          {results.map((r) => (
            <button
              type="button"
              key={toHex(r.hash)}
              onClick={() => {
                onChange(r.hash);
                setLabel(r.label);
                setQuery('');
                setOpen(false);
              }}
            >
              {r.label} <small>{toHex(r.hash).slice(0, 8)}...</small>
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

export function IdentityPicker({ fieldId, value, onChange, testId }) {
  const identity = useConnectionStore((s) => s.identity);
  const contacts = useConnectionStore((s) => s.contacts);
  const byHex = new Map();
  if (identity) byHex.set(toHex(identity.uid), identity);
  for (const c of contacts) byHex.set(toHex(c.uid), c);
  const selfHex = identity ? toHex(identity.uid) : null;
  return (
    <select
      id={fieldId}
      data-testid={testId}
      value={value ? toHex(value) : ''}
      onChange={(e) => {
        const picked = byHex.get(e.target.value);
        onChange(picked ? idBytes(picked.uid) : undefined);
      }}
    >
      <option value="">Select identity...</option>
      {identity && (
        <option value={selfHex}>
          {(identity.name || `Me (${selfHex.slice(0, 8)}...)`) + ' (me)'}
        </option>
      )}
      {contacts.map((c) => {
        const hex = toHex(c.uid);
        return (
          <option key={hex} value={hex}>
            {c.name || hex.slice(0, 12) || 'Unknown'}
          </option>
        );
      })}
    </select>
  );
}

function fileRef(file) {
  return { hash: file.hash, name: file.name, type: file.type };
}

function FieldControl({ name, typeSchema, path, values, setValue, setUploading }) {
  const label = enText(typeSchema.label) || name;
  const id = fieldElementId(path);
  const testId = `schema-form-${path}`;
  const value = getAt(values, path);
  const placeholder = enText(typeSchema.placeholder) || '';
  const description = enText(typeSchema.description);
  if (typeSchema.display === 'hidden') return null;

  const head = (
    <>
      <label htmlFor={id}>
        {label}
        {typeSchema.required && <span className="required-mark">*</span>}
      </label>
      {description && <div className="field-description">{description}</div>}
    </>
  );
  const wrap = (control) => (
    <div className="form-field">
      {head}
      {control}
    </div>
  );

  switch (typeSchema.type) {
    case 'string': {
      if (typeSchema.display === 'textarea' || typeSchema.display === 'markdown') {
        const text = value || '';
        return wrap(
          <>
            <textarea id={id} data-testid={testId} placeholder={placeholder} maxLength={typeSchema.maxLength} value={text}
              onChange={(e) => setValue(path, e.target.value)} />
            {typeSchema.maxLength && <div className="char-counter">{`${text.length}/${typeSchema.maxLength}`}</div>}
          </>,
        );
      }
      return wrap(
        <input id={id} type="text" data-testid={testId} placeholder={placeholder} maxLength={typeSchema.maxLength}
          value={value || ''} onChange={(e) => setValue(path, e.target.value)} />,
      );
    }
    case 'number':
      return wrap(
        <input id={id} type="number" data-testid={testId} placeholder={placeholder} min={typeSchema.min} max={typeSchema.max}
          value={value === undefined || value === null ? '' : value}
          onChange={(e) => setValue(path, e.target.value === '' ? undefined : Number(e.target.value))} />,
      );
    case 'boolean':
      return (
        <div className="form-field">
          <label htmlFor={id} className="checkbox-label">
            <input id={id} type="checkbox" data-testid={testId} checked={Boolean(value)}
              onChange={(e) => setValue(path, e.target.checked)} />
            {label}
          </label>
          {description && <div className="field-description">{description}</div>}
        </div>
      );
    case 'enum':
      return wrap(
        <select id={id} data-testid={testId} value={value || ''}
          onChange={(e) => setValue(path, e.target.value === '' ? undefined : e.target.value)}>
          <option value="">{`Select ${label}...`}</option>
          {(typeSchema.values || []).map((v) => (
            <option key={v} value={v}>
              {v}
            </option>
          ))}
        </select>,
      );
    case 'date':
      return wrap(
        <input id={id} type="datetime-local" data-testid={testId} value={toLocalInput(value)}
          onChange={(e) => setValue(path, fromLocalInput(e.target.value))} />,
      );
    case 'hash':
      if (typeSchema.refDoc) {
        return wrap(
          <DocumentRefPicker fieldId={id} docType={typeSchema.refDoc} displayField={typeSchema.refDisplay || 'name'} value={value}
            onChange={(v) => setValue(path, v)} testId={testId} />,
        );
      }
      return wrap(
        <ImageDropZone testId={testId} pictureOnly={false} defaultValue={value ? toHex(value) : undefined} onUploadingChange={setUploading}
          addFile={(file) => setValue(path, file.hash)} />,
      );
    case 'uid':
      return wrap(
        <IdentityPicker fieldId={id} value={value} onChange={(v) => setValue(path, v)} refDisplay={typeSchema.refDisplay}
          testId={testId} />,
      );
    case 'object':
      if (typeSchema.widget === 'file' || typeSchema.widget === 'image') {
        return wrap(
          <ImageDropZone testId={testId} pictureOnly={typeSchema.widget === 'image'} defaultValue={value && value.hash ? toHex(value.hash) : undefined}
            onUploadingChange={setUploading} addFile={(file) => setValue(path, fileRef(file))} />,
        );
      }
      if (typeSchema.properties) {
        return (
          <fieldset className="form-fieldset">
            <legend>{label}</legend>
            {description && <div className="field-description">{description}</div>}
            {Object.entries(typeSchema.properties).map(([sub, subSpec]) => (
              <FieldControl key={sub} name={sub} typeSchema={subSpec} path={`${path}.${sub}`} values={values}
                setValue={setValue} setUploading={setUploading} />
            ))}
          </fieldset>
        );
      }
      return null;
    case 'array':
      return <ArrayControl {...{ name, typeSchema, path, values, setValue, setUploading, label, description }} />;
    default:
      return (
        <div className="form-field unsupported-field">
          <label>{label}</label>
          <div>{`Unsupported field type: ${typeSchema.type}`}</div>
        </div>
      );
  }
}

function ArrayControl({ typeSchema, path, values, setValue, setUploading, label, description }) {
  const list = Array.isArray(getAt(values, path)) ? getAt(values, path) : [];
  const items = typeSchema.items;
  const add = () => setValue(path, [...list, newItem(items)]);
  const remove = (i) => setValue(path, list.filter((_, j) => j !== i));
  const typed = items && typeof items.type === 'string';

  if (typed && (items.widget === 'file' || items.widget === 'image')) {
    return (
      <fieldset className="form-fieldset">
        <legend>{label}</legend>
        {description && <div className="field-description">{description}</div>}
        {list.map((item, i) => (
          <div className="array-item" key={i}>
            <span>{`#${i + 1}`}</span>
            <button type="button" data-testid={`schema-form-${path}-remove-${i}`} onClick={() => remove(i)}>
              Remove
            </button>
            <ImageDropZone testId={`schema-form-${path}-${i}`} pictureOnly={items.widget === 'image'} defaultValue={item && item.hash ? toHex(item.hash) : undefined}
              onUploadingChange={setUploading} addFile={(file) => setValue(`${path}.${i}`, fileRef(file))} />
          </div>
        ))}
        <button type="button" data-testid={`schema-form-${path}-add`} onClick={add}>
          {addLabel(label)}
        </button>
      </fieldset>
    );
  }
  if (!typed) {
    const subs = items && typeof items === 'object' ? Object.entries(items) : [];
    return (
      <fieldset className="form-fieldset">
        <legend>{label}</legend>
        {description && <div className="field-description">{description}</div>}
        {list.map((_, i) => (
          <div className="array-item" key={i}>
            <span>{`#${i + 1}`}</span>
            <button type="button" data-testid={`schema-form-${path}-remove-${i}`} onClick={() => remove(i)}>
              Remove
            </button>
            {subs.map(([sub, subSpec]) => (
              <FieldControl key={sub} name={sub} typeSchema={subSpec} path={`${path}.${i}.${sub}`} values={values}
                setValue={setValue} setUploading={setUploading} />
            ))}
          </div>
        ))}
        <button type="button" data-testid={`schema-form-${path}-add`} onClick={add}>
          {addLabel(label)}
        </button>
      </fieldset>
    );
  }
  return (
    <div className="form-field">
      <label>{label}</label>
      {description && <div className="field-description">{description}</div>}
      {list.map((item, i) => (
        <div className="array-item-inline" key={i}>
          <input type="text" data-testid={`schema-form-${path}-${i}`} value={item === null || item === undefined ? '' : String(item)}
            onChange={(e) => setValue(`${path}.${i}`, e.target.value)} />
          <button type="button" onClick={() => remove(i)}>
            ×
          </button>
        </div>
      ))}
      <button type="button" data-testid={`schema-form-${path}-add`} onClick={add}>
        + Add
      </button>
    </div>
  );
}

export function SchemaForm({ type, documentHash, onSave, onCancel, parentHash }) {
  const rpc = useConnectionStore((s) => s.rpc);
  const identity = useConnectionStore((s) => s.identity);
  const { typeSchema, loading: specLoading } = useTypeCapabilities(type);
  const { defaults } = useTypeDefaults(type);
  const [values, setValues] = useState({});
  const [loaded, setLoaded] = useState(null);
  const [fields, setFields] = useState(null);
  const [loadingDoc, setLoadingDoc] = useState(false);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState(null);
  const [uploading, setUploading] = useState(false);
  const [policy, setPolicy] = useState('users');
  const [advanced, setAdvanced] = useState(false);
  const editing = Boolean(documentHash);

  useEffect(() => {
    if (typeSchema) setPolicy(initialPolicy(typeSchema));
  }, [typeSchema]);

  useEffect(() => {
    if (!rpc) return;
    (async () => {
      const [err, data] = await backend.schemaGet(rpc, type);
      if (!err && data && data.fields) setFields(data.fields);
    })();
  }, [rpc, type]);

  useEffect(() => {
    if (!rpc || !documentHash) return;
    setLoadingDoc(true);
    (async () => {
      try {
        const [err, doc] = await backend.documentGet(rpc, toHex(documentHash));
        if (!err && doc) {
          setLoaded(doc);
          setValues(editableValues(doc));
        }
      } finally {
        setLoadingDoc(false);
      }
    })();
  }, [rpc, documentHash]);

  if (specLoading || !fields) return <div className="schema-form">Loading schema...</div>;
  if (loadingDoc) return <div className="schema-form">Loading document...</div>;

  const label = enText(typeSchema && typeSchema.meta && typeSchema.meta.label) || type;
  const description = enText(typeSchema && typeSchema.meta && typeSchema.meta.description);
  const write = defaults ? defaults.write : undefined;
  const setValue = (path, v) => setValues((cur) => setAt(cur, path, v));

  const save = async (e) => {
    if (e) e.preventDefault();
    if (!rpc || !identity) return;
    setSaving(true);
    setError(null);
    try {
      if (editing) {
        const [err] = await backend.documentSave(rpc, identity.uid, documentHash, forSave(loaded, values));
        if (err) setError(backend.errorText(err, 'Failed to save'));
        else if (onSave) onSave(documentHash);
      } else {
        const doc = newDocument({ uid: identity.uid, values, write, policy, parentHash });
        const [err, hash] = await backend.documentAdd(rpc, identity.uid, type, doc);
        if (err) setError(backend.errorText(err, 'Failed to create'));
        else {
          // Told, and emptied: a second click makes no duplicate of the same values.
          useUiStore.getState().toast.success(`Created ${label}`);
          setValues({});
          if (onSave) onSave(hash);
        }
      }
    } catch (ex) {
      setError(String(ex));
    }
    setSaving(false);
  };

  const submitText = saving ? 'Saving...' : uploading ? 'Uploading...' : editing ? 'Save' : 'Create';
  const preview = write ? JSON.stringify(write, null, 2) : '';
  return (
    <div className="schema-form" data-testid="schema-form">
      <h3>{editing ? `Edit ${label}` : `Create ${label}`}</h3>
      {description && <p className="schema-form-description">{description}</p>}
      {error && (
        <div className="schema-form-error" data-testid="schema-form-error">
          {error}
        </div>
      )}
      <form onSubmit={save}>
        {Object.entries(fields).map(([name, fieldSpec]) => (
          <FieldControl key={name} name={name} typeSchema={fieldSpec} path={name} values={values} setValue={setValue}
            setUploading={setUploading} />
        ))}
        {!editing && (
          <div className="schema-form-advanced">
            <button type="button" className="advanced-toggle" onClick={() => setAdvanced(!advanced)}>
              {advanced ? <MdExpandMore aria-hidden="true" /> : <MdChevronRight aria-hidden="true" />} Sharing & Permissions
            </button>
            {advanced && (
              <div className="advanced-body">
                <h4>Share Policy</h4>
                <div className="field-description">Who can see this document</div>
                {[
                  ['private', 'Private (only you)'],
                  ['users', 'Shared with members'],
                  ['public', 'Public'],
                ].map(([v, text]) => (
                  <label key={v}>
                    <input type="radio" name="sharePolicy" value={v} checked={policy === v} onChange={() => setPolicy(v)} />
                    {text}
                  </label>
                ))}
                {write && (
                  <>
                    <h4>Write Rules</h4>
                    <div className="field-description">Using defaults from schema</div>
                    <pre className="rules-preview">{`${preview.slice(0, 200)}...`}</pre>
                  </>
                )}
              </div>
            )}
          </div>
        )}
        <div className="schema-form-buttons">
          {onCancel && (
            <button type="button" data-testid="schema-form-cancel" onClick={onCancel}>
              Cancel
            </button>
          )}
          <button type="submit" className="btn btn-primary" data-testid="schema-form-submit" disabled={saving || uploading}>
            {submitText}
          </button>
        </div>
      </form>
    </div>
  );
}
