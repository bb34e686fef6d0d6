// The one way screens add files: paths dropped on the window, files picked in
// the native picker, and browser files (pasted, for instance) all go to the
// backend's file store through the shell's ingest commands; listeners inside
// a FileIngestProvider hear "started" and "finished".
import { createContext, useContext, useEffect, useRef, useState } from 'react';
import { MdPhotoCamera } from 'react-icons/md';
import { useConnectionStore } from '../stores/connection.js';
import { useUiStore } from '../stores/ui.js';
import { checkPicture, decodesAsPicture } from '../lib/picture-check.js';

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

// A file that could not be added is told on screen, not only in the log.
function tellFailure(what, err) {
  const why = typeof err === 'string' ? err : (err && err.message) || 'unknown error';
  useUiStore.getState().toast.error(`${what}: ${why}`);
}

const IngestContext = createContext(null);

export function FileIngestProvider({ children }) {
  const started = useRef(new Set());
  const finished = useRef(new Set());

  const tellStart = (name) => started.current.forEach((l) => l({ file: { name } }));
  // picked: chosen in this provider's own picker (not dropped on the window).
  const tellFinish = (record, picked = false) =>
    finished.current.forEach((l) => l({ uploadResponse: { data: record }, file: { name: record.name }, picked }));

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
        tellFailure(`Could not add ${file.name || 'the file'}`, err);
        return null;
      }
    };
    // accept: MIME types the picker shows (["image/*"]), all files when absent.
    const pickFiles = async (multiple = true, accept) => {
      let records;
      try {
        const { invoke } = await shell();
        records = await invoke('files_pick', accept ? { multiple, accept } : { multiple });
      } catch (err) {
        console.error('[uploady-shim] files_pick failed', err);
        tellFailure('Could not add the chosen files', err);
        return;
      }
      for (const record of records || []) {
        tellStart(record.name);
        tellFinish(record, true);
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
          tellFailure(`Could not add ${baseName(path) || path}`, err);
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

export function BrowseButton({ className, children, testId, accept }) {
  const ctx = useContext(IngestContext);
  return (
    <button type="button" className={className} data-testid={testId} onClick={() => ctx && ctx._pickFiles(true, accept)}>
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

// Uploading lasts until the response's handling (the picture check) is over.
function UploadWatcher({ onUploadingChange, onResponse }) {
  useUploadStarted(() => onUploadingChange && onUploadingChange(true));
  useUploadFinished(async (n) => {
    try {
      await onResponse(n.uploadResponse);
    } finally {
      if (onUploadingChange) onUploadingChange(false);
    }
  });
  return null;
}

export const PICTURE_ACCEPT = ['image/*'];

// pictureOnly: only pictures (the picker shows images, and a file whose content is no
// picture is refused); false takes any file, as a generic file field does.
export function ImageDropZone({ defaultValue, addFile, onUploadingChange, testId, pictureOnly = true }) {
  const rpc = useConnectionStore((s) => s.rpc);
  const imgSrc = useConnectionStore((s) => s.backend.imgSrc);
  const [preview, setPreview] = useState(null);
  const [refusal, setRefusal] = useState(null);
  const [checking, setChecking] = useState(false);
  const id = testId || 'file-input';

  if (!rpc) return <div className="image-drop-zone">Connecting...</div>;

  // Only a file whose content is a picture takes the zone's place in the document.
  const onResponse = async (response) => {
    const record = (response && response.data) || {};
    const { hash, type, name, size } = record;
    if (!hash) return;
    setChecking(true);
    const refused = pictureOnly ? await checkPicture(record, imgSrc(hash, { size: 'square100' }), decodesAsPicture) : null;
    setChecking(false);
    setRefusal(refused);
    if (refused) return;
    setPreview(hash);
    if (addFile) addFile({ hash: hexToBytes(hash), type, name, size });
  };
  const shown = preview || defaultValue;
  const browse = (
    <BrowseButton className="link-button" testId={`${id}-browse`} accept={pictureOnly ? PICTURE_ACCEPT : undefined}>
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
          {checking && <p className="image-drop-hint">Checking the picture...</p>}
          {refusal && (
            <p className="form-error image-drop-error" role="alert" data-testid={`${id}-error`}>
              {refusal}
            </p>
          )}
        </div>
      </DropArea>
    </FileIngestProvider>
  );
}
