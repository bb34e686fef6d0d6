import { useRef, useState } from 'react';
import { MdDelete, MdDragIndicator, MdInfoOutline, MdLibraryMusic, MdMusicNote } from 'react-icons/md';
import { useConnectionStore } from '../../stores/connection.js';
import { useUiStore } from '../../stores/ui.js';
import { toHex } from '../../lib/bytes32.js';
import { canPerformAction } from '../../lib/permissions.js';
import * as backend from '../../lib/backend.js';
import {
  currentAfterMove,
  currentAfterRemove,
  formatTrackTime,
  moveItem,
  newMemberList,
  plural,
  pullByFile,
} from '../../lib/media-lists.js';
import { useDocumentList, withArray } from '../../hooks/document-list.js';
import { useFileDrop } from '../../hooks/file-drop.js';
import { ListDetailLayout } from '../../components/ListDetailLayout.jsx';
import { DocumentInspector } from '../inspector/DocumentInspector.jsx';
import { MediaListDetail, MediaListSidebar } from '../media-lists/MediaListPanes.jsx';
import { useMediaUpload } from '../media-lists/media-upload.js';
import { PlaylistPlayerBar } from './PlaylistPlayerBar.jsx';
import { trackEntry } from './track-entry.js';

const isAudio = (f) => typeof f.type === 'string' && f.type.startsWith('audio/');

const PLAYLISTS = {
  list: backend.playlistList,
  normalize: withArray('tracks'),
  loadError: 'Error loading playlists:',
  create: {
    type: 'playlist',
    build: (uid, name) => newMemberList(uid, name, 'tracks'),
    logText: 'Error creating playlist:',
    toastText: 'Failed to create playlist',
  },
};

const ADD_TRACK = { label: 'Add Track', testId: 'add-track-button', accept: 'audio/*', inputTestId: 'track-file-input' };

// Reordering by dragging rows. The dragged row lives in a ref too: a dragover can come
// before React has re-rendered after the dragstart, and its handler must already see the drag.
function useRowDrag() {
  const [dragged, setDraggedState] = useState(null);
  const draggedRef = useRef(null);
  const [dragTarget, setDragTarget] = useState(null);
  const setDragged = (i) => {
    draggedRef.current = i;
    setDraggedState(i);
  };
  const clear = () => {
    setDragged(null);
    setDragTarget(null);
  };
  return { dragged, draggedRef, dragTarget, setDragged, setDragTarget, clear, active: () => draggedRef.current !== null };
}

// The playlists, the selected one's tracks, the playing track and the edits.
function useMusic() {
  const rpc = useConnectionStore((s) => s.rpc);
  const { toast, modal } = useUiStore();
  const list = useDocumentList(PLAYLISTS);
  const { selected, setSelected, uid } = list;
  const [current, setCurrent] = useState(null);
  const drag = useRowDrag();
  const upload = useMediaUpload({ uid, selected, field: 'tracks', toEntry: trackEntry, failText: 'Failed to add track' });
  const drop = useFileDrop({ enabled: Boolean(selected), accept: isAudio, onFiles: upload.addFiles, innerDrag: drag.active });
  const rows = useRef(new Map());

  const removeTrack = async (index) => {
    const track = selected.tracks[index];
    if (!rpc || !uid || !track) return;
    const [err] = await backend.documentEdit(rpc, uid, { hash: selected.hash }, pullByFile('tracks', track.file.hash));
    if (err) {
      console.error('Remove track error:', err);
      toast.error('Failed to remove track', err);
      return;
    }
    setCurrent((c) => currentAfterRemove(c, index));
  };

  const dropOnRow = async (target) => {
    const from = drag.draggedRef.current;
    drag.clear();
    if (from === null || from === target || !selected || !rpc || !uid) return;
    const order = moveItem(selected.tracks, from, target);
    setCurrent((c) => currentAfterMove(c, from, target));
    const [err] = await backend.documentEdit(rpc, uid, { hash: selected.hash }, { $set: { tracks: order } });
    if (err) {
      console.error('Reorder error:', err);
      toast.error('Failed to reorder tracks', err);
    }
  };

  const select = (p) => {
    setSelected(p);
    setCurrent(null);
  };

  const tracks = selected ? selected.tracks : [];
  // Only those the playlist's rules let remove a track see the button.
  const mayRemove = Boolean(selected && uid && canPerformAction(selected, 'tracks.remove', uid));
  const next = () => setCurrent((c) => (c === null ? c : c + 1 < tracks.length ? c + 1 : null));
  const prev = () => setCurrent((c) => (c === null || c === 0 ? c : c - 1));
  const showCurrent = () => {
    const el = rows.current.get(current);
    if (el && el.scrollIntoView) el.scrollIntoView({ behavior: 'smooth', block: 'nearest' });
  };
  const inspect = (hash) => modal.open(<DocumentInspector hash={hash} />);
  return { list, upload, drop, drag, rows, tracks, current, setCurrent, mayRemove, removeTrack, dropOnRow, select, next, prev, showCurrent, inspect };
}

function TrackList({ tracks, current, drag, rows, onSelect, onDropOnRow, onRemove, onInspect }) {
  // onRemove is null for someone who may not remove tracks.
  const { dragged, dragTarget, draggedRef } = drag;
  return (
    <ol className="track-list">
      {tracks.map((t, i) => (
        <li
          key={i}
          ref={(el) => (el ? rows.current.set(i, el) : rows.current.delete(i))}
          className={`track-item${i === current ? ' current' : ''}${dragTarget === i && dragged !== i ? ' drop-target' : ''}`}
          data-testid={`track-item-${i}`}
          draggable
          onDragStart={(ev) => {
            drag.setDragged(i);
            if (ev.dataTransfer) ev.dataTransfer.effectAllowed = 'move';
          }}
          onDragOver={(ev) => {
            if (draggedRef.current === null) return;
            ev.preventDefault();
            drag.setDragTarget(i);
          }}
          onDrop={(ev) => {
            if (draggedRef.current === null) return;
            ev.preventDefault();
            ev.stopPropagation();
            onDropOnRow(i);
          }}
          onDragEnd={drag.clear}
        >
          <MdDragIndicator className="track-handle" />
          <div className="track-info" data-testid={`track-select-${i}`} onClick={() => onSelect(i)}>
            <span className="track-number">{i === current ? <MdMusicNote /> : i + 1}</span>
            <span className="track-title">{t.title}</span>
            {t.artist ? <span className="track-artist">{t.artist}</span> : null}
            <span className="track-duration">{formatTrackTime(t.duration)}</span>
          </div>
          {onRemove ? (
            <button type="button" title="Remove track" aria-label="Remove track" data-testid={`track-remove-${i}`} onClick={() => onRemove(i)}>
              <MdDelete />
            </button>
          ) : null}
          <button type="button" title="Inspect" aria-label="Inspect" onClick={onInspect}>
            <MdInfoOutline />
          </button>
        </li>
      ))}
    </ol>
  );
}

export function MusicScreen() {
  const music = useMusic();
  const { list, tracks, current } = music;
  const { selected } = list;

  const listPane = (
    <MediaListSidebar
      testId="music-sidebar"
      noun="playlist"
      title="Playlists"
      icon={<MdLibraryMusic />}
      emptyIcon={<MdMusicNote />}
      placeholder="New playlist name..."
      list={list}
      count={(p) => plural(p.tracks.length, 'track')}
      onSelect={music.select}
      onInspect={music.inspect}
    />
  );

  const currentTrack = selected && current !== null ? tracks[current] : null;
  const none = (
    <p className="media-list-empty" data-testid="no-playlist-selected">
      <MdLibraryMusic /> Select a playlist to view tracks.
    </p>
  );
  const detailPane = (
    <MediaListDetail testId="music-detail" noun="playlist" list={list} upload={music.upload} drop={music.drop} add={ADD_TRACK} none={none}>
      {tracks.length === 0 ? (
        <p className="media-list-empty" data-testid="tracks-empty">
          <MdMusicNote /> No tracks yet. Drop audio files here or click Add Track.
        </p>
      ) : (
        <TrackList
          tracks={tracks}
          current={current}
          drag={music.drag}
          rows={music.rows}
          onSelect={music.setCurrent}
          onDropOnRow={music.dropOnRow}
          onRemove={music.mayRemove ? music.removeTrack : null}
          onInspect={() => music.inspect(selected.hash)}
        />
      )}
      {currentTrack ? (
        <PlaylistPlayerBar
          key={toHex(currentTrack.file.hash)}
          track={currentTrack}
          trackIndex={current}
          trackCount={tracks.length}
          onNext={music.next}
          onPrev={music.prev}
          onTrackClick={music.showCurrent}
        />
      ) : null}
    </MediaListDetail>
  );

  return (
    <div className="media-list-screen" data-testid="music-screen">
      <ListDetailLayout list={listPane} detail={detailPane} selected={Boolean(selected)} onBack={() => music.select(null)} />
    </div>
  );
}
