// The one way screens add files: paths dropped on the window, files picked in
// the native picker, and browser files (pasted, for instance) all go to the
// backend's file store through the shell's ingest commands; listeners inside
// a FileIngestProvider hear "started" and "finished". A provider for pictures asks
// the backend to keep only content that decodes as a picture: the one picture check,
// made before a file enters the store.
import { createContext, useContext, useEffect, useRef, useState } from 'react';
import { MdPhotoCamera } from 'react-icons/md';
import { useConnectionStore } from '../stores/connection.js';
import { useUiStore } from '../stores/ui.js';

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

// picture: the backend refuses content that is no picture, with the message to show.
export async function ingestFileBytes(file, picture = false) {
  const bytes = new Uint8Array(await file.arrayBuffer());
  const { invoke } = await shell();
  const headers = { 'x-file-name': headerValue(file.name), 'x-file-type': headerValue(file.type) };
  if (picture) headers['x-file-picture'] = '1';
  return invoke('files_ingest_bytes', bytes, { headers });
}

export const PICTURE_ACCEPT = ['image/*'];

function failureText(err) {
  return typeof err === 'string' ? err : (err && err.message) || 'unknown error';
}

function baseName(path) {
  const i = path.lastIndexOf('/');
  return i < 0 ? path : path.slice(i + 1);
}

// A file that could not be added is told on screen, not only in the log.
function tellFailure(what, err) {
  useUiStore.getState().toast.error(`${what}: ${failureText(err)}`);
}

const IngestContext = createContext(null);

// pictures: only pictures are taken (the picker shows images). onRefused(text, how):
// told in place of a toast why a file was not taken; how is "picked", "dropped" or
// "added" (a browser file).
export function FileIngestProvider({ children, pictures = false, onRefused }) {
  const started = useRef(new Set());
  const finished = useRef(new Set());
  const options = useRef({ pictures, onRefused });
  options.current = { pictures, onRefused };
  // A file not taken ends its upload too, with no record, so nobody waits on it.
  const refuse = (what, err, how, name) => {
    finished.current.forEach((l) => l({ uploadResponse: { data: null }, file: { name }, picked: how === 'picked' }));
    const { onRefused: told } = options.current;
    if (told) told(failureText(err), how);
    else tellFailure(what, err);
  };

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
        const record = await ingestFileBytes(file, options.current.pictures);
        tellFinish(record);
        return record;
      } catch (err) {
        console.error('[uploady-shim] ingest bytes failed', file.name, err);
        refuse(`Could not add ${file.name || 'the file'}`, err, 'added', file.name);
        return null;
      }
    };
    // accept: MIME types the picker shows (["image/*"]), all files when absent.
    const pickFiles = async (multiple = true, given) => {
      const accept = given || (options.current.pictures ? PICTURE_ACCEPT : undefined);
      let records;
      try {
        const { invoke } = await shell();
        records = await invoke('files_pick', accept ? { multiple, accept } : { multiple });
      } catch (err) {
        console.error('[uploady-shim] files_pick failed', err);
        refuse('Could not add the chosen files', err, 'picked');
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
          tellFinish(await invoke('files_ingest', options.current.pictures ? { path, picture: true } : { path }));
        } catch (err) {
          console.error('[uploady-shim] ingest path failed', path, err);
          refuse(`Could not add ${baseName(path) || path}`, err, 'dropped', baseName(path));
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

// label: the accessible name, for a button that shows only an icon.
export function BrowseButton({ className, children, testId, accept, label }) {
  const ctx = useContext(IngestContext);
  return (
    <button type="button" className={className} data-testid={testId} aria-label={label} title={label}
      onClick={() => ctx && ctx._pickFiles(true, accept)}>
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

// pictureOnly: only pictures (the picker shows images, and the backend refuses a file
// whose content is no picture); false takes any file, as a generic file field does.
// banner: the preview is drawn wide and square-cornered, as a banner shows.
export function ImageDropZone({ defaultValue, addFile, onUploadingChange, testId, pictureOnly = true, banner = false }) {
  const rpc = useConnectionStore((s) => s.rpc);
  const imgSrc = useConnectionStore((s) => s.backend.imgSrc);
  const [preview, setPreview] = useState(null);
  const [refusal, setRefusal] = useState(null);
  const id = testId || 'file-input';

  if (!rpc) return <div className="image-drop-zone">Connecting...</div>;

  const onResponse = async (response) => {
    const record = (response && response.data) || {};
    const { hash, type, name, size } = record;
    if (!hash) return;
    setRefusal(null);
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
    <FileIngestProvider pictures={pictureOnly} onRefused={pictureOnly ? setRefusal : undefined}>
      <UploadWatcher onUploadingChange={onUploadingChange} onResponse={onResponse} />
      <DropArea className={banner ? 'image-drop-zone banner' : 'image-drop-zone'}>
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
