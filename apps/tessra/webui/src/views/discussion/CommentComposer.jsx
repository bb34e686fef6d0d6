// The modal in which a reply is written or an own comment edited, with its
// attached files, the identity to post as and the sharing of a top-level one.
import { useRef, useState } from 'react';
import { MdClose, MdMusicNote } from 'react-icons/md';
import { useConnectionStore } from '../../stores/connection.js';
import { useUiStore } from '../../stores/ui.js';
import { actionProps } from '../../lib/actions.js';
import { toHex } from '../../lib/bytes32.js';
import { DEFAULT_SHARING, fromShare } from '../../lib/share.js';
import { useTypeDefaults } from '../../hooks/schema-cache.js';
import { addFile, composerComment, ingestedFile, postingUid, removeFile } from '../../lib/discussion.js';
import * as backend from '../../lib/backend.js';
import { BrowseButton, DropArea, FileIngestProvider, useUpload, useUploadFinished } from '../../components/FileIngest.jsx';
import { IdentitySelector, ShareControl } from '../../components/Sharing.jsx';

export const LONG_TEXT = 2000;

const textFile = (text, name) => new File([text], name, { type: 'text/plain' });

// The reference the composer inserts for an attached image, at the selection.
export function insertAt(text, start, end, insert) {
  const a = typeof start === 'number' ? start : text.length;
  const b = typeof end === 'number' ? end : a;
  return text.slice(0, a) + insert + text.slice(b);
}

// The comment being written: its text, attached files (uploads finished in the
// composer's FileIngestProvider join them; long pasted or dropped text becomes one),
// sharing, and posting it.
function useCommentDraft(replyTo, edit) {
  const { rpc, identity } = useConnectionStore();
  const modal = useUiStore((s) => s.modal);
  const { upload } = useUpload();
  const { defaults } = useTypeDefaults('comment');
  const answered = replyTo || (edit ? edit.replyTo : undefined);
  const [text, setText] = useState(edit ? edit.comment || '' : '');
  const [files, setFiles] = useState(edit && Array.isArray(edit.files) ? edit.files : []);
  const [error, setError] = useState(null);
  const [allowReplies, setAllowReplies] = useState(true);
  const [sharing, setSharing] = useState(() => (edit ? fromShare(edit.share) : { ...DEFAULT_SHARING }));
  const area = useRef(null);

  useUploadFinished((n) => {
    const data = n.uploadResponse && n.uploadResponse.data;
    if (data && data.hash) setFiles((fs) => addFile(fs, ingestedFile(data)));
  });

  const onPaste = (ev) => {
    const items = Array.from((ev.clipboardData && ev.clipboardData.items) || []);
    for (const item of items) {
      if (item.kind === 'file' && item.type.startsWith('image/')) {
        const f = item.getAsFile();
        if (f) upload(f);
      }
    }
    const pasted = ev.clipboardData ? ev.clipboardData.getData('text/plain') : '';
    if (pasted && pasted.length > LONG_TEXT) {
      ev.preventDefault();
      upload(textFile(pasted, 'pasted-text.txt'));
    }
  };

  const onDrop = (ev) => {
    const dropped = ev.dataTransfer ? ev.dataTransfer.getData('text/plain') : '';
    if (dropped && dropped.length > LONG_TEXT) {
      ev.preventDefault();
      ev.stopPropagation();
      upload(textFile(dropped, 'dropped-text.txt'));
    }
  };

  const insertImage = (file) => {
    const el = area.current;
    const ref = `![Image caption](/image/${toHex(file.hash)})`;
    setText((t) => insertAt(t, el ? el.selectionStart : undefined, el ? el.selectionEnd : undefined, ref));
  };

  const post = async () => {
    if (!rpc) return;
    if (!identity) {
      console.log('No identity present');
      return;
    }
    setError(null);
    const uid = postingUid(sharing, identity);
    const comment = composerComment({ uid, text, files, replyTo: answered, sharing, allowReplies, defaults });
    if (edit) {
      const [err] = await backend.documentSave(rpc, uid, edit.hash, { comment: comment.comment, files: comment.files, share: comment.share });
      if (err) setError(backend.errorText(err, err.message || JSON.stringify(err) || 'Failed to edit comment'));
      else modal.pop();
      return;
    }
    const [err] = await backend.documentAdd(rpc, uid, 'comment', comment);
    if (err) setError(backend.errorText(err, 'Failed to post comment'));
    else modal.pop();
  };

  return {
    answered, text, setText, files, setFiles, error, allowReplies, setAllowReplies, sharing, setSharing,
    area, onPaste, onDrop, insertImage, post,
  };
}

function AttachedFiles({ files, setFiles, onInsertImage }) {
  const imgSrc = useConnectionStore((s) => s.backend.imgSrc);
  return (
    <div className="composer-files">
      <h4>Attached Files ({files.length})</h4>
      <ul>
        {files.map((f) => {
          const hex = toHex(f.hash);
          const remove = () => setFiles((fs) => removeFile(fs, f.hash));
          if (typeof f.type === 'string' && f.type.startsWith('image/')) {
            return (
              <li key={hex} className="composer-image">
                <img src={imgSrc(hex, { size: 'square100' })} alt={f.name} title={`Click to insert ${f.name}`} onClick={() => onInsertImage(f)} />
                <button type="button" title="Remove" aria-label="Remove" onClick={remove}>
                  <MdClose />
                </button>
              </li>
            );
          }
          return (
            <li key={hex} className="composer-file">
              {typeof f.type === 'string' && f.type.startsWith('audio/') && <MdMusicNote />}
              <span>{f.name}</span>
              <button type="button" title="Remove" aria-label="Remove" onClick={remove}>
                <MdClose />
              </button>
            </li>
          );
        })}
      </ul>
    </div>
  );
}

function ComposerBody({ replyTo, edit }) {
  const draft = useCommentDraft(replyTo, edit);
  const { answered, text, setText, files, setFiles, error, allowReplies, setAllowReplies, sharing, setSharing } = draft;
  const { area, onPaste, onDrop, insertImage, post } = draft;
  const submit = edit ? actionProps('comment.edit') : actionProps('form.submit');
  return (
    <div onDropCapture={onDrop}>
      <DropArea className="comment-composer">
        {answered && <div className="composer-reply-line">{edit ? 'Editing reply' : 'Reply to message'}</div>}
        <textarea
          ref={area}
          className="composer-text"
          data-testid="composer-text"
          placeholder="What is on your mind?"
          value={text}
          onChange={(e) => setText(e.target.value)}
          onPaste={onPaste}
        />
        {files.length > 0 && <AttachedFiles files={files} setFiles={setFiles} onInsertImage={insertImage} />}
        <p className="composer-hint">
          Drop files anywhere or{' '}
          <BrowseButton className="link-button" testId="composer-browse">
            browse
          </BrowseButton>
        </p>
        {error && (
          <div className="form-error" data-testid="composer-error">
            {error}
          </div>
        )}
        <div className="composer-bottom">
          <IdentitySelector value={sharing.ownerIdentity} onChange={(p) => setSharing((s) => ({ ...s, ownerIdentity: p ? p.uid : undefined }))} />
          <ShareControl value={sharing} onChange={(v) => setSharing((s) => ({ ...v, ownerIdentity: s.ownerIdentity }))} />
          {!edit && (
            <label className="checkbox">
              <input type="checkbox" checked={allowReplies} onChange={(e) => setAllowReplies(e.target.checked)} /> Allow replies
            </label>
          )}
          <span className="spacer" />
          <button type="button" className="btn-primary" {...submit} data-testid="composer-submit-button" onClick={post}>
            {edit ? 'Update' : 'Post'}
          </button>
        </div>
      </DropArea>
    </div>
  );
}

export function CommentComposer(props) {
  return (
    <FileIngestProvider>
      <ComposerBody {...props} />
    </FileIngestProvider>
  );
}
