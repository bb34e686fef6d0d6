// The Channels view: every channel as a card; a channel opens on the aside
// stack with its videos, its subscription toggle and what its owner may do.
import { useRef, useState } from 'react';
import { MdAdd, MdEdit, MdHistory, MdSearch, MdSubscriptions, MdSwapHoriz } from 'react-icons/md';
import { useConnectionStore } from '../../stores/connection.js';
import { useUiStore } from '../../stores/ui.js';
import { toHex } from '../../lib/bytes32.js';
import { actionProps } from '../../lib/actions.js';
import { useTypeCapabilities } from '../../hooks/schema-cache.js';
import { useDocumentList } from '../../hooks/document-list.js';
import { useChangeQuery } from '../../hooks/change-query.js';
import { cardDate, channelDate, channelRights, subscriptionDocument } from '../../lib/channels.js';
import * as backend from '../../lib/backend.js';
import { MediaImage } from '../../components/MediaViewers.jsx';
import { SharingBadge } from '../../components/Sharing.jsx';
import { DocumentInspector } from '../inspector/DocumentInspector.jsx';
import { VideoPostView } from '../video/VideoPostView.jsx';
import { VideoPostForm } from '../video/VideoPostForm.jsx';
import { ContinueWatchingPanel } from '../video/ContinueWatchingPanel.jsx';
import { ChannelForm } from './ChannelForm.jsx';
import { TransferOwnershipDialog } from './TransferOwnershipDialog.jsx';
import './channels.css';

export function ChannelCard({ channel, onClick }) {
  return (
    <div className="channel-card" data-testid={`channel-card-${toHex(channel.hash).slice(0, 8)}`} onClick={onClick}>
      {channel.banner && <MediaImage hash={channel.banner.hash} name={channel.banner.name} size="720p" variant="banner" className="channel-card-banner" alt="" />}
      <div className="channel-card-body">
        {channel.avatar && (
          <MediaImage hash={channel.avatar.hash} name={channel.avatar.name} size="square100" variant="avatar" className="channel-card-avatar" alt={channel.name} />
        )}
        <div>
          <h3>{channel.name}</h3>
          <p className="channel-card-description">{channel.description}</p>
          <div className="channel-card-meta">
            {channel.createdAt ? <span>Created {cardDate(channel.createdAt)}</span> : null}
            <SharingBadge sharePolicy={channel.share} />
          </div>
        </div>
      </div>
    </div>
  );
}

// Posts of one channel, re-read on every change tick.
function useChannelVideos(channelHash) {
  const [videos, setVideos] = useState([]);
  const [loading, setLoading] = useState(true);
  useChangeQuery(async (rpc, live) => {
    setLoading(true);
    try {
      const [err, rows] = await backend.videoPostList(rpc, { channelId: channelHash, limit: 50 });
      if (!live()) return;
      if (err) console.error('Error loading channel videos:', err);
      else setVideos(Array.isArray(rows) ? rows : []);
    } catch (e) {
      console.error('Error loading channel videos:', e);
    } finally {
      if (live()) setLoading(false);
    }
  }, [toHex(channelHash)]);
  return { videos, loading };
}

function useSubscription(channelHash) {
  const rpc = useConnectionStore((s) => s.rpc);
  const identity = useConnectionStore((s) => s.identity);
  const [subscribed, setSubscribed] = useState(false);
  const [hash, setHash] = useState(null);
  const [subscribing, setSubscribing] = useState(false);
  const running = useRef(false);
  const uid = identity ? identity.uid : null;
  const hex = toHex(channelHash);

  useChangeQuery(async (conn, live) => {
    if (!uid) return;
    const [err, data] = await backend.subscriptionCheck(conn, uid, channelHash);
    if (!live() || err || !data) return;
    setSubscribed(Boolean(data.subscribed));
    setHash(data.hash || null);
  }, [uid, hex]);

  // A ref, not the state, guards against a second click before the first re-render.
  const toggle = async () => {
    if (running.current || !rpc || !uid) return;
    running.current = true;
    setSubscribing(true);
    try {
      if (subscribed && hash) {
        const [err] = await backend.documentDelete(rpc, uid, hash);
        if (err) console.error('Error unsubscribing:', err);
        else {
          setSubscribed(false);
          setHash(null);
        }
      } else {
        const [err, data] = await backend.documentAdd(rpc, uid, 'subscription', subscriptionDocument(uid, channelHash));
        if (!err && data) {
          setSubscribed(true);
          setHash(data);
        } else console.error('Error subscribing:', err);
      }
    } finally {
      running.current = false;
      setSubscribing(false);
    }
  };
  return { subscribed, subscribing, toggle };
}

// Who owns the channel, by name: oneself, a contact, or "someone else" (never a key).
function ownerName(uid, identity, contactMap) {
  if (!uid) return 'Unknown';
  const hex = toHex(uid);
  if (identity && toHex(identity.uid) === hex) return `${identity.name || 'You'} (you)`;
  const contact = contactMap && contactMap.get(hex);
  return contact && contact.name ? contact.name : 'Someone not in your contacts';
}

export function ChannelView({ channel }) {
  const identity = useConnectionStore((s) => s.identity);
  const contactMap = useConnectionStore((s) => s.contactMap);
  const { modal, aside } = useUiStore();
  const { typeSchema } = useTypeCapabilities('channel');
  const { videos, loading } = useChannelVideos(channel.hash);
  const sub = useSubscription(channel.hash);
  const rights = channelRights(channel, typeSchema, identity ? identity.uid : null);
  const openChannel = (c) => aside.push(<ChannelView channel={c} />);

  return (
    <div className="channel-view" data-testid="channel-view">
      {channel.banner && (
        <div className="channel-view-banner">
          <MediaImage hash={channel.banner.hash} name={channel.banner.name} size="720p" variant="banner" className="channel-view-banner-image" alt="" />
          <div className="channel-view-banner-overlay" />
        </div>
      )}
      <header className="channel-view-header">
        {channel.avatar && (
          <MediaImage hash={channel.avatar.hash} name={channel.avatar.name} size="square100" variant="avatar" className="channel-view-avatar" alt={channel.name} />
        )}
        <div>
          <h2>{channel.name}</h2>
          <p>{channel.description}</p>
        </div>
      </header>
      <dl className="channel-view-meta">
        <dt>Created</dt>
        <dd>{channel.createdAt ? channelDate(channel.createdAt) : ''}</dd>
        <dt>Owner</dt>
        <dd data-testid="channel-owner">{ownerName(channel.uid, identity, contactMap)}</dd>
      </dl>
      <section className="channel-view-videos">
        <header>
          <h3>Videos</h3>
          {rights.mayAddVideo && (
            <button type="button" className="btn-primary" {...actionProps('channel.addVideo')} onClick={() => modal.open(<VideoPostForm channel={channel} />)}>
              <MdAdd aria-hidden="true" /> Create Video
            </button>
          )}
        </header>
        {loading ? (
          <p>Loading videos...</p>
        ) : videos.length > 0 ? (
          <div className="channel-view-video-list">
            {videos.map((v) => (
              <VideoPostView key={toHex(v.hash)} videoPost={v} channel={channel} compact hideChannelBanner onChannelClick={openChannel} />
            ))}
          </div>
        ) : (
          <p>No videos in this channel yet</p>
        )}
      </section>
      <div className="channel-view-actions">
        {rights.mayEdit && (
          <button type="button" {...actionProps('channel.edit')} onClick={() => modal.open(<ChannelForm channel={channel} />)}>
            <MdEdit aria-hidden="true" /> Edit Channel
          </button>
        )}
        {rights.mayTransfer && (
          <button
            type="button"
            {...actionProps('channel.transfer')}
            onClick={() => modal.open(<TransferOwnershipDialog documentHash={channel.hash} documentType="channel" documentName={channel.name} />)}
          >
            <MdSwapHoriz aria-hidden="true" /> Transfer Ownership
          </button>
        )}
        <button type="button" {...actionProps('channel.subscribe')} disabled={sub.subscribing} onClick={sub.toggle}>
          {sub.subscribing ? '...' : sub.subscribed ? 'Unsubscribe' : 'Subscribe'}
        </button>
        <button type="button" {...actionProps('channel.share')}>
          Share Channel
        </button>
        <button
          type="button"
          className="inspect-button"
          {...actionProps('app.inspect')}
          onClick={() => modal.open(<DocumentInspector hash={channel.hash} />)}
        >
          <MdSearch aria-hidden="true" /> Inspect
        </button>
      </div>
    </div>
  );
}

export function SubscriptionsPanel() {
  const identity = useConnectionStore((s) => s.identity);
  const aside = useUiStore((s) => s.aside);
  const [subscriptions, setSubscriptions] = useState([]);
  const [loading, setLoading] = useState(true);
  const uid = identity ? identity.uid : null;

  useChangeQuery(async (rpc, live) => {
    if (!uid) return;
    setLoading(true);
    try {
      const [err, rows] = await backend.subscriptionList(rpc, uid);
      if (live() && !err) setSubscriptions(Array.isArray(rows) ? rows : []);
    } finally {
      if (live()) setLoading(false);
    }
  }, [toHex(uid)]);

  if (loading) return <div className="subscriptions-panel">Loading...</div>;
  const withChannel = subscriptions.filter((s) => s && s.channel);
  return (
    <div className="subscriptions-panel" data-testid="subscriptions-panel">
      <h3>Subscriptions</h3>
      {subscriptions.length === 0 ? (
        <p>No subscriptions yet.</p>
      ) : (
        withChannel.map((s) => (
          <ChannelCard key={toHex(s.hash)} channel={s.channel} onClick={() => aside.push(<ChannelView channel={s.channel} />)} />
        ))
      )}
    </div>
  );
}

const CHANNELS = {
  list: (rpc) => backend.channelList(rpc, { limit: 50, skip: 0 }),
  needsIdentity: false,
  loadError: 'Error getting channels:',
};

export function ChannelsScreen() {
  const { modal, aside } = useUiStore();
  const { items: channels } = useDocumentList(CHANNELS);

  return (
    <div className="channels-screen" data-testid="channels-screen">
      <header className="channels-header">
        <h2>Channels</h2>
        <button type="button" {...actionProps('channels.continue')} onClick={() => aside.push(<ContinueWatchingPanel />)}>
          <MdHistory /> Continue
        </button>
        <button type="button" {...actionProps('channels.subscriptions')} onClick={() => aside.push(<SubscriptionsPanel />)}>
          <MdSubscriptions /> Subscriptions
        </button>
        <button type="button" className="btn-primary" {...actionProps('channel.create')} onClick={() => modal.open(<ChannelForm />)}>
          Create Channel
        </button>
      </header>
      {channels.length === 0 ? (
        <p className="channels-empty" data-testid="channels-empty">
          No channels yet. Create the first one!
        </p>
      ) : (
        <div className="channels-grid">
          {channels.map((c, i) => (
            <div key={i} {...actionProps('channel.open')}>
              <ChannelCard channel={c} onClick={() => aside.push(<ChannelView channel={c} />)} />
            </div>
          ))}
        </div>
      )}
    </div>
  );
}
