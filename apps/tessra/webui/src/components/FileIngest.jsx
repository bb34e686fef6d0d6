// The one way screens add files: paths dropped on the window, files picked in
// the native picker, and browser files (pasted, for instance) all go to the
// backend's file store through the shell's ingest commands; listeners inside
// a FileIngestProvider hear "started" and "finished".
import { createContext, useContext, useEffect, useRef, useState } from 'react';
import { MdPhotoCamera } from 'react-icons/md';
import { useConnectionStore } from '../stores/connection.js';

// Loaded on first use; one load shared by every caller.
let shellModule = null;
const shell = () => {
  if (!shellModule) shellModule = import('../shell/ipc.js');
  return shellModule;
};

// Request headers carry only code points up to U+00FF; the browser refuses the
// whole request otherwise. The backend blanks any name that is not printable
// ASCII, so an empty value is what such a name would become anyway.
export function headerValue(text) {
  const s = String(text || '');
  for (let i = 0; i < s.length; i++) if (s.charCodeAt(i) > 0xff) return '';
  return s;
}

export async function ingestFileBytes(file) {
  const bytes = new Uint8Array(await file.arrayBuffer());
  const { invoke } = await shell();
  return invoke('files_ingest_bytes', bytes, {
    headers: { 'x-file-name': headerValue(file.name), 'x-file-type': headerValue(file.type) },
  });
}

function baseName(path) {
  const i = path.lastIndexOf('/');
  return i < 0 ? path : path.slice(i + 1);
}

const IngestContext = createContext(null);

export function FileIngestProvider({ children }) {
  const started = useRef(new Set());
  const finished = useRef(new Set());

  const tellStart = (name) => started.current.forEach((l) => l({ file: { name } }));
  const tellFinish = (record) =>
    finished.current.forEach((l) => l({ uploadResponse: { data: record }, file: { name: record.name } }));

  const value = useRef(null);
  if (!value.current) {
    const listen = (set) => (listener) => {
      set.current.add(listener);
      return () => set.current.delete(listener);
    };
    const ingestBytes = async (file) => {
      tellStart(file.name);
      try {
        const record = await ingestFileBytes(file);
        tellFinish(record);
        return record;
      } catch (err) {
        console.error('[uploady-shim] ingest bytes failed', file.name, err);
        return null;
      }
    };
    const pickFiles = async (multiple = true) => {
      let records;
      try {
        const { invoke } = await shell();
        records = await invoke('files_pick', { multiple });
      } catch (err) {
        console.error('[uploady-shim] files_pick failed', err);
        return;
      }
      for (const record of records || []) {
        tellStart(record.name);
        tellFinish(record);
      }
    };
    value.current = {
      onStart: listen(started),
      onFinish: listen(finished),
      upload: async (file) => {
        await ingestBytes(file);
      },
      _ingestBytes: ingestBytes,
      _pickFiles: pickFiles,
    };
  }

  useEffect(() => {
    let unsubscribe = null;
    let gone = false;
    const ingestPaths = async (paths) => {
      const { invoke } = await shell();
      for (const path of paths) {
        tellStart(baseName(path));
        try {
          tellFinish(await invoke('files_ingest', { path }));
        } catch (err) {
          console.error('[uploady-shim] ingest path failed', path, err);
        }
      }
    };
    (async () => {
      try {
        const { getCurrentWebview } = await shell();
        const stop = await getCurrentWebview().onDragDropEvent((event) => {
          const payload = event && event.payload;
          if (payload && payload.type === 'drop' && Array.isArray(payload.paths)) ingestPaths(payload.paths);
        });
        if (gone) stop();
        else unsubscribe = stop;
      } catch (err) {
        console.error('[uploady-shim] drop subscription failed', err);
      }
    })();
    return () => {
      gone = true;
      if (unsubscribe) unsubscribe();
    };
  }, []);

  return <IngestContext.Provider value={value.current}>{children}</IngestContext.Provider>;
}

const noUpload = async () => {};

export function useUpload() {
  const ctx = useContext(IngestContext);
  return { upload: ctx ? ctx.upload : noUpload };
}

function useListener(register, callback) {
  const ctx = useContext(IngestContext);
  const latest = useRef(callback);
  latest.current = callback;
  useEffect(() => {
    if (!ctx) return undefined;
    return ctx[register]((n) => latest.current(n));
  }, [ctx, register]);
}

export function useUploadFinished(callback) {
  useListener('onFinish', callback);
}

export function useUploadStarted(callback) {
  useListener('onStart', callback);
}

export function BrowseButton({ className, children, testId }) {
  const ctx = useContext(IngestContext);
  return (
    <button type="button" className={className} data-testid={testId} onClick={() => ctx && ctx._pickFiles(true)}>
      {children}
    </button>
  );
}

// Drops are taken window-wide by the provider; the area is only a container.
export function DropArea({ className, children }) {
  return <div className={className}>{children}</div>;
}

function hexToBytes(hex) {
  const out = new Uint8Array(hex.length / 2);
  for (let i = 0; i < out.length; i++) out[i] = parseInt(hex.slice(i * 2, i * 2 + 2), 16);
  return out;
}

function UploadWatcher({ onUploadingChange, onResponse }) {
  useUploadStarted(() => onUploadingChange && onUploadingChange(true));
  useUploadFinished((n) => {
    if (onUploadingChange) onUploadingChange(false);
    onResponse(n.uploadResponse);
  });
  return null;
}

export function ImageDropZone({ defaultValue, addFile, onUploadingChange, testId }) {
  const rpc = useConnectionStore((s) => s.rpc);
  const imgSrc = useConnectionStore((s) => s.backend.imgSrc);
  const [preview, setPreview] = useState(null);
  const id = testId || 'file-input';

  if (!rpc) return <div className="image-drop-zone">Connecting...</div>;

  const onResponse = (response) => {
    const { hash, type, name, size } = (response && response.data) || {};
    if (!hash) return;
    setPreview(hash);
    if (addFile) addFile({ hash: hexToBytes(hash), type, name, size });
  };
  const shown = preview || defaultValue;
  const browse = (
    <BrowseButton className="link-button" testId={`${id}-browse`}>
      browse
    </BrowseButton>
  );

  return (
    <FileIngestProvider>
      <UploadWatcher onUploadingChange={onUploadingChange} onResponse={onResponse} />
      <DropArea className="image-drop-zone">
        <div data-testid={id} className="image-drop-zone-inner">
          {shown ? (
            <>
              <img className="image-drop-preview" src={imgSrc(shown, { size: '720p' })} alt="Preview" />
              <p>Drop new image here or {browse}</p>
            </>
          ) : (
            <>
              <div className="image-drop-placeholder">
                <MdPhotoCamera aria-hidden="true" />
              </div>
              <p>Drop image here or {browse}</p>
              <p className="image-drop-hint">Supports JPG, PNG, WebP</p>
            </>
          )}
        </div>
      </DropArea>
    </FileIngestProvider>
  );
}
