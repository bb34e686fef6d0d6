// One video post, as a compact tile (channel lists) or in full with its
// details, actions and comments. Playing opens the video in a modal.
import { useEffect, useState } from 'react';
import { MdEdit, MdLink, MdOpenInNew, MdPlayArrow, MdSearch, MdVideoLibrary } from 'react-icons/md';
import { useConnectionStore } from '../../stores/connection.js';
import { useUiStore } from '../../stores/ui.js';
import { toHex } from '../../lib/bytes32.js';
import { actionProps } from '../../lib/actions.js';
import { sameId } from '../../lib/permissions.js';
import { postDate, relativeTime } from '../../lib/channels.js';
import * as backend from '../../lib/backend.js';
import { formatTime, MediaImage, VideoAttachment, VideoTile } from '../../components/MediaViewers.jsx';
import { SharingBadge } from '../../components/Sharing.jsx';
import { DocumentInspector } from '../inspector/DocumentInspector.jsx';
import { DiscussionChat } from '../discussion/DiscussionChat.jsx';
import { VideoPostForm } from './VideoPostForm.jsx';
import './video.css';

function ChannelChip({ channel, onClick }) {
  return (
    <span className="video-post-channel" data-testid="video-post-channel" onClick={() => onClick && onClick(channel)}>
      {channel.avatar && (
        <MediaImage hash={channel.avatar.hash} name={channel.avatar.name} size="square100" variant="avatar" className="video-post-channel-avatar" alt={channel.name} />
      )}
      <span>{channel.name}</span>
    </span>
  );
}

export function VideoPostView({ videoPost, channel, onUserClick, onChannelClick, hideChannelBanner, compact, showChannelInfo }) {
  const rpc = useConnectionStore((s) => s.rpc);
  const identity = useConnectionStore((s) => s.identity);
  const contacts = useConnectionStore((s) => s.contacts);
  const modal = useUiStore((s) => s.modal);
  const [discussion, setDiscussion] = useState(null);
  const hashHex = videoPost && videoPost.hash ? toHex(videoPost.hash) : '';

  useEffect(() => {
    if (!rpc || !hashHex) return undefined;
    let live = true;
    (async () => {
      try {
        const [err, data] = await backend.discussionGetByParent(rpc, videoPost.hash);
        if (live && !err && data) setDiscussion(data);
      } catch {
        console.debug('No discussion found for video:', hashHex);
      }
    })();
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [rpc, hashHex]);

  if (!videoPost || !videoPost.videoFile) {
    console.log('VideoPost: Invalid data structure');
    return <div className="video-post-error">Error: Invalid video post data</div>;
  }
  const author = contacts.find((c) => c && sameId(c.uid, videoPost.uid));
  const mine = Boolean(identity) && sameId(identity.uid, videoPost.uid);
  const file = videoPost.videoFile;
  const poster = videoPost.bannerImage ? videoPost.bannerImage.hash : undefined;
  const play = (options) =>
    modal.open(<VideoAttachment hash={file.hash} name={file.name} poster={poster} autoPlay={Boolean(options && options.autoPlay)} />);
  const tile = <VideoTile hash={file.hash} name={file.name} poster={poster} onPlay={play} />;

  if (compact) {
    return (
      <article className="video-post-compact" data-testid="video-post-compact">
        <div data-testid="video-post-compact-thumbnail">{tile}</div>
        <div className="video-post-compact-info" data-testid="video-post-compact-info">
          <h4>{videoPost.title}</h4>
          <div className="video-post-meta">
            {showChannelInfo && channel && (
              <>
                <ChannelChip channel={channel} onClick={onChannelClick} /> •{' '}
              </>
            )}
            <span>{relativeTime(videoPost.createdAt)}</span>
          </div>
        </div>
      </article>
    );
  }

  return (
    <article className="video-post" data-testid="video-post">
      {channel && channel.banner && !hideChannelBanner && (
        <div className="video-post-banner">
          <MediaImage hash={channel.banner.hash} name={channel.banner.name} size="1080p" variant="banner" className="video-post-banner-image" alt={channel.name} />
          <div className="video-post-banner-overlay" data-testid="video-post-banner-overlay" />
        </div>
      )}
      <div className="video-post-content" data-testid="video-post-content">
        <h1>{videoPost.title}</h1>
        <div className="video-post-meta">
          {channel && <ChannelChip channel={channel} onClick={onChannelClick} />}
          <button type="button" className="link-button" onClick={() => onUserClick && onUserClick(videoPost.uid)}>
            {(author && author.name) || 'Unknown'}
          </button>
          {videoPost.createdAt ? <span>{postDate(videoPost.createdAt)}</span> : null}
          <SharingBadge sharePolicy={videoPost.share} />
        </div>
        <div className="video-post-player" data-testid="video-post-player">
          {tile}
          {file.duration ? <div className="video-post-duration">Duration: {formatTime(file.duration)}</div> : null}
        </div>
        <p className="video-post-description" data-testid="video-post-description">
          {videoPost.description}
        </p>
        {Array.isArray(videoPost.tags) && videoPost.tags.length > 0 && (
          <div className="video-post-tags" data-testid="video-post-tags">
            {videoPost.tags.map((t) => (
              <span key={t} className="video-tag">
                #{t}
              </span>
            ))}
          </div>
        )}
        {file.resolution && (
          <div className="video-post-info" data-testid="video-post-info">
            Resolution: {file.resolution}
          </div>
        )}
        <div className="video-post-actions">
          {/* Watch means play: the player starts by itself, once the file is here. */}
          <button type="button" {...actionProps('video.play')} onClick={() => play({ autoPlay: true })}>
            <MdPlayArrow aria-hidden="true" /> Watch
          </button>
          {mine && (
            <button type="button" {...actionProps('video.edit')} onClick={() => modal.open(<VideoPostForm videoPost={videoPost} />)}>
              <MdEdit aria-hidden="true" /> Edit
            </button>
          )}
          <button type="button" {...actionProps('video.share')}>
            <MdLink aria-hidden="true" /> Share
          </button>
          <button
            type="button"
            className="inspect-button"
            {...actionProps('app.inspect')}
            onClick={() => modal.open(<DocumentInspector hash={videoPost.hash} />)}
          >
            <MdSearch aria-hidden="true" /> Inspect
          </button>
        </div>
      </div>
      {discussion && (
        <section className="video-post-comments">
          <DiscussionChat discussion={discussion} />
        </section>
      )}
    </article>
  );
}

export function TimelineVideoRow({ videoPost, onSelect }) {
  const aside = useUiStore((s) => s.aside);
  return (
    <div className="timeline-entry video-row" data-testid={`timeline-video-${toHex(videoPost.hash)}`} onClick={() => onSelect(videoPost.hash)}>
      <MdVideoLibrary className="timeline-icon" />
      <span className="timeline-title">{videoPost.title}</span>
      <button
        type="button"
        className="icon-button"
        aria-label="Open video post"
        title="Open video post"
        onClick={(ev) => {
          ev.stopPropagation();
          aside.push(<VideoPostView videoPost={videoPost} />);
        }}
      >
        <MdOpenInNew />
      </button>
    </div>
  );
}
