// The state behind one discussion's chat: what it reads (the discussion, its messages,
// the read cursor) and the composer's draft with its attachments.
import { useEffect, useRef, useState } from 'react';
import { useConnectionStore } from '../../stores/connection.js';
import { useUiStore } from '../../stores/ui.js';
import { toHex } from '../../lib/bytes32.js';
import { addFile, chatWrite, fileRecord, ingestedFile, newestTime } from '../../lib/discussion.js';
import * as backend from '../../lib/backend.js';
import { useUpload, useUploadFinished } from '../../components/FileIngest.jsx';
import { useChangeQuery } from '../../hooks/change-query.js';

// The discussion as last read, its messages oldest first (marked read as they load) and
// the read cursor as it was when the discussion was opened.
export function useChatFeed(given) {
  const { rpc, identity } = useConnectionStore();
  const [discussion, setDiscussion] = useState(given);
  const [messages, setMessages] = useState([]);
  const [loading, setLoading] = useState(true);
  const [lastReadTime, setLastReadTime] = useState(undefined);
  const [cursorHash, setCursorHash] = useState(null);
  const uid = identity ? identity.uid : null;
  const hash = discussion.hash;
  const hex = toHex(hash);
  const membersKey = JSON.stringify((discussion.members || []).map((m) => [toHex(m.userId), m.role]));

  useEffect(() => setDiscussion(given), [given]);
  // The cursor is read once per discussion; the chat's own marks do not move it.
  const givenHex = toHex(given.hash);
  useEffect(() => {
    setLastReadTime(undefined);
    setCursorHash(null);
  }, [givenHex]);

  useEffect(() => {
    if (!rpc || !uid || lastReadTime !== undefined) return;
    backend.readCursorGet(rpc, uid, hash).then(([err, data]) => {
      setLastReadTime(!err && data && typeof data.lastReadTime === 'number' ? data.lastReadTime : 0);
      setCursorHash(!err && data && data.hash ? data.hash : null);
    });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [rpc, uid, hex, lastReadTime]);

  useChangeQuery(async (conn, live) => {
    setLoading(true);
    try {
      const [err, data] = await backend.commentTree(conn, hash, { depth: 1, limit: 100, sortOrder: 'asc' });
      if (!live()) return;
      if (err) {
        console.error('Error loading discussion messages:', err);
      } else {
        const list = Array.isArray(data) ? data : [];
        setMessages(list);
        if (list.length > 0 && uid) backend.readCursorMark(conn, uid, hash, newestTime(list));
      }
    } catch (e) {
      console.error('Error loading discussion messages:', e);
    }
    if (live()) setLoading(false);
  }, [hex, membersKey]);

  useChangeQuery(async (conn, live) => {
    const [err, data] = await backend.discussionGet(conn, hash);
    if (live() && !err && data) setDiscussion(data);
  }, [hex]);

  const reload = async () => {
    const [err, data] = await backend.discussionGet(rpc, hash);
    if (!err && data) setDiscussion(data);
  };

  return { discussion, messages, loading, lastReadTime, cursorHash, reload };
}

// The message being written or edited, its attachments (uploads finished in the chat's
// FileIngestProvider join them) and sending it.
export function useChatDraft({ uid, hash, defaults }) {
  const rpc = useConnectionStore((s) => s.rpc);
  const { toast } = useUiStore();
  const [text, setText] = useState('');
  const [files, setFiles] = useState([]);
  const [sending, setSending] = useState(false);
  const [editing, setEditing] = useState(null);
  const input = useRef(null);
  const { upload } = useUpload();

  useUploadFinished((n) => {
    const data = n.uploadResponse && n.uploadResponse.data;
    if (data && data.hash) setFiles((fs) => addFile(fs, ingestedFile(data)));
  });

  const send = async () => {
    if (!uid || sending || (!text.trim() && files.length === 0)) return;
    setSending(true);
    const { send: write, args } = chatWrite({ uid, discussionHash: hash, text, files, editing, defaults });
    const [err] = await write(rpc, ...args);
    setSending(false);
    if (err) {
      toast.error(backend.errorText(err, 'Failed to send'));
      return;
    }
    setText('');
    setFiles([]);
    setEditing(null);
  };

  const startEdit = (m) => {
    setText(m.comment || '');
    setFiles(Array.isArray(m.files) ? m.files.map(fileRecord) : []);
    setEditing(m);
    if (input.current) input.current.focus();
  };
  const cancelEdit = () => {
    setText('');
    setFiles([]);
    setEditing(null);
  };

  const onKeyDown = (ev) => {
    if (ev.key === 'Enter' && !ev.shiftKey) {
      ev.preventDefault();
      if (!sending) send();
    }
  };
  const onPaste = (ev) => {
    for (const item of Array.from((ev.clipboardData && ev.clipboardData.items) || [])) {
      if (item.kind === 'file' && item.type.startsWith('image/')) {
        const f = item.getAsFile();
        if (f) upload(f);
      }
    }
  };

  const canSend = !sending && (text.trim() !== '' || files.length > 0);
  return { text, setText, files, setFiles, editing, input, send, startEdit, cancelEdit, onKeyDown, onPaste, canSend };
}
