import { useRef, useState } from 'react';
import { MdAdd, MdDelete, MdDragIndicator, MdInfoOutline, MdLibraryMusic, MdMusicNote, MdPeople } from 'react-icons/md';
import { useConnectionStore } from '../../stores/connection.js';
import { useUiStore } from '../../stores/ui.js';
import { toHex } from '../../lib/bytes32.js';
import {
  currentAfterMove,
  currentAfterRemove,
  formatTrackTime,
  moveItem,
  newMemberList,
  plural,
  pullByFile,
  trackFromUpload,
} from '../../lib/media-lists.js';
import { sameHash, useDocumentList, withArray } from '../../hooks/document-list.js';
import { ingestFileBytes } from '../../components/FileIngest.jsx';
import { ListDetailLayout } from '../../components/ListDetailLayout.jsx';
import { MembersPanel } from '../../components/MembersPanel.jsx';
import { DocumentInspector } from '../inspector/DocumentInspector.jsx';
import { PlaylistPlayerBar } from './PlaylistPlayerBar.jsx';
import '../media-lists.css';

const isAudio = (f) => typeof f.type === 'string' && f.type.startsWith('audio/');

const PLAYLISTS = {
  method: 'playlist.list',
  args: (uid) => [uid],
  normalize: withArray('tracks'),
  loadError: 'Error loading playlists:',
  create: {
    type: 'playlist',
    build: (uid, name) => newMemberList(uid, name, 'tracks'),
    logText: 'Error creating playlist:',
    toastText: 'Failed to create playlist',
  },
};

export function MusicScreen() {
  const rpc = useConnectionStore((s) => s.rpc);
  const { toast, modal } = useUiStore();
  const {
    items: playlists,
    selected,
    setSelected,
    reload: load,
    name,
    setName,
    creating,
    create,
    uid,
  } = useDocumentList(PLAYLISTS);
  const [current, setCurrent] = useState(null);
  const [adding, setAdding] = useState(false);
  const [dropHover, setDropHover] = useState(false);
  // The dragged row lives in a ref too: a dragover can come before React has
  // re-rendered after the dragstart, and its handler must already see the drag.
  const [dragged, setDraggedState] = useState(null);
  const draggedRef = useRef(null);
  const setDragged = (i) => {
    draggedRef.current = i;
    setDraggedState(i);
  };
  const [dragTarget, setDragTarget] = useState(null);
  const fileInput = useRef(null);
  const rows = useRef(new Map());

  const addTrack = async (file) => {
    let record;
    try {
      record = await ingestFileBytes(file);
    } catch (err) {
      console.error('Upload error:', err);
      toast.error('Upload failed', err);
      return;
    }
    const [err] = await rpc.request('document.edit', [uid, { hash: selected.hash }, { $push: { tracks: trackFromUpload(record, file) } }]);
    if (err) {
      console.error('Edit error:', err);
      toast.error('Failed to add track', err);
    }
  };

  const addTracks = async (files) => {
    if (!rpc || !uid || !selected || files.length === 0) return;
    setAdding(true);
    try {
      for (const f of files) await addTrack(f);
    } finally {
      setAdding(false);
      if (fileInput.current) fileInput.current.value = '';
    }
  };

  const removeTrack = async (index) => {
    const track = selected.tracks[index];
    if (!rpc || !uid || !track) return;
    const [err] = await rpc.request('document.edit', [uid, { hash: selected.hash }, pullByFile('tracks', track.file.hash)]);
    if (err) {
      console.error('Remove track error:', err);
      toast.error('Failed to remove track', err);
      return;
    }
    setCurrent((c) => currentAfterRemove(c, index));
  };

  const clearDrag = () => {
    setDragged(null);
    setDragTarget(null);
  };

  const dropOnRow = async (target) => {
    const from = draggedRef.current;
    clearDrag();
    if (from === null || from === target || !selected || !rpc || !uid) return;
    const order = moveItem(selected.tracks, from, target);
    setCurrent((c) => currentAfterMove(c, from, target));
    const [err] = await rpc.request('document.edit', [uid, { hash: selected.hash }, { $set: { tracks: order } }]);
    if (err) {
      console.error('Reorder error:', err);
      toast.error('Failed to reorder tracks', err);
    }
  };

  const onDropFiles = async (ev) => {
    ev.preventDefault();
    setDropHover(false);
    if (draggedRef.current !== null || !selected) return;
    const files = Array.from((ev.dataTransfer && ev.dataTransfer.files) || []).filter(isAudio);
    await addTracks(files);
  };

  const select = (p) => {
    setSelected(p);
    setCurrent(null);
  };

  const tracks = selected ? selected.tracks : [];
  const next = () => setCurrent((c) => (c === null ? c : c + 1 < tracks.length ? c + 1 : null));
  const prev = () => setCurrent((c) => (c === null || c === 0 ? c : c - 1));
  const showCurrent = () => {
    const el = rows.current.get(current);
    if (el && el.scrollIntoView) el.scrollIntoView({ behavior: 'smooth', block: 'nearest' });
  };
  const inspect = (hash) => modal.open(<DocumentInspector hash={hash} />);
  const openMembers = () =>
    modal.open(
      <MembersPanel
        contextType="playlist"
        contextHash={selected.hash}
        contextName={selected.name}
        members={selected.members || []}
        write={selected.write}
        onMembersChanged={load}
      />,
    );

  const listPane = (
    <div className="media-list-sidebar" data-testid="music-sidebar">
      <header className="media-list-header">
        <MdLibraryMusic />
        <h2>Playlists</h2>
      </header>
      <form
        className="media-list-create"
        onSubmit={(ev) => {
          ev.preventDefault();
          create();
        }}
      >
        <input
          value={name}
          placeholder="New playlist name..."
          data-testid="playlist-name-input"
          onChange={(ev) => setName(ev.target.value)}
        />
        <button type="submit" aria-label="Create playlist" data-testid="playlist-create-button" disabled={creating || !name.trim()}>
          <MdAdd />
        </button>
      </form>
      {playlists.length === 0 ? (
        <p className="media-list-empty" data-testid="playlists-empty">
          <MdMusicNote /> No playlists yet.
        </p>
      ) : (
        <ul className="media-list-items">
          {playlists.map((p) => {
            const hex = toHex(p.hash);
            return (
              <li
                key={hex}
                className={`media-list-item${selected && sameHash(selected.hash, p.hash) ? ' selected' : ''}`}
                data-testid={`playlist-item-${hex.slice(0, 8)}`}
                onClick={() => select(p)}
              >
                <span className="media-list-item-name">{p.name}</span>
                <span className="media-list-item-count">{plural(p.tracks.length, 'track')}</span>
                <button
                  type="button"
                  className="media-list-inspect"
                  title="Inspect"
                  aria-label="Inspect"
                  onClick={(ev) => {
                    ev.stopPropagation();
                    inspect(p.hash);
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

  const trackRows = tracks.map((t, i) => (
    <li
      key={i}
      ref={(el) => (el ? rows.current.set(i, el) : rows.current.delete(i))}
      className={`track-item${i === current ? ' current' : ''}${dragTarget === i && dragged !== i ? ' drop-target' : ''}`}
      data-testid={`track-item-${i}`}
      draggable
      onDragStart={(ev) => {
        setDragged(i);
        if (ev.dataTransfer) ev.dataTransfer.effectAllowed = 'move';
      }}
      onDragOver={(ev) => {
        if (draggedRef.current === null) return;
        ev.preventDefault();
        setDragTarget(i);
      }}
      onDrop={(ev) => {
        if (draggedRef.current === null) return;
        ev.preventDefault();
        ev.stopPropagation();
        dropOnRow(i);
      }}
      onDragEnd={clearDrag}
    >
      <MdDragIndicator className="track-handle" />
      <div className="track-info" data-testid={`track-select-${i}`} onClick={() => setCurrent(i)}>
        <span className="track-number">{i === current ? <MdMusicNote /> : i + 1}</span>
        <span className="track-title">{t.title}</span>
        {t.artist ? <span className="track-artist">{t.artist}</span> : null}
        <span className="track-duration">{formatTrackTime(t.duration)}</span>
      </div>
      <button type="button" title="Remove track" aria-label="Remove track" data-testid={`track-remove-${i}`} onClick={() => removeTrack(i)}>
        <MdDelete />
      </button>
      <button type="button" title="Inspect" aria-label="Inspect" onClick={() => inspect(selected.hash)}>
        <MdInfoOutline />
      </button>
    </li>
  ));

  const currentTrack = selected && current !== null ? tracks[current] : null;
  const detailPane = (
    <div
      className={`media-list-detail${dropHover ? ' drop-hover' : ''}`}
      data-testid="music-detail"
      onDragOver={(ev) => {
        if (!selected) return;
        ev.preventDefault();
        if (draggedRef.current === null) setDropHover(true);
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
            <button type="button" data-testid="playlist-members-button" onClick={openMembers}>
              <MdPeople /> {plural((selected.members || []).length, 'member')}
            </button>
            <button
              type="button"
              className="btn-primary"
              data-testid="add-track-button"
              disabled={adding}
              onClick={() => fileInput.current && fileInput.current.click()}
            >
              {adding ? 'Uploading...' : 'Add Track'}
            </button>
            <input
              ref={fileInput}
              type="file"
              accept="audio/*"
              multiple
              hidden
              data-testid="track-file-input"
              onChange={(ev) => addTracks(Array.from(ev.target.files || []))}
            />
          </header>
          {tracks.length === 0 ? (
            <p className="media-list-empty" data-testid="tracks-empty">
              <MdMusicNote /> No tracks yet. Drop audio files here or click Add Track.
            </p>
          ) : (
            <ol className="track-list">{trackRows}</ol>
          )}
          {currentTrack ? (
            <PlaylistPlayerBar
              key={toHex(currentTrack.file.hash)}
              track={currentTrack}
              trackIndex={current}
              trackCount={tracks.length}
              onNext={next}
              onPrev={prev}
              onTrackClick={showCurrent}
            />
          ) : null}
        </>
      ) : (
        <p className="media-list-empty" data-testid="no-playlist-selected">
          <MdLibraryMusic /> Select a playlist to view tracks.
        </p>
      )}
    </div>
  );

  return (
    <div className="media-list-screen" data-testid="music-screen">
      <ListDetailLayout list={listPane} detail={detailPane} selected={Boolean(selected)} onBack={() => select(null)} />
    </div>
  );
}
