import { useRef, useState } from 'react';
import { MdAdd, MdDelete, MdInfoOutline, MdPeople, MdPhotoLibrary } from 'react-icons/md';
import { useConnectionStore } from '../../stores/connection.js';
import { useUiStore } from '../../stores/ui.js';
import { toHex } from '../../lib/bytes32.js';
import { newMemberList, photoFromUpload, plural, pullByFile } from '../../lib/media-lists.js';
import { sameHash, useDocumentList, withArray } from '../../hooks/document-list.js';
import { ingestFileBytes } from '../../components/FileIngest.jsx';
import { ListDetailLayout } from '../../components/ListDetailLayout.jsx';
import { MembersPanel } from '../../components/MembersPanel.jsx';
import { DocumentInspector } from '../inspector/DocumentInspector.jsx';
import { ImageViewer, MediaImage } from '../../components/MediaViewers.jsx';
import '../media-lists.css';

const isImage = (f) => typeof f.type === 'string' && f.type.startsWith('image/');

const ALBUMS = {
  method: 'album.list',
  args: (uid) => [uid],
  normalize: withArray('photos'),
  loadError: 'Error loading albums:',
  create: {
    type: 'album',
    build: (uid, name) => newMemberList(uid, name, 'photos'),
    logText: 'Error creating album:',
    toastText: 'Failed to create album',
  },
};

export function AlbumsScreen() {
  const rpc = useConnectionStore((s) => s.rpc);
  const { toast, modal } = useUiStore();
  const { items: albums, selected, setSelected, reload: load, name, setName, creating, create, uid } = useDocumentList(ALBUMS);
  const [adding, setAdding] = useState(false);
  const [dropHover, setDropHover] = useState(false);
  const fileInput = useRef(null);

  const addPhoto = async (file) => {
    let record;
    try {
      record = await ingestFileBytes(file);
    } catch (err) {
      console.error('Upload error:', err);
      toast.error('Upload failed', err);
      return;
    }
    const [err] = await rpc.request('document.edit', [uid, { hash: selected.hash }, { $push: { photos: photoFromUpload(record, file) } }]);
    if (err) {
      console.error('Edit error:', err);
      toast.error('Failed to add photo', err);
    }
  };

  const addPhotos = async (files) => {
    if (!rpc || !uid || !selected || files.length === 0) return;
    setAdding(true);
    try {
      for (const f of files) await addPhoto(f);
    } finally {
      setAdding(false);
      if (fileInput.current) fileInput.current.value = '';
    }
  };

  const removePhoto = async (photo) => {
    if (!rpc || !uid) return;
    const [err] = await rpc.request('document.edit', [uid, { hash: selected.hash }, pullByFile('photos', photo.file.hash)]);
    if (err) {
      console.error('Remove photo error:', err);
      toast.error('Failed to remove photo', err);
    }
  };

  const onDropFiles = async (ev) => {
    ev.preventDefault();
    setDropHover(false);
    if (!selected) return;
    await addPhotos(Array.from((ev.dataTransfer && ev.dataTransfer.files) || []).filter(isImage));
  };

  const inspect = (hash) => modal.open(<DocumentInspector hash={hash} />);
  const view = (index) =>
    modal.open(
      <ImageViewer
        images={selected.photos.map((p) => ({ name: p.file.name, hash: p.file.hash, type: p.file.type }))}
        startIndex={index}
      />,
    );
  const openMembers = () =>
    modal.open(
      <MembersPanel
        contextType="album"
        contextHash={selected.hash}
        contextName={selected.name}
        members={selected.members || []}
        write={selected.write}
        onMembersChanged={load}
      />,
    );

  const listPane = (
    <div className="media-list-sidebar" data-testid="albums-sidebar">
      <header className="media-list-header">
        <MdPhotoLibrary />
        <h2>Albums</h2>
      </header>
      <form
        className="media-list-create"
        onSubmit={(ev) => {
          ev.preventDefault();
          create();
        }}
      >
        <input value={name} placeholder="New album name..." data-testid="album-name-input" onChange={(ev) => setName(ev.target.value)} />
        <button type="submit" aria-label="Create album" data-testid="album-create-button" disabled={creating || !name.trim()}>
          <MdAdd />
        </button>
      </form>
      {albums.length === 0 ? (
        <p className="media-list-empty" data-testid="albums-empty">
          <MdPhotoLibrary /> No albums yet.
        </p>
      ) : (
        <ul className="media-list-items">
          {albums.map((a) => {
            const hex = toHex(a.hash);
            return (
              <li
                key={hex}
                className={`media-list-item${selected && sameHash(selected.hash, a.hash) ? ' selected' : ''}`}
                data-testid={`album-item-${hex.slice(0, 8)}`}
                onClick={() => setSelected(a)}
              >
                <span className="media-list-item-name">{a.name}</span>
                <span className="media-list-item-count">{plural(a.photos.length, 'photo')}</span>
                <button
                  type="button"
                  className="media-list-inspect"
                  title="Inspect"
                  aria-label="Inspect"
                  onClick={(ev) => {
                    ev.stopPropagation();
                    inspect(a.hash);
                  }}
                >
                  <MdInfoOutline />
                </button>
              </li>
            );
          })}
        </ul>
      )}
    </div>
  );

  const photos = selected ? selected.photos : [];
  const detailPane = (
    <div
      className={`media-list-detail${dropHover ? ' drop-hover' : ''}`}
      data-testid="album-detail"
      onDragOver={(ev) => {
        if (!selected) return;
        ev.preventDefault();
        setDropHover(true);
      }}
      onDragLeave={() => setDropHover(false)}
      onDrop={onDropFiles}
    >
      {selected ? (
        <>
          <header className="media-list-detail-header">
            <div>
              <h2>{selected.name}</h2>
              {selected.description ? <p className="media-list-description">{selected.description}</p> : null}
            </div>
            <button type="button" data-testid="album-members-button" onClick={openMembers}>
              <MdPeople /> {plural((selected.members || []).length, 'member')}
            </button>
            <button
              type="button"
              className="btn-primary"
              data-testid="add-photos-button"
              disabled={adding}
              onClick={() => fileInput.current && fileInput.current.click()}
            >
              {adding ? 'Uploading...' : 'Add Photos'}
            </button>
            <input
              ref={fileInput}
              type="file"
              accept="image/*"
              multiple
              hidden
              data-testid="photo-file-input"
              onChange={(ev) => addPhotos(Array.from(ev.target.files || []))}
            />
          </header>
          {photos.length === 0 ? (
            <p className="media-list-empty" data-testid="photos-empty">
              <MdPhotoLibrary /> No photos yet. Drop images here or click Add Photos.
            </p>
          ) : (
            <div className="photo-grid" data-testid="photo-grid">
              {photos.map((p, i) => (
                <div
                  key={i}
                  className="photo-cell"
                  role="img"
                  aria-label={p.file.name}
                  data-testid={`photo-cell-${i}`}
                  onClick={() => view(i)}
                >
                  <MediaImage hash={p.file.hash} size="720p" variant="banner" className="photo-image" alt={p.file.name} />
                  <div className="photo-actions">
                    <button
                      type="button"
                      title="Remove photo"
                      aria-label="Remove photo"
                      data-testid={`photo-remove-${i}`}
                      onClick={(ev) => {
                        ev.stopPropagation();
                        removePhoto(p);
                      }}
                    >
                      <MdDelete />
                    </button>
                    <button
                      type="button"
                      title="Inspect"
                      aria-label="Inspect"
                      data-testid={`photo-inspect-${i}`}
                      onClick={(ev) => {
                        ev.stopPropagation();
                        inspect(selected.hash);
                      }}
                    >
                      <MdInfoOutline />
                    </button>
                  </div>
                </div>
              ))}
            </div>
          )}
        </>
      ) : (
        <p className="media-list-empty" data-testid="no-album-selected">
          <MdPhotoLibrary /> Select an album to view photos.
        </p>
      )}
    </div>
  );

  return (
    <div className="media-list-screen" data-testid="albums-screen">
      <ListDetailLayout list={listPane} detail={detailPane} selected={Boolean(selected)} onBack={() => setSelected(null)} />
    </div>
  );
}
