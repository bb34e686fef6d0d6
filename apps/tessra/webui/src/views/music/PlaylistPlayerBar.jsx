// The player of the current track: fetches the file from peers when it is not
// stored here, then plays it from the media server.
import { useEffect, useRef, useState } from 'react';
import { MdCloudDownload, MdPause, MdPlayArrow, MdSkipNext, MdSkipPrevious, MdSync } from 'react-icons/md';
import { useConnectionStore } from '../../stores/connection.js';
import { toHex } from '../../lib/bytes32.js';
import { useDownloadState } from '../../hooks/download-state.js';
import { formatTrackTime } from '../../lib/media-lists.js';
import * as backend from '../../lib/backend.js';
import { usePlaybackWatchdog } from '../../hooks/playback-watchdog.js';

// The track's file: asked for from peers while it is not stored here; its playback
// state, started once the element can play.
function useTrackPlayer(track) {
  const rpc = useConnectionStore((s) => s.rpc);
  const hash = track && track.file ? track.file.hash : null;
  const download = useDownloadState(hash, 1, track && track.file ? track.file.name : undefined);
  const audio = useRef(null);
  const [playing, setPlaying] = useState(false);
  const [currentTime, setCurrentTime] = useState(0);
  const [mediaDuration, setMediaDuration] = useState(0);
  const [available, setAvailable] = useState(false);
  const [answered, setAnswered] = useState(false);
  const hex = hash ? toHex(hash) : '';
  usePlaybackWatchdog(audio, available);

  useEffect(() => {
    if (!rpc || !hex) return undefined;
    let live = true;
    backend.file(rpc, hash).then(([err, data]) => {
      if (!live) return;
      setAvailable(!err && Boolean(data && data.content));
      setAnswered(true);
    });
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [rpc, hex, download.status]);

  useEffect(() => {
    if (answered && !available && !download.isDownloading) download.requestDownload();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [answered, available, download.isDownloading]);

  // Playback starts once the element can play, not when its source is set: a start asked
  // for while the media is still loading leaves the web view's player waiting on its
  // download buffer, and under load that wait sometimes never ends. Once only, so a
  // later canplay (after a seek) does not undo a pause.
  const started = useRef(false);
  const startOnce = () => {
    const el = audio.current;
    if (started.current || !el) return;
    started.current = true;
    Promise.resolve(el.play()).then(
      () => setPlaying(true),
      () => {},
    );
  };

  const toggle = () => {
    if (!available) {
      download.requestDownload();
      return;
    }
    const el = audio.current;
    if (!el) return;
    if (el.paused) {
      Promise.resolve(el.play()).then(
        () => setPlaying(true),
        () => {},
      );
    } else {
      el.pause();
      setPlaying(false);
    }
  };

  const duration = mediaDuration || (track && track.duration);
  const seek = (ev) => {
    const el = audio.current;
    if (!el || !mediaDuration) return;
    const box = ev.currentTarget.getBoundingClientRect();
    if (!box.width) return;
    el.currentTime = ((ev.clientX - box.left) / box.width) * mediaDuration;
  };

  return {
    download, audio, available, hex, playing, setPlaying, currentTime, setCurrentTime, mediaDuration, setMediaDuration,
    duration, startOnce, toggle, seek,
  };
}

export function PlaylistPlayerBar({ track, trackIndex, trackCount, onNext, onPrev, onTrackClick }) {
  const videoSrc = useConnectionStore((s) => s.backend.videoSrc);
  const player = useTrackPlayer(track);
  const { download, audio, available, hex, playing, setPlaying, currentTime, setCurrentTime } = player;
  const { mediaDuration, setMediaDuration, duration, startOnce, toggle, seek } = player;
  let icon;
  if (available) icon = playing ? <MdPause /> : <MdPlayArrow />;
  else if (download.isDownloading) icon = <MdSync className="spin" />;
  else icon = <MdCloudDownload />;
  const percent = Math.round(download.progress * 100);

  return (
    <div className="player-bar" data-testid="player-bar" data-playing={playing ? 'true' : 'false'}>
      <div className="player-controls">
        <button type="button" aria-label="Previous" data-testid="player-prev" disabled={trackIndex <= 0} onClick={onPrev}>
          <MdSkipPrevious />
        </button>
        <button type="button" aria-label="Play" data-testid="player-play" onClick={toggle}>
          {icon}
        </button>
        <button
          type="button"
          aria-label="Next"
          data-testid="player-next"
          disabled={trackIndex >= trackCount - 1}
          onClick={onNext}
        >
          <MdSkipNext />
        </button>
      </div>
      <div className="player-track" data-testid="player-track" onClick={onTrackClick}>
        <span className="player-title">{track.title}</span>
        {track.artist ? <span className="player-artist">{track.artist}</span> : null}
      </div>
      <div className="player-progress">
        <span className="player-time" data-testid="player-time">
          {formatTrackTime(currentTime)}
        </span>
        <span className="player-seek" data-testid="player-seek" onClick={seek}>
          <span style={{ width: mediaDuration ? `${(currentTime / mediaDuration) * 100}%` : 0 }} />
        </span>
        <span className="player-time" data-testid="player-duration">
          {formatTrackTime(duration)}
        </span>
      </div>
      {download.isDownloading ? (
        <div className="player-download" data-testid="player-download" data-percent={percent}>
          <span style={{ width: `${percent}%` }} />
        </div>
      ) : null}
      {available ? (
        <audio
          ref={audio}
          src={videoSrc(hex)}
          data-testid="player-audio"
          onCanPlay={startOnce}
          onLoadedMetadata={() => setMediaDuration(audio.current.duration || 0)}
          onTimeUpdate={() => setCurrentTime(audio.current.currentTime)}
          onPlay={() => setPlaying(true)}
          onPause={() => setPlaying(false)}
          onEnded={() => {
            setPlaying(false);
            if (onNext) onNext();
          }}
        />
      ) : null}
    </div>
  );
}
