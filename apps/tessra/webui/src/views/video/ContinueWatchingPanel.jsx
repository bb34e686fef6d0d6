// Media with a saved position: the ones still in progress, then the ones
// watched. Positions are read once per opening; a player resumes at them.
import { useEffect, useState } from 'react';
import { MdMusicNote, MdPlayArrow, MdVideoLibrary } from 'react-icons/md';
import { useConnectionStore } from '../../stores/connection.js';
import { useUiStore } from '../../stores/ui.js';
import { hexToId } from '../../lib/media-lists.js';
import { isWatched, progressPercent, splitProgress } from '../../lib/channels.js';
import * as backend from '../../lib/backend.js';
import { AudioPlayer, formatTime, VideoAttachment } from '../../components/MediaViewers.jsx';
import './video.css';

function Entry({ record }) {
  const modal = useUiStore((s) => s.modal);
  const audio = record.type === 'audio';
  const percent = progressPercent(record);
  const time = record.duration ? `${formatTime(record.progress)} / ${formatTime(record.duration)}` : formatTime(record.progress);
  const play = () => {
    const hash = hexToId(record.hash);
    if (audio) modal.open(<AudioPlayer hash={hash} name={record.name || 'Audio'} />);
    else modal.open(<VideoAttachment hash={hash} name={record.name} />);
  };
  return (
    <li className="watch-entry" data-testid={`watch-entry-${record.hash.slice(0, 8)}`}>
      {audio ? <MdMusicNote /> : <MdVideoLibrary />}
      <span className="watch-entry-name">{record.name || `${record.hash.slice(0, 8)}...`}</span>
      <span className="media-bar">
        <span style={{ width: `${percent}%` }} />
      </span>
      <span className="watch-entry-time">{time}</span>
      {(record.type === 'video' || audio) && (
        <button type="button" title={isWatched(record) ? 'Watch again' : 'Resume playback'} onClick={play}>
          <MdPlayArrow />
        </button>
      )}
    </li>
  );
}

export function ContinueWatchingPanel() {
  const rpc = useConnectionStore((s) => s.rpc);
  const [lists, setLists] = useState({ inProgress: [], watched: [] });
  const [loading, setLoading] = useState(true);

  useEffect(() => {
    if (!rpc) return undefined;
    let live = true;
    setLoading(true);
    (async () => {
      try {
        const [err, data] = await backend.videoProgressList(rpc, { limit: 50 });
        if (live && !err) setLists(splitProgress(Array.isArray(data) ? data : []));
      } finally {
        if (live) setLoading(false);
      }
    })();
    return () => {
      live = false;
    };
  }, [rpc]);

  const { inProgress, watched } = lists;
  return (
    <div className="continue-watching" data-testid="continue-watching">
      {loading ? (
        <>
          <h3>Continue Watching</h3>
          <p>Loading...</p>
        </>
      ) : inProgress.length === 0 && watched.length === 0 ? (
        <>
          <h3>Continue Watching</h3>
          <p>No media in progress</p>
        </>
      ) : (
        <>
          {inProgress.length > 0 && (
            <>
              <h3>Continue Watching</h3>
              <ul data-testid="continue-watching-list">
                {inProgress.map((r) => (
                  <Entry key={r.hash} record={r} />
                ))}
              </ul>
            </>
          )}
          {watched.length > 0 && (
            <>
              <h3>Recently Watched</h3>
              <ul data-testid="recently-watched-list">
                {watched.map((r) => (
                  <Entry key={r.hash} record={r} />
                ))}
              </ul>
            </>
          )}
        </>
      )}
    </div>
  );
}
