// The default view: discussions the user is a member of, video posts and
// top-level comments, newest first, with search and a detail pane.
import { useRef, useState } from 'react';
import { MdAdd, MdChat, MdComment, MdOpenInNew } from 'react-icons/md';
import { useConnectionStore } from '../../stores/connection.js';
import { useUiStore } from '../../stores/ui.js';
import { actionProps } from '../../lib/actions.js';
import { toHex } from '../../lib/bytes32.js';
import { countText, isUnread, memberCount, timelineItems } from '../../lib/discussion.js';
import * as backend from '../../lib/backend.js';
import { useChangeQuery } from '../../hooks/change-query.js';
import { CommentTree } from '../discussion/CommentTree.jsx';
import { DiscussionChat } from '../discussion/DiscussionChat.jsx';
import { DiscussionForm } from '../discussion/DiscussionForm.jsx';
import { ListDetailLayout } from '../../components/ListDetailLayout.jsx';
import { UserCard } from '../../components/Sharing.jsx';
import { TimelineVideoRow, VideoPostView } from '../video/VideoPostView.jsx';
import { ChannelView } from '../channels/ChannelsScreen.jsx';
import './browse.css';

const sameHex = (a, b) => Boolean(a && b) && toHex(a) === toHex(b);

export function DiscussionCard({ discussion, unread, onSelect }) {
  const aside = useUiStore((s) => s.aside);
  const hex = toHex(discussion.hash);
  return (
    <div className="timeline-entry discussion-card" data-testid={`discussion-card-${hex}`}>
      <div className="timeline-entry-content" onClick={() => onSelect(discussion.hash)}>
        <MdChat className="timeline-icon" />
        <div>
          <div className="timeline-title">
            {discussion.name}
            {unread && <span className="unread-dot" data-testid="discussion-unread" />}
          </div>
          {discussion.description && <div className="timeline-description">{discussion.description}</div>}
          <div className="timeline-meta">{countText(memberCount(discussion), 'member')}</div>
        </div>
      </div>
      <button type="button" className="icon-button" {...actionProps('discussion.open')} onClick={() => aside.push(<DiscussionChat discussion={discussion} />)}>
        <MdOpenInNew />
      </button>
    </div>
  );
}

export function TimelineCommentRow({ comment, select }) {
  const aside = useUiStore((s) => s.aside);
  return (
    <div className="timeline-entry comment-row" data-testid={`timeline-comment-${toHex(comment.hash)}`}>
      <MdComment className="timeline-icon" />
      <span className="timeline-comment-text" onClick={() => select(comment.hash)}>
        {comment.comment}
      </span>
      <button type="button" className="icon-button" aria-label="Open comment" title="Open comment" onClick={() => aside.push(<CommentTree comments={[comment]} />)}>
        <MdOpenInNew />
      </button>
    </div>
  );
}

export function EmptyTimeline() {
  return (
    <div className="timeline-empty" data-testid="timeline-empty">
      <p>Nothing here yet.</p>
      <p>Start a discussion with the Create button above, then invite your contacts to it.</p>
    </div>
  );
}

// Shown until the lists have answered once, so a slow list never reads as an empty one.
export function LoadingTimeline() {
  return (
    <div className="timeline-loading" data-testid="timeline-loading" role="status">
      Loading…
    </div>
  );
}

// The timeline's lists, read again on every change (or the search's results from three
// characters on), the read cursors of the discussions, and the selection, which marks a
// discussion read.
function useTimeline() {
  const { rpc, identity } = useConnectionStore();
  const [selected, setSelected] = useState(null);
  const [comments, setComments] = useState([]);
  const [videoPosts, setVideoPosts] = useState([]);
  const [channels, setChannels] = useState([]);
  const [discussions, setDiscussions] = useState([]);
  const [loaded, setLoaded] = useState(false);
  const [cursors, setCursors] = useState(() => new Map());
  const [search, setSearch] = useState('');
  const searchNow = useRef(search);
  searchNow.current = search;
  const uid = identity ? identity.uid : null;
  const uidHex = uid ? toHex(uid) : '';

  // Every run sets what it read, also one a newer tick has overtaken: a run asks five
  // times in a row, and ticks during a long sync would otherwise keep the lists empty.
  useChangeQuery(async (conn) => {
    if (search.length <= 2) {
      const take = async (read, label, setter) => {
        const [err, data] = await read;
        if (err) console.error(label, err);
        else setter(Array.isArray(data) ? data : []);
      };
      await take(backend.commentTree(conn, null, { depth: 0, limit: 100, skip: 0 }), 'Error getting tree:', setComments);
      await take(backend.videoPostList(conn, { limit: 50, skip: 0 }), 'Error getting video posts:', setVideoPosts);
      await take(backend.channelList(conn, { limit: 100 }), 'Error getting channels:', setChannels);
      if (uid) {
        await take(backend.discussionList(conn, uid, { limit: 50 }), 'Error getting discussions:', setDiscussions);
        const [err, rows] = await backend.readCursorList(conn, uid);
        if (!err) {
          const map = new Map();
          for (const r of Array.isArray(rows) ? rows : []) if (r && r.discussionHash) map.set(toHex(r.discussionHash), r.lastReadTime);
          setCursors(map);
        }
      }
      setLoaded(true);
      return;
    }
    const asked = search;
    const [err, data] = await backend.commentSearch(conn, asked, { limit: 100, skip: 0 });
    if (err) {
      console.error('Error getting search result:', err);
      return;
    }
    if (asked !== searchNow.current) {
      console.log('Got search response, but it did not match the current search value:', asked, searchNow.current);
      return;
    }
    setComments(Array.isArray(data) ? data : []);
  }, [search, uidHex]);

  const select = (hash) => {
    setSelected(hash);
    const d = discussions.find((x) => sameHex(x.hash, hash));
    if (!d || !uid || !d.latestMessageTime) return;
    const read = cursors.get(toHex(hash));
    if (read !== undefined && read >= d.latestMessageTime) return;
    backend.readCursorMark(rpc, uid, d.hash, d.latestMessageTime).then(() => {
      setCursors((m) => new Map(m).set(toHex(d.hash), d.latestMessageTime));
    });
  };

  return { selected, setSelected, select, comments, videoPosts, channels, discussions, loaded, cursors, search, setSearch };
}

function TimelineList({ timeline }) {
  const modal = useUiStore((s) => s.modal);
  const { discussions, videoPosts, comments, search, setSearch, loaded, selected, cursors, select } = timeline;
  const items = timelineItems({ discussions, videoPosts, comments, search });
  return (
    <div className="timeline-list" data-testid="discussion-page-sidebar">
      <header className="timeline-header">
        <input
          type="search"
          placeholder="Search"
          {...actionProps('app.search')}
          value={search}
          onInput={(e) => setSearch(e.target.value)}
          onChange={(e) => setSearch(e.target.value)}
        />
        <button type="button" className="btn-primary" {...actionProps('discussion.create')} onClick={() => modal.open(<DiscussionForm />)}>
          <MdAdd /> Create
        </button>
      </header>
      {!loaded && search.length <= 2 ? <LoadingTimeline /> : null}
      {loaded && items.length === 0 && search.length <= 2 ? <EmptyTimeline /> : null}
      {items.map((item) => {
        const hex = toHex(item.data.hash);
        const active = sameHex(selected, item.data.hash) ? ' selected' : '';
        if (item.type === 'discussion') {
          return (
            <div key={`d${hex}`} className={`timeline-item${active}`}>
              <DiscussionCard discussion={item.data} unread={isUnread(item.data, cursors)} onSelect={select} />
            </div>
          );
        }
        if (item.type === 'videoPost') {
          return (
            <div key={`v${hex}`} className={`timeline-item${active}`}>
              <TimelineVideoRow videoPost={item.data} onSelect={select} />
            </div>
          );
        }
        return (
          <div key={`c${hex}`} className={`timeline-item${active}`}>
            <TimelineCommentRow comment={item.data} select={select} />
          </div>
        );
      })}
    </div>
  );
}

// The selection: a discussion's chat, a video post, or a comment with its replies.
function TimelineDetail({ timeline }) {
  const aside = useUiStore((s) => s.aside);
  const contactMap = useConnectionStore((s) => s.contactMap);
  const { selected, discussions, videoPosts, channels } = timeline;
  let detail = <div className="timeline-none">None selected</div>;
  if (selected) {
    const d = discussions.find((x) => sameHex(x.hash, selected));
    const v = d ? null : videoPosts.find((x) => sameHex(x.hash, selected));
    if (d) detail = <DiscussionChat discussion={d} />;
    else if (v) {
      detail = (
        <VideoPostView
          videoPost={v}
          channel={channels.find((c) => sameHex(c.hash, v.channelId))}
          showChannelInfo
          onUserClick={(uid) => aside.push(<UserCard user={contactMap.get(toHex(uid))} uid={uid} />)}
          onChannelClick={(c) => aside.push(<ChannelView channel={c} />)}
        />
      );
    }
    else detail = <CommentTree parent={selected} />;
  }
  return detail;
}

export function BrowseTimeline() {
  const timeline = useTimeline();
  return (
    <ListDetailLayout
      list={<TimelineList timeline={timeline} />}
      detail={<div className="timeline-detail" data-testid="discussion-page-main-content"><TimelineDetail timeline={timeline} /></div>}
      selected={Boolean(timeline.selected)}
      onBack={() => timeline.setSelected(null)}
    />
  );
}
