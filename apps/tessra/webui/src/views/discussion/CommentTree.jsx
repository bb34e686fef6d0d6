// Comments with their authors, sharing, text and files, and the actions on
// them: reply, edit, replies on or off, delete and inspect.
import { useState } from 'react';
import { MdLock, MdLockOpen } from 'react-icons/md';
import { useConnectionStore } from '../../stores/connection.js';
import { useUiStore } from '../../stores/ui.js';
import { actionProps } from '../../lib/actions.js';
import { toHex } from '../../lib/bytes32.js';
import { canCreateChild, sameId } from '../../lib/permissions.js';
import { reportError } from '../../stores/report-error.js';
import { useChangeQuery } from '../../hooks/change-query.js';
import { repliesAllowed, toggledReplyRules } from '../../lib/discussion.js';
import * as backend from '../../lib/backend.js';
import { CommentComposer } from './CommentComposer.jsx';
import { DocumentInspector } from '../inspector/DocumentInspector.jsx';
import { MessageFiles } from './MessageFiles.jsx';
import { MessageText } from '../../components/MessageText.jsx';
import { SharingBadge, UserCard, UserIdentity } from '../../components/Sharing.jsx';

function ActionWord({ action, className, onClick, children }) {
  return (
    <span role="button" tabIndex={0} className={`comment-action${className ? ` ${className}` : ''}`} {...actionProps(action)} onClick={onClick}>
      {children}
    </span>
  );
}

function CommentItem({ comment, select }) {
  const { rpc, identity, contactMap } = useConnectionStore();
  const { modal, aside } = useUiStore();
  const uid = identity ? identity.uid : null;
  const mine = Boolean(uid) && sameId(comment.uid, uid);
  const author = contactMap.get(toHex(comment.uid));
  const open = repliesAllowed(comment);

  const toggle = async () => {
    const [err] = await backend.documentEdit(rpc, uid, { hash: comment.hash }, { $set: { write: toggledReplyRules(comment) } });
    if (err) console.error('Failed to toggle replies:', err);
  };
  const remove = async () => {
    const [err] = await backend.documentDelete(rpc, uid, comment.hash);
    reportError('delete comment', err);
  };

  return (
    <div className="comment" data-testid={`comment-${toHex(comment.hash)}`}>
      <div className="comment-head">
        <UserIdentity uid={comment.uid} alias={author && author.name} onClick={() => aside.push(<UserCard user={author} uid={comment.uid} />)} />
        <SharingBadge sharePolicy={comment.share} />
      </div>
      <div className="comment-body" onClick={select ? () => select(comment.hash) : undefined}>
        <MessageText text={comment.comment} />
      </div>
      <MessageFiles files={comment.files} caption={comment.comment} links />
      <div className="comment-actions">
        {uid && canCreateChild(comment, 'comment', uid) && (
          <ActionWord action="comment.reply" onClick={() => modal.open(<CommentComposer replyTo={comment.hash} />)}>
            reply
          </ActionWord>
        )}
        {mine && (
          <ActionWord action="comment.edit" onClick={() => modal.open(<CommentComposer edit={comment} />, { fullScreen: true })}>
            edit
          </ActionWord>
        )}
        {mine && (
          <ActionWord action="comment.toggleReplies" onClick={toggle}>
            {open ? <MdLockOpen aria-label="open" /> : <MdLock aria-label="closed" />}
            replies
          </ActionWord>
        )}
        {uid && (
          <ActionWord action="comment.delete" onClick={remove}>
            delete
          </ActionWord>
        )}
        <ActionWord action="app.inspect" className="faded" onClick={() => modal.open(<DocumentInspector hash={comment.hash} />)}>
          inspect
        </ActionWord>
      </div>
      {Array.isArray(comment.children) &&
        comment.children.map((child) => (
          <div key={toHex(child.hash)} className="comment-children">
            <CommentTree comments={[child]} select={select} />
          </div>
        ))}
    </div>
  );
}

export function CommentTree({ comments, parent, select }) {
  const [loaded, setLoaded] = useState([]);
  const parentHex = parent ? toHex(parent) : null;

  useChangeQuery(async (rpc, live) => {
    if (comments) return;
    const [err, data] = await backend.commentTree(rpc, parent || null, { depth: 5, limit: 100, skip: 0 });
    if (!live()) return;
    if (err) console.error('Error getting tree:', err);
    else setLoaded(Array.isArray(data) ? data : []);
  }, [parentHex, comments]);

  const shown = comments || loaded;
  return (
    <div className="comment-tree" data-testid="comment-tree">
      {shown.map((c) => (
        <CommentItem key={toHex(c.hash)} comment={c} select={select} />
      ))}
    </div>
  );
}
