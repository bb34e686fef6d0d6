// Creates a channel, or edits the name, description, images and sharing of
// one. Runs in a modal; an edit without new images keeps the stored ones.
import { useState } from 'react';
import { useConnectionStore } from '../../stores/connection.js';
import { useUiStore } from '../../stores/ui.js';
import { actionProps } from '../../lib/actions.js';
import { reportError } from '../../stores/report-error.js';
import { DEFAULT_SHARING, fromShare, withShare } from '../../lib/share.js';
import { channelContent, newChannel } from '../../lib/channels.js';
import * as backend from '../../lib/backend.js';
import { ImageDropZone } from '../../components/FileIngest.jsx';
import { TextField } from '../../components/TextField.jsx';
import { IdentitySelector, ShareControl } from '../../components/Sharing.jsx';

export function ChannelForm({ channel }) {
  const { rpc, identity } = useConnectionStore();
  const { modal, toast } = useUiStore();
  const editing = Boolean(channel);
  const [name, setName] = useState(editing ? channel.name || '' : '');
  const [description, setDescription] = useState(editing ? channel.description || '' : '');
  const [avatar, setAvatar] = useState(null);
  const [banner, setBanner] = useState(null);
  const [sharing, setSharing] = useState(editing && channel.share ? fromShare(channel.share) : DEFAULT_SHARING);
  const [submitting, setSubmitting] = useState(false);
  const [uploads, setUploads] = useState(0);
  const [error, setError] = useState(null);
  const action = editing ? 'update' : 'create';

  const uploading = (on) => setUploads((n) => (on ? n + 1 : Math.max(0, n - 1)));

  const submit = async (ev) => {
    if (ev) ev.preventDefault();
    setError(null);
    if (!name.trim() || !description.trim()) return setError('Please fill in channel name and description');
    if (!identity) return setError(`You must be logged in to ${editing ? 'edit' : 'create'} a channel`);
    if (!rpc) return setError('Not connected to server');
    setSubmitting(true);
    const uid = identity.uid;
    const form = { name, description, avatar, banner };
    try {
      if (editing) {
        const [err, data] = await backend.documentSave(rpc, uid, channel.hash, { ...channelContent(form, channel), ...withShare(sharing) });
        if (reportError('update channel', err)) return;
        console.log('Channel updated:', data);
      } else {
        const [err, data] = await backend.documentAdd(rpc, uid, 'channel', newChannel(uid, form, sharing));
        if (reportError('create channel', err)) return;
        console.log('Channel created:', data);
      }
      modal.pop();
    } catch (e) {
      console.error('Error submitting channel:', e);
      toast.error(`Failed to ${action} channel: ${(e && e.message) || 'Unknown error'}`);
    } finally {
      setSubmitting(false);
    }
  };

  let submitLabel = editing ? 'Update Channel' : 'Create Channel';
  if (uploads > 0) submitLabel = 'Uploading...';
  else if (submitting) submitLabel = editing ? 'Updating...' : 'Creating...';
  return (
    <form className="channel-form" data-testid="channel-composer" onSubmit={submit}>
      <h2>{editing ? 'Edit Channel' : 'Create Channel'}</h2>
      {error && (
        <div className="form-error" data-testid="channel-form-error">
          {error}
        </div>
      )}
      <TextField
        label="Channel Name *"
        testId="channel-name-input"
        placeholder="Enter channel name..."
        maxLength={100}
        value={name}
        onChange={setName}
      />
      <TextField
        label="Description *"
        rows={3}
        testId="channel-description-input"
        placeholder="Describe your channel..."
        maxLength={500}
        value={description}
        onChange={setDescription}
      />
      <div className="form-field">
        <span>Channel Avatar</span>
        <ImageDropZone
          testId="channel-avatar-input"
          defaultValue={editing && channel.avatar ? channel.avatar.hash : undefined}
          addFile={setAvatar}
          onUploadingChange={uploading}
        />
      </div>
      <div className="form-field">
        <span>Channel Banner</span>
        <ImageDropZone
          testId="channel-banner-input"
          banner
          defaultValue={editing && channel.banner ? channel.banner.hash : undefined}
          addFile={setBanner}
          onUploadingChange={uploading}
        />
      </div>
      <div className="form-field">
        <span>Owner Identity</span>
        <IdentitySelector
          value={sharing.ownerIdentity}
          onChange={(p) => setSharing((s) => ({ ...s, ownerIdentity: p ? p.uid : undefined }))}
          disabled={submitting}
        />
      </div>
      <div className="form-field">
        <span>Sharing</span>
        <ShareControl value={sharing} onChange={(v) => setSharing((s) => ({ ...v, ownerIdentity: s.ownerIdentity }))} disabled={submitting} />
      </div>
      <div className="form-buttons">
        <button type="button" {...actionProps('form.cancel')} disabled={submitting} onClick={() => modal.pop()}>
          Cancel
        </button>
        <button
          type="submit"
          className="btn-primary"
          {...actionProps('form.submit')}
          aria-label={submitLabel}
          data-testid="channel-submit-button"
          disabled={!name.trim() || !description.trim() || submitting || uploads > 0}
        >
          {submitLabel}
        </button>
      </div>
    </form>
  );
}
