// One discussion: its header, its messages oldest first with a divider at
// the first unread one, the inline composer with attachments, and the menu
// through which members are managed and the discussion edited, left,
// inspected or deleted.
import { Fragment, useEffect, useRef, useState } from 'react';
import { MdAttachFile, MdClose, MdDelete, MdEdit, MdGroup, MdMoreVert, MdSearch, MdSend } from 'react-icons/md';
import { useConnectionStore } from '../../stores/connection.js';
import { useUiStore } from '../../stores/ui.js';
import { actionProps } from '../../lib/actions.js';
import { toHex } from '../../lib/bytes32.js';
import { listActions, sameId } from '../../lib/permissions.js';
import { reportError } from '../../stores/report-error.js';
import { useTypeCapabilities, useTypeDefaults } from '../../hooks/schema-cache.js';
import { countText, dividerIndex, memberCount, messageTime, removeFile, wasEdited } from '../../lib/discussion.js';
import * as backend from '../../lib/backend.js';
import { DiscussionForm } from './DiscussionForm.jsx';
import { DocumentInspector } from '../inspector/DocumentInspector.jsx';
import { BrowseButton, DropArea, FileIngestProvider } from '../../components/FileIngest.jsx';
import { MediaImage } from '../../components/MediaViewers.jsx';
import { MembersPanel } from '../../components/MembersPanel.jsx';
import { MessageFiles } from './MessageFiles.jsx';
import { MessageText } from '../../components/MessageText.jsx';
import { SharingBadge, UserCard, UserIdentity } from '../../components/Sharing.jsx';
import { useChatDraft, useChatFeed } from './chat-state.js';

// The four rights the chat shows by; unlisted actions are not allowed.
export function chatRights(doc, typeSchema, uid) {
  const actions = typeSchema && uid ? listActions(doc, typeSchema, uid) : [];
  const allowed = (key) => actions.some((a) => a.key === key && a.allowed);
  return {
    mayEdit: allowed('*'),
    mayManage: allowed('members'),
    mayDelete: allowed('$delete'),
    mayPost: allowed('$child.comment.$create'),
  };
}

function Message({ message, mine, onEdit, onDelete }) {
  const { contactMap } = useConnectionStore();
  const { modal, aside } = useUiStore();
  const author = contactMap.get(toHex(message.uid));
  return (
    <div className={`chat-message${mine ? ' mine' : ''}`} data-testid={`chat-message-${toHex(message.hash)}`}>
      <div className="chat-message-head">
        <UserIdentity uid={message.uid} alias={author && author.name} onClick={() => aside.push(<UserCard user={author} uid={message.uid} />)} />
        <span className="chat-message-time" title={new Date(message.createdAt).toLocaleString('en-US')}>
          {messageTime(message.createdAt)}
        </span>
        {wasEdited(message) && (
          <span className="chat-message-edited" data-testid="chat-message-edited" title={`Edited ${messageTime(message.updatedAt)}`}>
            (edited)
          </span>
        )}
        <span className="chat-message-tools">
          {mine && (
            <button type="button" title="Edit" aria-label="Edit" data-testid="chat-message-edit" onClick={onEdit}>
              <MdEdit />
            </button>
          )}
          <button type="button" title="Inspect" aria-label="Inspect" onClick={() => modal.open(<DocumentInspector hash={message.hash} />)}>
            <MdSearch />
          </button>
          {mine && (
            <button type="button" title="Delete" aria-label="Delete" data-testid="chat-message-delete" onClick={onDelete}>
              <MdDelete />
            </button>
          )}
        </span>
      </div>
      <div className="chat-message-body">
        <MessageText text={message.comment} />
      </div>
      <MessageFiles files={message.files} caption={message.comment} />
      {Array.isArray(message.children) &&
        message.children.map((child) => {
          const who = contactMap.get(toHex(child.uid));
          return (
            <div key={toHex(child.hash)} className={`chat-child${mine ? ' mine' : ''}`}>
              <UserIdentity uid={child.uid} alias={who && who.name} />
              <MessageText text={child.comment} />
            </div>
          );
        })}
    </div>
  );
}

function ChatMenu({ rights, onMembers, onEdit, onLeave, onInspect, onDelete }) {
  const [open, setOpen] = useState(false);
  const box = useRef(null);
  useEffect(() => {
    if (!open) return undefined;
    const outside = (ev) => {
      if (box.current && !box.current.contains(ev.target)) setOpen(false);
    };
    document.addEventListener('mousedown', outside);
    return () => document.removeEventListener('mousedown', outside);
  }, [open]);
  // No tooltips in or over the open list: the button's would cover its first entry, and
  // an entry's label says what it does.
  const untitled = (action) => {
    const { title, ...props } = actionProps(action);
    return props;
  };
  const { title: menuTitle, ...menuProps } = actionProps('discussion.menu');
  const entry = (label, action, fn, danger) => (
    <button
      type="button"
      className={danger ? 'danger' : undefined}
      {...untitled(action)}
      onClick={() => {
        setOpen(false);
        fn();
      }}
    >
      {label}
    </button>
  );
  return (
    <div className="chat-menu" ref={box}>
      <button type="button" className="icon-button" {...menuProps} title={open ? undefined : menuTitle} onClick={() => setOpen(!open)}>
        <MdMoreVert />
      </button>
      {open && (
        <div className="chat-menu-list" data-testid="discussion-menu-list">
          {rights.mayManage && entry('Manage Members', 'discussion.members', onMembers)}
          {!rights.mayManage && rights.mayPost && entry('View Members', 'discussion.members.view', onMembers)}
          {rights.mayEdit && entry('Edit Discussion', 'discussion.edit', onEdit)}
          {rights.mayPost && !rights.mayEdit && entry('Leave Discussion', 'discussion.leave', onLeave)}
          {entry('Inspect', 'app.inspect', onInspect)}
          {rights.mayDelete && entry('Delete Discussion', 'discussion.delete', onDelete, true)}
        </div>
      )}
    </div>
  );
}

// The discussion's header; the menu's entries and what they do.
function ChatHeader({ discussion, rights, onMembers, onEdit, onLeave, onInspect, onDelete }) {
  const n = memberCount(discussion);
  return (
    <header className="chat-header" data-testid="discussion-chat-header">
      {discussion.avatar ? (
        <MediaImage hash={discussion.avatar.hash} name={discussion.avatar.name} size="square100" fallback="avatar" className="chat-avatar" />
      ) : (
        <span className="chat-avatar placeholder">
          <MdGroup />
        </span>
      )}
      <div className="chat-title">
        <h3 data-testid="discussion-chat-name">{discussion.name}</h3>
        <span className="chat-subtitle">
          {countText(n, 'member')} · <SharingBadge sharePolicy={discussion.share} memberCount={n} />
        </span>
      </div>
      <ChatMenu rights={rights} onMembers={onMembers} onEdit={onEdit} onLeave={onLeave} onInspect={onInspect} onDelete={onDelete} />
    </header>
  );
}

// The messages oldest first, the divider before the first unread one, scrolled to it (or
// to the end) when they change.
function ChatMessages({ feed, uid, onEdit, onDelete, onInspect }) {
  const { messages, loading, lastReadTime, cursorHash } = feed;
  const end = useRef(null);
  const divider = useRef(null);
  const at = dividerIndex(messages, lastReadTime, uid);
  useEffect(() => {
    const target = divider.current || end.current;
    if (target && typeof target.scrollIntoView === 'function') target.scrollIntoView({ block: 'nearest' });
  }, [messages, lastReadTime]);
  return (
    <div className="chat-messages" data-testid="discussion-messages">
      {loading && messages.length === 0 ? (
        <p className="chat-empty">Loading messages...</p>
      ) : messages.length === 0 ? (
        <p className="chat-empty" data-testid="discussion-no-messages">
          No messages yet. Start the conversation!
        </p>
      ) : (
        messages.map((m, i) => (
          <Fragment key={toHex(m.hash)}>
            {i === at && (
              <div className="chat-divider" ref={divider} data-testid="discussion-new-messages">
                <span>new messages</span>
                {cursorHash && (
                  <button type="button" title="Inspect read cursor" onClick={() => onInspect(cursorHash)}>
                    <MdSearch />
                  </button>
                )}
              </div>
            )}
            <Message message={m} mine={Boolean(uid) && sameId(m.uid, uid)} onEdit={() => onEdit(m)} onDelete={() => onDelete(m)} />
          </Fragment>
        ))
      )}
      <div ref={end} />
    </div>
  );
}

function ChatAttachments({ files, setFiles }) {
  return (
    <div className="chat-attachments" data-testid="discussion-attachments">
      {files.map((f) => (
        <span key={toHex(f.hash)} className="chat-attachment">
          {typeof f.type === 'string' && f.type.startsWith('image/') ? (
            <MediaImage hash={f.hash} name={f.name} size="square100" fallback="image" className="chat-attachment-thumb" alt={f.name} />
          ) : (
            <span className="chat-attachment-name">{f.name}</span>
          )}
          <button type="button" title="Remove" aria-label="Remove" onClick={() => setFiles((fs) => removeFile(fs, f.hash))}>
            <MdClose />
          </button>
        </span>
      ))}
    </div>
  );
}

function ChatInput({ draft }) {
  const { editing, input, text, setText, onKeyDown, onPaste, canSend, send, cancelEdit } = draft;
  return (
    <>
      {editing && (
        <div className="chat-edit-bar" data-testid="discussion-edit-bar">
          <span>Editing message</span>
          <button type="button" onClick={cancelEdit}>
            Cancel
          </button>
        </div>
      )}
      <div className="chat-input-row">
        <span title="Attach file">
          <BrowseButton className="icon-button" testId="discussion-attach-button" label="Attach file">
            <MdAttachFile />
          </BrowseButton>
        </span>
        <textarea
          ref={input}
          rows={1}
          data-testid="discussion-message-input"
          placeholder={editing ? 'Edit message...' : 'Write a message...'}
          value={text}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={onKeyDown}
          onPaste={onPaste}
        />
        <button type="button" className="btn-primary" data-testid="discussion-send-button" aria-label={editing ? 'Save message' : 'Send message'} title={editing ? 'Save message' : 'Send message'} disabled={!canSend} onClick={send}>
          <MdSend />
        </button>
      </div>
    </>
  );
}

// What the chat's menu and messages do to the discussion, each asked for first.
function useChatActions({ discussion, reload, uid }) {
  const rpc = useConnectionStore((s) => s.rpc);
  const { modal, aside, toast, confirm } = useUiStore();
  const hash = discussion.hash;

  const deleteMessage = async (m) => {
    const yes = await confirm.show({ title: 'Delete message', message: 'Are you sure?', confirmText: 'Delete' });
    if (!yes) return;
    const [err] = await backend.documentEdit(rpc, uid, { hash: m.hash }, { $delete: true });
    if (err) toast.error(backend.errorText(err, 'Failed to delete'));
  };
  const openMembers = () =>
    modal.open(
      <MembersPanel
        contextType="discussion"
        contextHash={hash}
        contextName={discussion.name}
        members={discussion.members || []}
        write={discussion.write}
        onMembersChanged={reload}
      />,
    );
  const leave = async () => {
    const yes = await confirm.show({
      title: 'Leave Discussion',
      message: 'Are you sure you want to leave this discussion?',
      confirmText: 'Leave',
      danger: true,
    });
    if (!yes) return;
    const [err] = await backend.documentEdit(rpc, uid, { hash }, { $pull: { members: { userId: uid } } });
    if (!reportError('leave discussion', err)) aside.pop();
  };
  const remove = async () => {
    const yes = await confirm.show({
      title: 'Delete Discussion',
      message: 'Are you sure you want to delete this discussion? You can restore it from Settings → Trash.',
      confirmText: 'Delete',
      danger: true,
    });
    if (!yes) return;
    const [err] = await backend.documentDelete(rpc, uid, hash);
    if (!reportError('delete discussion', err)) aside.pop();
  };
  const inspect = (what) => modal.open(<DocumentInspector hash={what} />);
  const edit = () => modal.open(<DiscussionForm discussion={discussion} onSaved={reload} />);
  return { deleteMessage, openMembers, leave, remove, inspect, edit };
}

function ChatBody({ discussion: given }) {
  const identity = useConnectionStore((s) => s.identity);
  const { typeSchema } = useTypeCapabilities('discussion');
  const { defaults } = useTypeDefaults('comment');
  const uid = identity ? identity.uid : null;
  const feed = useChatFeed(given);
  const { discussion } = feed;
  const draft = useChatDraft({ uid, hash: discussion.hash, defaults });
  const act = useChatActions({ discussion, reload: feed.reload, uid });
  const rights = chatRights(discussion, typeSchema, uid);
  return (
    <DropArea className="discussion-chat">
      <ChatHeader
        discussion={discussion}
        rights={rights}
        onMembers={act.openMembers}
        onEdit={act.edit}
        onLeave={act.leave}
        onInspect={() => act.inspect(discussion.hash)}
        onDelete={act.remove}
      />
      <ChatMessages feed={feed} uid={uid} onEdit={draft.startEdit} onDelete={act.deleteMessage} onInspect={act.inspect} />
      {draft.files.length > 0 && <ChatAttachments files={draft.files} setFiles={draft.setFiles} />}
      {rights.mayPost && <ChatInput draft={draft} />}
    </DropArea>
  );
}

export function DiscussionChat({ discussion }) {
  return (
    <FileIngestProvider>
      <ChatBody discussion={discussion} />
    </FileIngestProvider>
  );
}
