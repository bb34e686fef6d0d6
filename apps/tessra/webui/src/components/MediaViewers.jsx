// Stored files shown by hash. A file that is not here yet is asked of the
// peers on first display, and the fetch's progress shows until it arrives.
import { useEffect, useRef, useState } from 'react';
import {
  MdAccountCircle,
  MdArrowDownward,
  MdCloudDownload,
  MdCloudQueue,
  MdDownload,
  MdError,
  MdHourglassEmpty,
  MdImage,
  MdMovie,
  MdMusicNote,
  MdPause,
  MdPeople,
  MdPlayArrow,
} from 'react-icons/md';
import { useConnectionStore } from '../stores/connection.js';
import { useUiStore } from '../stores/ui.js';
import * as backend from '../lib/backend.js';
import { toHex } from '../lib/bytes32.js';
import { downloadStatusIcon, downloadStatusText, useDownloadState } from '../hooks/download-state.js';
import { usePlaybackWatchdog } from '../hooks/playback-watchdog.js';
import { TransfersPanel } from './TransfersPanel.jsx';

const STATUS_ICONS = { hourglass: MdHourglassEmpty, cloud: MdCloudQueue, people: MdPeople, error: MdError };

function StatusOverlay({ state }) {
  const Icon = STATUS_ICONS[downloadStatusIcon(state.status)];
  const { text, details } = downloadStatusText(state);
  const open = (ev) => {
    ev.stopPropagation();
    useUiStore.getState().aside.push(<TransfersPanel filterHash={state.hashStr} />);
  };
  return (
    <div className="media-status" title="Click to view transfers" data-testid="media-status" onClick={open}>
      <Icon />
      <span className="media-status-text">{text}</span>
      {details && <span className="media-status-details">{details}</span>}
    </div>
  );
}

function ProgressRing({ percent, children }) {
  const len = 97.4;
  return (
    <span className="progress-ring" data-testid="progress-ring" data-percent={percent}>
      <svg viewBox="0 0 36 36" width="36" height="36">
        <circle cx="18" cy="18" r="15.5" fill="none" strokeWidth="3" className="ring-track" />
        <circle
          cx="18"
          cy="18"
          r="15.5"
          fill="none"
          strokeWidth="3"
          className="ring-fill"
          strokeDasharray={`${(percent / 100) * len} ${len}`}
        />
      </svg>
      {children}
    </span>
  );
}

// name: the file's name, for the transfers list when it has to be fetched.
export function MediaImage({ hash, name, size = 'square100', className, alt, fallback, variant = 'avatar', onClick, children }) {
  const imgSrc = useConnectionStore((s) => s.backend.imgSrc);
  const state = useDownloadState(hash, 1, name);
  const [src, setSrc] = useState(null);
  const [loading, setLoading] = useState(false);
  const [failed, setFailed] = useState(false);
  const hex = state.hashStr;

  useEffect(() => {
    if (!hex) {
      setSrc(null);
      return;
    }
    setSrc(imgSrc(hex, { size }));
    setFailed(false);
    setLoading(true);
  }, [hex, size, imgSrc]);

  useEffect(() => {
    if (hex && state.cacheBust) {
      setSrc(`${imgSrc(hex, { size })}?t=${state.cacheBust}`);
      setFailed(false);
      setLoading(true);
    }
  }, [state.cacheBust, hex, size, imgSrc]);

  const onLoad = () => {
    setLoading(false);
    setFailed(false);
  };
  const onError = () => {
    setLoading(false);
    setFailed(true);
    state.requestDownload();
  };
  const overlay = state.downloadRequested && state.status !== 'completed' ? <StatusOverlay state={state} /> : null;
  const percent = Math.round(state.progress * 100);
  const cls = (name) => [name, className].filter(Boolean).join(' ');

  if (!hex || failed) {
    if (variant === 'attachment') {
      return (
        <div className={cls('media-attachment media-missing')} onClick={onClick} data-testid="media-placeholder">
          <MdImage />
          {overlay}
        </div>
      );
    }
    if (variant === 'banner') return <div className={className}>{children}</div>;
    return (
      <div className={cls('media-placeholder')} data-testid="media-placeholder">
        {fallback === 'avatar' ? <MdAccountCircle /> : <MdImage />}
        {overlay}
      </div>
    );
  }

  if (variant === 'attachment') {
    const downloading = state.isDownloading && state.progress > 0 && state.progress < 1;
    return (
      <div className={cls('media-attachment')} onClick={onClick}>
        {src ? <img src={src} alt={alt} onLoad={onLoad} onError={onError} /> : <MdImage />}
        {downloading && (
          <span className="media-bar">
            <span style={{ width: `${percent}%` }} />
          </span>
        )}
      </div>
    );
  }
  if (variant === 'banner') {
    return (
      <div className={className} style={{ backgroundImage: src ? `url("${src}")` : undefined }}>
        {src && <img src={src} alt="" hidden onLoad={onLoad} onError={onError} />}
        {children}
      </div>
    );
  }
  if (loading && state.isDownloading && state.progress > 0) {
    return (
      <ProgressRing percent={percent}>
        <MdHourglassEmpty />
        <img src={src} alt={alt} hidden onLoad={onLoad} onError={onError} />
      </ProgressRing>
    );
  }
  return <img className={className} src={src || undefined} alt={alt} onLoad={onLoad} onError={onError} onClick={onClick} />;
}

export function ImageViewer({ images, startIndex = 0, caption }) {
  const imgSrc = useConnectionStore((s) => s.backend.imgSrc);
  const [index, setIndex] = useState(startIndex);
  const back = useRef(null);
  const n = images.length;
  const step = (d) => setIndex((i) => (i + d + n) % n);

  useEffect(() => {
    if (back.current) back.current.focus();
    const onKey = (ev) => {
      if (ev.key === 'ArrowLeft') step(-1);
      else if (ev.key === 'ArrowRight') step(1);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [n]);

  const image = images[index];
  if (!image) return null;
  return (
    <div className="image-viewer" data-testid="image-viewer">
      <div className="image-viewer-picture">
        <img src={imgSrc(image.hash, { size: '720p' })} alt={image.name} />
        <button type="button" ref={back} className="image-viewer-prev" aria-label="Previous" onClick={() => step(-1)} />
        <button type="button" className="image-viewer-next" aria-label="Next" onClick={() => step(1)} />
      </div>
      <div className="image-viewer-bar">
        <span>{caption || image.name}</span>
        {n >= 2 && <span className="image-viewer-counter">{`${index + 1} / ${n}`}</span>}
      </div>
    </div>
  );
}

// Whether the file is stored here, asked again when the hash or the transfer state moves.
function useFileAvailable(hash, status) {
  const rpc = useConnectionStore((s) => s.rpc);
  const [available, setAvailable] = useState(false);
  const [checkFailed, setCheckFailed] = useState(false);
  useEffect(() => {
    if (!rpc || !hash) return;
    let live = true;
    (async () => {
      try {
        const [err, data] = await backend.file(rpc, hash);
        if (live) setAvailable(!err && Boolean(data && data.content));
      } catch (e) {
        console.error('Error checking file status:', e);
        if (live) setCheckFailed(true);
      }
    })();
    return () => {
      live = false;
    };
  }, [rpc, hash && toHex(hash), status]);
  return { available, checkFailed };
}

function CheckFailed() {
  return (
    <div className="media-check-failed">
      <MdError /> Failed to check file status
    </div>
  );
}

// A video's tile: its poster, else a frame of the video once it is here, else a film
// picture. Play on a video that is not here yet fetches it, showing the progress, and
// plays it once it has come.
export function VideoTile({ hash, name, onPlay, poster }) {
  const imgSrc = useConnectionStore((s) => s.backend.imgSrc);
  const videoSrc = useConnectionStore((s) => s.backend.videoSrc);
  const state = useDownloadState(hash, 1, name);
  const { available, checkFailed } = useFileAvailable(hash, state.status);
  const [playWhenHere, setPlayWhenHere] = useState(false);
  const [frameFailed, setFrameFailed] = useState(false);
  useEffect(() => {
    if (!available || !playWhenHere) return;
    setPlayWhenHere(false);
    if (onPlay) onPlay({ autoPlay: true });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [available, playWhenHere]);
  if (checkFailed) return <CheckFailed />;
  const percent = Math.round(state.progress * 100);
  let centre;
  if (available) centre = <MdPlayArrow />;
  else if (state.isDownloading) centre = <ProgressRing percent={percent}>{percent}%</ProgressRing>;
  else if (state.status === 'failed') centre = <MdError />;
  else if (state.status === 'nopeer') centre = <MdHourglassEmpty />;
  else centre = <MdDownload />;
  // The tile's ▶ means play: the player it opens starts by itself.
  const click = () => {
    if (available) {
      if (onPlay) onPlay({ autoPlay: true });
      return;
    }
    setPlayWhenHere(true);
    if (!state.isDownloading) state.requestDownload();
  };
  const style = poster ? { backgroundImage: `url("${imgSrc(poster, { size: '720p' })}")` } : undefined;
  let picture = null;
  if (!poster && available && !frameFailed) {
    // A frame from a little way in (the very first is often black); muted, never played.
    picture = (
      <video className="video-tile-frame" data-testid="video-tile-frame" src={`${videoSrc(state.hashStr)}#t=0.5`}
        preload="metadata" muted playsInline aria-hidden="true" onError={() => setFrameFailed(true)} />
    );
  } else if (!poster) {
    picture = <MdMovie className="video-tile-placeholder" data-testid="video-tile-placeholder" aria-label={name || 'video'} />;
  }
  return (
    <div className="video-tile" style={style} onClick={click} data-testid={`video-tile-${state.hashStr}`}
      data-waiting-to-play={playWhenHere ? 'true' : undefined}>
      {picture}
      <div className="video-tile-shade" />
      <button type="button" className="video-tile-button">
        {centre}
      </button>
      {!available && !state.isDownloading && state.status !== 'failed' && <p>Click to download and play</p>}
      {state.status === 'nopeer' && <p>Looking for peers...</p>}
      {state.status === 'failed' && <p>Download failed - click to retry</p>}
    </div>
  );
}

// The saved position can come back after the media's metadata has loaded (a busy
// backend): it is applied then, unless playback has already left the start.
function resumeLate(el, position) {
  if (!el || !(position > 0) || el.readyState < 1 || el.currentTime !== 0 || (el.played && el.played.length > 0)) return;
  el.currentTime = position;
}

export function VideoPlayer({ hash, autoPlay = false }) {
  const rpc = useConnectionStore((s) => s.rpc);
  const videoSrc = useConnectionStore((s) => s.backend.videoSrc);
  // The element as last mounted: React has already cleared a plain ref when the
  // effect's cleanup runs on unmount, and the position would never be saved.
  const video = useRef(null);
  const keepVideo = (el) => {
    if (el) video.current = el;
  };
  const resume = useRef(0);
  const duration = useRef(undefined);
  const hex = toHex(hash);
  usePlaybackWatchdog(video);

  useEffect(() => {
    if (rpc) {
      backend.videoProgressGet(rpc, hex).then(([err, data]) => {
        if (err || typeof data !== 'number') return;
        resume.current = data;
        resumeLate(video.current, data);
      });
    }
    return () => {
      const el = video.current;
      if (!el) {
        console.log('Failed saving video current time. Video element not found.');
        return;
      }
      if (rpc) backend.videoProgressSet(rpc, hex, el.currentTime, { duration: duration.current }).catch(() => {});
    };
  }, [rpc, hex]);

  const onMeta = () => {
    const el = video.current;
    if (el && typeof el.duration === 'number' && typeof el.currentTime === 'number') {
      duration.current = el.duration;
      // A new file is at its start already: only a saved position needs a seek.
      if (resume.current > 0) el.currentTime = resume.current;
    }
  };
  const onTime = () => {
    const el = video.current;
    if (el && el.currentTime) resume.current = el.currentTime;
  };
  return (
    <video ref={keepVideo} controls autoPlay={autoPlay} className="video-player" onLoadedMetadata={onMeta} onTimeUpdate={onTime}>
      {/* No type here: a source typed "video/mp4" is skipped where MP4 has no decoder, so a
          WebM would never play; the media server sends the stored file's own type. */}
      <source src={videoSrc(hex)} />
    </video>
  );
}

export function VideoAttachment({ hash, name, poster, autoPlay = false }) {
  const rpc = useConnectionStore((s) => s.rpc);
  const imgSrc = useConnectionStore((s) => s.backend.imgSrc);
  const hex = toHex(hash);
  const record = useConnectionStore((s) => s.transfer.download.active.get(hex));
  const [available, setAvailable] = useState(false);
  const [downloading, setDownloading] = useState(false);
  const [progress, setProgress] = useState(0);
  const [error, setError] = useState(null);
  const [checking, setChecking] = useState(true);
  const [attempt, setAttempt] = useState(0);

  useEffect(() => {
    if (!rpc) return;
    let live = true;
    (async () => {
      setChecking(true);
      setError(null);
      try {
        const [err, data] = await backend.file(rpc, hash);
        if (!live) return;
        if (!err && data && data.content) {
          setAvailable(true);
        } else {
          setDownloading(true);
          const [addErr] = await backend.transferAdd(rpc, [hex], 5, name);
          if (live && addErr) {
            setError(`Download failed: ${backend.errorText(addErr, 'Unknown error')}`);
            setDownloading(false);
          }
        }
      } catch (e) {
        console.error('Error checking/downloading file:', e);
        if (live) setError('Failed to load video');
      }
      if (live) setChecking(false);
    })();
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [rpc, hex, attempt]);

  useEffect(() => {
    if (!record) return;
    setDownloading(true);
    setProgress(record.progress || 0);
    if (record.status === 'completed') {
      setAvailable(true);
      setDownloading(false);
    }
  }, [record]);

  useEffect(() => {
    if (!rpc || !downloading || available) return undefined;
    const timer = setInterval(async () => {
      try {
        const [err, data] = await backend.file(rpc, hash);
        if (!err && data && data.content) setAvailable(true);
      } catch {
        // the next poll asks again
      }
    }, 2000);
    return () => clearInterval(timer);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [rpc, hex, downloading, available]);

  if (error) {
    return (
      <div className="video-attachment-error">
        <MdError aria-hidden="true" /> {error}{' '}
        <button type="button" onClick={() => setAttempt((n) => n + 1)}>
          Retry
        </button>
      </div>
    );
  }
  if (checking) return <div className="video-attachment">Checking video...</div>;
  if (downloading && !available) {
    const percent = Math.round(progress * 100);
    const style = poster ? { backgroundImage: `url("${imgSrc(poster, { size: '720p' })}")` } : undefined;
    return (
      <div className="video-attachment downloading" style={style}>
        <MdArrowDownward aria-hidden="true" /> Downloading video...
        <span className="media-bar">
          <span style={{ width: `${percent}%` }} />
        </span>
        {percent}%
      </div>
    );
  }
  if (available) return <VideoPlayer hash={hash} autoPlay={autoPlay} />;
  return <div className="video-attachment">Loading...</div>;
}

export function formatTime(seconds) {
  const s = Math.floor(seconds || 0);
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

export function AudioPlayer({ hash, name, testId }) {
  const rpc = useConnectionStore((s) => s.rpc);
  const videoSrc = useConnectionStore((s) => s.backend.videoSrc);
  const state = useDownloadState(hash, 1, name);
  const { available, checkFailed } = useFileAvailable(hash, state.status);
  const audio = useRef(null); // kept after unmount, as the video player's
  const keepAudio = (el) => {
    if (el) audio.current = el;
  };
  const resume = useRef(0);
  const [playing, setPlaying] = useState(false);
  const [current, setCurrent] = useState(0);
  const [duration, setDuration] = useState(0);
  const hex = state.hashStr;
  usePlaybackWatchdog(audio, available);

  useEffect(() => {
    if (rpc) {
      backend.videoProgressGet(rpc, hex).then(([err, data]) => {
        if (err || !data) return;
        resume.current = data;
        resumeLate(audio.current, data);
      });
    }
    return () => {
      const el = audio.current;
      if (rpc && el) backend.videoProgressSet(rpc, hex, el.currentTime, { duration: el.duration }).catch(() => {});
    };
  }, [rpc, hex]);

  if (checkFailed) return <CheckFailed />;

  const toggle = () => {
    if (!available) {
      state.requestDownload();
      return;
    }
    const el = audio.current;
    if (!el) return;
    if (el.paused) {
      Promise.resolve(el.play()).then(() => setPlaying(true), () => {});
    } else {
      el.pause();
      setPlaying(false);
    }
  };
  let icon;
  if (available) icon = playing ? <MdPause /> : <MdPlayArrow />;
  else if (state.isDownloading) icon = <MdHourglassEmpty />;
  else if (state.status === 'failed') icon = <MdError />;
  else icon = <MdCloudDownload />;
  const seek = (ev) => {
    const el = audio.current;
    if (!el || !duration) return;
    const box = ev.currentTarget.getBoundingClientRect();
    el.currentTime = ((ev.clientX - box.left) / box.width) * duration;
  };
  const percent = Math.round(state.progress * 100);
  let status;
  if (available) {
    status = (
      <>
        <span className="audio-seek" onClick={seek}>
          <span style={{ width: `${duration ? (current / duration) * 100 : 0}%` }} />
        </span>
        <span className="audio-time">
          {formatTime(current)} / {formatTime(duration)}
        </span>
      </>
    );
  } else if (state.isDownloading) {
    status = (
      <>
        <span className="media-bar">
          <span style={{ width: `${percent}%` }} />
        </span>
        Downloading {percent}%
      </>
    );
  } else if (state.status === 'nopeer') status = 'Looking for peers...';
  else if (state.status === 'failed') status = 'Download failed - click to retry';
  else status = 'Click to download';

  return (
    <div className="audio-player" data-testid={testId || `audio-player-${hex}`}>
      <button type="button" data-testid={`audio-play-${hex}`} onClick={toggle}>
        {icon}
      </button>
      <MdMusicNote /> <span className="audio-name">{name}</span>
      <span className="audio-status">{status}</span>
      {available && (
        <audio
          ref={keepAudio}
          src={videoSrc(hex)}
          onLoadedMetadata={() => {
            const el = audio.current;
            setDuration(el.duration);
            if (resume.current > 0) el.currentTime = resume.current;
          }}
          onTimeUpdate={() => setCurrent(audio.current.currentTime)}
          onPlay={() => setPlaying(true)}
          onPause={() => setPlaying(false)}
        />
      )}
    </div>
  );
}
