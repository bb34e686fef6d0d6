// Creates a video post (in a channel, or on its own with its own sharing) or
// edits one. The video and the banner each have a slot of their own; a file
// dropped anywhere while the form is open lands in the slot of its kind.
import { useEffect, useState } from 'react';
import { MdImage, MdMovie, MdVideoLibrary } from 'react-icons/md';
import { useConnectionStore } from '../../stores/connection.js';
import { useUiStore } from '../../stores/ui.js';
import { toHex } from '../../lib/bytes32.js';
import { actionProps } from '../../lib/actions.js';
import { reportError } from '../../stores/report-error.js';
import { DEFAULT_SHARING } from '../../lib/share.js';
import { addTag, sharingOfPost, videoPostWrite } from '../../lib/channels.js';
import * as backend from '../../lib/backend.js';
import { BrowseButton, DropArea, FileIngestProvider, useUploadFinished } from '../../components/FileIngest.jsx';
import { ShareControl } from '../../components/Sharing.jsx';
import { TextField } from '../../components/TextField.jsx';
import './video.css';

const fileText = (f) => (f ? { hash: toHex(f.hash), name: f.name, type: f.type } : null);

// A file of the slot's kind fills it (the picture slot's content was checked by the
// backend). Every slot hears every drop, so a file of another kind is left to the
// other slot, unless the slot's own picker chose it.
function SlotListener({ prefix, onFile, onRefused }) {
  useUploadFinished(async (n) => {
    const data = n && n.uploadResponse && n.uploadResponse.data;
    if (!data || !data.hash) return;
    if (typeof data.type !== 'string' || !data.type.startsWith(prefix)) {
      if (n.picked) onRefused(`${data.name || 'The file'} is not a ${prefix === 'image/' ? 'picture' : 'video'} (${data.type || 'unknown type'}).`);
      return;
    }
    onRefused(null);
    onFile({ hash: data.hash, name: data.name, type: data.type });
  });
  return null;
}

function FileSlot({ prefix, icon, prompt, hint, file, onFile, testId }) {
  const [refusal, setRefusal] = useState(null);
  const pictures = prefix === 'image/';
  // A dropped video is the video slot's: the picture slot says nothing about it.
  const refused = (text, how) => {
    if (how !== 'dropped') setRefusal(text);
  };
  return (
    <FileIngestProvider pictures={pictures} onRefused={pictures ? refused : undefined}>
      <SlotListener prefix={prefix} onFile={onFile} onRefused={setRefusal} />
      <DropArea className="video-form-slot">
        <div data-testid={testId}>
          {file ? (
            <>
              {icon} <span data-testid={`${testId}-name`}>{file.name}</span>{' '}
              <button type="button" className="link-button" onClick={() => onFile(null)}>
                Remove
              </button>
            </>
          ) : (
            <>
              <span>{icon}</span>
              <p>
                {prompt}
                <BrowseButton className="link-button" testId={`${testId}-browse`} accept={[`${prefix}*`]}>
                  browse
                </BrowseButton>
              </p>
              <p className="video-form-hint">{hint}</p>
            </>
          )}
          {refusal && (
            <p className="form-error" role="alert" data-testid={`${testId}-error`}>
              {refusal}
            </p>
          )}
        </div>
      </DropArea>
    </FileIngestProvider>
  );
}

// The form's fields, the channels it may go in and the write.
function useVideoPostForm(channel, videoPost) {
  const { rpc, identity } = useConnectionStore();
  const { modal, toast } = useUiStore();
  const editing = Boolean(videoPost);
  const [title, setTitle] = useState(editing ? videoPost.title || '' : '');
  const [description, setDescription] = useState(editing ? videoPost.description || '' : '');
  const [tagInput, setTagInput] = useState('');
  const [videoFile, setVideoFile] = useState(editing ? fileText(videoPost.videoFile) : null);
  const [bannerImage, setBanner] = useState(editing ? fileText(videoPost.bannerImage) : null);
  const [tags, setTags] = useState(editing && Array.isArray(videoPost.tags) ? videoPost.tags : []);
  const [chosen, setChosen] = useState(channel || null);
  const [channels, setChannels] = useState([]);
  const [sharing, setSharing] = useState(editing && videoPost.share ? sharingOfPost(videoPost.share) : DEFAULT_SHARING);
  const [submitting, setSubmitting] = useState(false);
  const [error, setError] = useState(null);

  useEffect(() => {
    if (!rpc) return;
    (async () => {
      try {
        const [err, rows] = await backend.channelList(rpc, { limit: 100 });
        if (err) return;
        const list = Array.isArray(rows) ? rows : [];
        setChannels(list);
        if (editing && !channel && videoPost.channelId) {
          const own = list.find((c) => toHex(c.hash) === toHex(videoPost.channelId));
          if (own) setChosen(own);
        }
      } catch (e) {
        console.error('Error loading channels:', e);
      }
    })();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [rpc]);

  const takeTag = () => {
    setTags((t) => addTag(t, tagInput));
    setTagInput('');
  };

  const submit = async (ev) => {
    if (ev) ev.preventDefault();
    setError(null);
    if (!title.trim() || !description.trim() || !videoFile) return setError('Please fill in title, description, and upload a video');
    if (!identity) return setError(`You must be logged in to ${editing ? 'edit' : 'create'} a video post`);
    if (!rpc) return setError('Not connected to server');
    setSubmitting(true);
    const uid = identity.uid;
    const { content, share } = videoPostWrite({ title, description, videoFile, bannerImage, channel: chosen, tags, sharing });
    try {
      if (editing) {
        const [err, data] = await backend.documentSave(rpc, uid, videoPost.hash, { ...content, ...share });
        if (reportError('update video post', err)) return;
        console.log('Video post updated:', data);
      } else {
        const [err, data] = await backend.videoPostAdd(rpc, uid, content, share);
        if (reportError('create video post', err)) return;
        console.log('Video post created:', data);
      }
      modal.pop();
    } catch (e) {
      console.error('Error submitting video post:', e);
      toast.error(`Failed to ${editing ? 'update' : 'create'} video post: ${(e && e.message) || 'Unknown error'}`);
    } finally {
      setSubmitting(false);
    }
  };

  const submitLabel = submitting ? (editing ? 'Updating...' : 'Creating...') : editing ? 'Update Video Post' : 'Create Video Post';
  const incomplete = !title.trim() || !description.trim() || !videoFile;
  return {
    editing, title, setTitle, description, setDescription, tagInput, setTagInput, videoFile, setVideoFile, bannerImage, setBanner,
    tags, setTags, chosen, setChosen, channels, sharing, setSharing, submitting, error, takeTag, submit, submitLabel, incomplete,
  };
}

// A post in a channel names it; one on its own may be put in one.
function ChannelField({ channel, channels, chosen, onChoose }) {
  return channel ? (
    <div className="form-field">
      <span>Channel (Pre-selected)</span>
      <span data-testid="video-channel-fixed">
        <MdVideoLibrary aria-hidden="true" /> {channel.name}
      </span>
    </div>
  ) : (
    <label>
      Channel (Optional)
      <select
        data-testid="video-channel-select"
        value={chosen ? toHex(chosen.hash) : ''}
        onChange={(e) => onChoose(channels.find((c) => toHex(c.hash) === e.target.value) || null)}
      >
        <option value="">Select a channel (optional)</option>
        {channels.map((c) => (
          <option key={toHex(c.hash)} value={toHex(c.hash)}>
            {c.name}
          </option>
        ))}
      </select>
    </label>
  );
}

function TagField({ tags, setTags, tagInput, setTagInput, takeTag }) {
  return (
    <div className="form-field">
      <span>Tags</span>
      <div className="video-form-tag-input">
        <input
          type="text"
          placeholder="Add a tag..."
          maxLength={64}
          data-testid="video-tag-input"
          value={tagInput}
          onChange={(e) => setTagInput(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') {
              e.preventDefault();
              takeTag();
            }
          }}
        />
        <button type="button" data-testid="video-tag-add" onClick={takeTag}>
          Add
        </button>
      </div>
      <div className="video-form-tags">
        {tags.map((t) => (
          <span key={t} className="video-tag">
            {t}{' '}
            <button type="button" aria-label={`Remove ${t}`} onClick={() => setTags(tags.filter((x) => x !== t))}>
              ×
            </button>
          </span>
        ))}
      </div>
    </div>
  );
}

export function VideoPostForm({ channel, videoPost }) {
  const form = useVideoPostForm(channel, videoPost);
  const { editing, title, setTitle, description, setDescription, videoFile, setVideoFile, bannerImage, setBanner } = form;
  const { tags, setTags, tagInput, setTagInput, takeTag, chosen, setChosen, channels, sharing, setSharing } = form;
  const { submitting, error, submit, submitLabel, incomplete } = form;
  return (
    <form className="video-post-form" data-testid="video-post-composer" onSubmit={submit}>
      <h2>{editing ? 'Edit Video Post' : 'Create Video Post'}</h2>
      {error && (
        <div className="form-error" data-testid="video-form-error">
          {error}
        </div>
      )}
      <TextField label="Title *" testId="video-title-input" placeholder="Enter video title..." maxLength={256} value={title} onChange={setTitle} />
      <TextField
        label="Description *"
        rows={4}
        testId="video-description-input"
        placeholder="Describe your video..."
        maxLength={8192}
        value={description}
        onChange={setDescription}
      />
      <ChannelField channel={channel} channels={channels} chosen={chosen} onChoose={setChosen} />
      <div className="form-field">
        <span>Video File *</span>
        <FileSlot
          prefix="video/"
          icon={<MdMovie aria-hidden="true" />}
          prompt="Drop video file here or "
          hint="Supports MP4, WebM, AVI, MOV"
          file={videoFile}
          onFile={setVideoFile}
          testId="video-file-slot"
        />
      </div>
      <div className="form-field">
        <span>Banner Image (Optional)</span>
        <FileSlot
          prefix="image/"
          icon={<MdImage aria-hidden="true" />}
          prompt="Drop banner image here or "
          hint="Supports JPG, PNG, WebP"
          file={bannerImage}
          onFile={setBanner}
          testId="video-banner-slot"
        />
      </div>
      <TagField tags={tags} setTags={setTags} tagInput={tagInput} setTagInput={setTagInput} takeTag={takeTag} />
      {!channel && (
        <div className="form-field">
          <span>Sharing</span>
          <ShareControl value={sharing} onChange={setSharing} disabled={submitting} />
        </div>
      )}
      <div className="form-buttons">
        <button type="button" {...actionProps('form.cancel')} onClick={() => modal.pop()}>
          Cancel
        </button>
        <button
          type="submit"
          className="btn-primary"
          {...actionProps('form.submit')}
          aria-label={submitLabel}
          data-testid="video-submit-button"
          disabled={submitting || incomplete}
        >
          {submitLabel}
        </button>
      </div>
    </form>
  );
}
