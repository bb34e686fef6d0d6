// The files of a comment or chat message: images open the viewer, videos
// their player, audio plays inline; other files are download links where the
// caller wants them (the comment tree), left out otherwise (the chat).
import { MdInsertDriveFile } from 'react-icons/md';
import { useConnectionStore, mediaBase } from '../../stores/connection.js';
import { useUiStore } from '../../stores/ui.js';
import { toHex } from '../../lib/bytes32.js';
import { filesByKind } from '../../lib/discussion.js';
import { AudioPlayer, ImageViewer, MediaImage, VideoAttachment, VideoTile } from '../../components/MediaViewers.jsx';

// Stored files are served on the media base's file route, which the webview can fetch.
export const fileHref = (hash) => `${mediaBase}file/${toHex(hash)}`;

export function MessageFiles({ files, caption, links = false }) {
  useConnectionStore((s) => s.rpc);
  const modal = useUiStore((s) => s.modal);
  const { images, videos, audio, other } = filesByKind(files);
  if (images.length + videos.length + audio.length + (links ? other.length : 0) === 0) return null;
  return (
    <div className="message-files">
      {images.map((f, i) => (
        <MediaImage
          key={`i${toHex(f.hash)}`}
          hash={f.hash}
          name={f.name}
          size="720p"
          variant="attachment"
          fallback="image"
          alt={f.name}
          onClick={() => modal.open(<ImageViewer images={images} startIndex={i} caption={caption} />)}
        />
      ))}
      {videos.map((f) => (
        <VideoTile key={`v${toHex(f.hash)}`} hash={f.hash} name={f.name} type={f.type} onPlay={(o) => modal.open(<VideoAttachment hash={f.hash} name={f.name} autoPlay={Boolean(o && o.autoPlay)} />)} />
      ))}
      {audio.map((f) => (
        <AudioPlayer key={`a${toHex(f.hash)}`} hash={f.hash} name={f.name} />
      ))}
      {links &&
        other.map((f) => (
          <a key={`f${toHex(f.hash)}`} className="message-file-link" href={fileHref(f.hash)} download={f.name}>
            <MdInsertDriveFile /> {f.name}
          </a>
        ))}
    </div>
  );
}
