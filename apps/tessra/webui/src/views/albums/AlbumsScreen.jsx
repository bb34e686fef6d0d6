import { MdDelete, MdInfoOutline, MdPhotoLibrary } from 'react-icons/md';
import { useConnectionStore } from '../../stores/connection.js';
import { useUiStore } from '../../stores/ui.js';
import { newMemberList, photoFromUpload, plural, pullByFile } from '../../lib/media-lists.js';
import * as backend from '../../lib/backend.js';
import { useDocumentList, withArray } from '../../hooks/document-list.js';
import { useFileDrop } from '../../hooks/file-drop.js';
import { ListDetailLayout } from '../../components/ListDetailLayout.jsx';
import { ImageViewer, MediaImage } from '../../components/MediaViewers.jsx';
import { DocumentInspector } from '../inspector/DocumentInspector.jsx';
import { MediaListDetail, MediaListSidebar } from '../media-lists/MediaListPanes.jsx';
import { useMediaUpload } from '../media-lists/media-upload.js';

const isImage = (f) => typeof f.type === 'string' && f.type.startsWith('image/');

const ALBUMS = {
  list: backend.albumList,
  normalize: withArray('photos'),
  loadError: 'Error loading albums:',
  create: {
    type: 'album',
    build: (uid, name) => newMemberList(uid, name, 'photos'),
    logText: 'Error creating album:',
    toastText: 'Failed to create album',
  },
};

const ADD_PHOTOS = { label: 'Add Photos', testId: 'add-photos-button', accept: 'image/*', inputTestId: 'photo-file-input' };

// The album list, the selected album's photos and what the user does with them.
function useAlbums() {
  const rpc = useConnectionStore((s) => s.rpc);
  const list = useDocumentList(ALBUMS);
  const { selected, uid } = list;
  const upload = useMediaUpload({ uid, selected, field: 'photos', toEntry: photoFromUpload, failText: 'Failed to add photo', picture: true });
  const drop = useFileDrop({ enabled: Boolean(selected), accept: isImage, onFiles: upload.addFiles });
  const { modal, toast } = useUiStore();

  const removePhoto = async (photo) => {
    if (!rpc || !uid) return;
    const [err] = await backend.documentEdit(rpc, uid, { hash: selected.hash }, pullByFile('photos', photo.file.hash));
    if (err) {
      console.error('Remove photo error:', err);
      toast.error('Failed to remove photo', err);
    }
  };
  const inspect = (hash) => modal.open(<DocumentInspector hash={hash} />);
  const view = (index) =>
    modal.open(
      <ImageViewer
        images={selected.photos.map((p) => ({ name: p.file.name, hash: p.file.hash, type: p.file.type }))}
        startIndex={index}
      />,
    );
  return { list, upload, drop, removePhoto, inspect, view };
}

function PhotoGrid({ photos, onView, onRemove, onInspect }) {
  return (
    <div className="photo-grid" data-testid="photo-grid">
      {photos.map((p, i) => (
        <div key={i} className="photo-cell" role="img" aria-label={p.file.name} data-testid={`photo-cell-${i}`} onClick={() => onView(i)}>
          <MediaImage hash={p.file.hash} name={p.file.name} size="720p" variant="banner" className="photo-image" alt={p.file.name} />
          <div className="photo-actions">
            <button
              type="button"
              title="Remove photo"
              aria-label="Remove photo"
              data-testid={`photo-remove-${i}`}
              onClick={(ev) => {
                ev.stopPropagation();
                onRemove(p);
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
                onInspect();
              }}
            >
              <MdInfoOutline />
            </button>
          </div>
        </div>
      ))}
    </div>
  );
}

export function AlbumsScreen() {
  const { list, upload, drop, removePhoto, inspect, view } = useAlbums();
  const { selected, setSelected } = list;
  const photos = selected ? selected.photos : [];

  const listPane = (
    <MediaListSidebar
      testId="albums-sidebar"
      noun="album"
      title="Albums"
      icon={<MdPhotoLibrary />}
      emptyIcon={<MdPhotoLibrary />}
      placeholder="New album name..."
      list={list}
      count={(a) => plural(a.photos.length, 'photo')}
      onSelect={setSelected}
      onInspect={inspect}
    />
  );
  const none = (
    <p className="media-list-empty" data-testid="no-album-selected">
      <MdPhotoLibrary /> Select an album to view photos.
    </p>
  );
  const detailPane = (
    <MediaListDetail testId="album-detail" noun="album" list={list} upload={upload} drop={drop} add={ADD_PHOTOS} none={none}>
      {photos.length === 0 ? (
        <p className="media-list-empty" data-testid="photos-empty">
          <MdPhotoLibrary /> No photos yet. Drop images here or click Add Photos.
        </p>
      ) : (
        <PhotoGrid photos={photos} onView={view} onRemove={removePhoto} onInspect={() => inspect(selected.hash)} />
      )}
    </MediaListDetail>
  );

  return (
    <div className="media-list-screen" data-testid="albums-screen">
      <ListDetailLayout list={listPane} detail={detailPane} selected={Boolean(selected)} onBack={() => setSelected(null)} />
    </div>
  );
}
