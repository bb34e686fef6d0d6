// Creates a discussion with its creator as first admin, or edits the name,
// description, avatar and settings of an existing one. Runs in a modal.
import { useState } from 'react';
import { useConnectionStore } from '../../stores/connection.js';
import { useUiStore } from '../../stores/ui.js';
import { reportError } from '../../stores/report-error.js';
import { DEFAULT_SETTINGS, discussionUpdate, newDiscussion } from '../../lib/discussion.js';
import * as backend from '../../lib/backend.js';
import { ImageDropZone } from '../../components/FileIngest.jsx';
import { TextField } from '../../components/TextField.jsx';

const CHECKS = [
  ['allowAttachments', 'Allow attachments'],
  ['allowImages', 'Allow images'],
  ['allowVideos', 'Allow videos'],
];

export function DiscussionForm({ discussion, onSaved }) {
  const { rpc, identity } = useConnectionStore();
  const { modal, toast } = useUiStore();
  const editing = Boolean(discussion);
  const [name, setName] = useState(editing ? discussion.name || '' : '');
  const [description, setDescription] = useState(editing ? discussion.description || '' : '');
  const [avatar, setAvatar] = useState(null);
  const [settings, setSettings] = useState(() => ({ ...DEFAULT_SETTINGS, ...((editing && discussion.settings) || {}) }));
  const [submitting, setSubmitting] = useState(false);
  // Creating stays off without a name; once the field was visited, the form says why.
  const [nameTouched, setNameTouched] = useState(false);
  const [error, setError] = useState(null);

  const submit = async (ev) => {
    if (ev) ev.preventDefault();
    // The name field says it once, beside the field.
    if (!name.trim()) return setNameTouched(true);
    if (!identity) return setError(`You must be logged in to ${editing ? 'edit' : 'create'} a discussion`);
    if (!rpc) return setError('Not connected to server');
    setError(null);
    setSubmitting(true);
    const uid = identity.uid;
    const form = { name, description, settings, avatar };
    try {
      if (editing) {
        const [err, data] = await backend.documentEdit(rpc, uid, { hash: discussion.hash }, { $set: discussionUpdate(discussion, form) });
        if (!reportError('update discussion', err)) {
          console.log('Discussion updated:', data);
          if (onSaved) onSaved();
          modal.pop();
        }
      } else {
        const [perr, profile] = await backend.profileGet(rpc, uid);
        const profileHash = !perr && profile && profile.hash ? profile.hash : undefined;
        const [err, data] = await backend.documentAdd(rpc, uid, 'discussion', newDiscussion(uid, form, profileHash));
        if (!reportError('create discussion', err)) {
          console.log('Discussion created:', data);
          if (onSaved) onSaved();
          modal.pop();
        }
      }
    } catch (e) {
      console.error('Error submitting discussion:', e);
      toast.error(`Failed to ${editing ? 'update' : 'create'} discussion: ${(e && e.message) || 'Unknown error'}`);
    } finally {
      setSubmitting(false);
    }
  };

  const submitLabel = submitting ? (editing ? 'Updating...' : 'Creating...') : editing ? 'Update Discussion' : 'Create Discussion';
  return (
    <form className="discussion-form" data-testid="discussion-composer" onSubmit={submit}>
      <h2>{editing ? 'Edit Discussion' : 'Create Discussion'}</h2>
      {error && (
        <div className="form-error" data-testid="discussion-form-error">
          {error}
        </div>
      )}
      <TextField
        label="Discussion Name *"
        testId="discussion-name-input"
        placeholder="Enter discussion name..."
        maxLength={128}
        value={name}
        onChange={(text) => {
          setName(text);
          setNameTouched(true);
          setError(null);
        }}
        onBlur={() => setNameTouched(true)}
      >
        {nameTouched && !name.trim() && (
          <span className="form-error" role="alert" data-testid="discussion-name-required">
            A discussion needs a name.
          </span>
        )}
      </TextField>
      <TextField
        label="Description"
        rows={3}
        testId="discussion-description-input"
        placeholder="Describe your discussion..."
        maxLength={1024}
        value={description}
        onChange={setDescription}
      />
      <div className="form-field">
        <span>Discussion Avatar</span>
        <ImageDropZone
          testId="discussion-avatar"
          defaultValue={editing && discussion.avatar ? discussion.avatar.hash : undefined}
          addFile={(f) => setAvatar(f)}
        />
      </div>
      <fieldset className="discussion-settings">
        <legend>Settings</legend>
        {CHECKS.map(([key, label]) => (
          <label key={key} className="checkbox">
            <input
              type="checkbox"
              data-testid={`discussion-setting-${key}`}
              checked={Boolean(settings[key])}
              onChange={(e) => setSettings({ ...settings, [key]: e.target.checked })}
            />
            {label}
          </label>
        ))}
      </fieldset>
      <div className="form-buttons">
        <button type="button" data-testid="discussion-cancel-button" disabled={submitting} onClick={() => modal.pop()}>
          Cancel
        </button>
        {/* Pressable with an empty name, so that the form can say what is missing. */}
        <button type="submit" className="btn-primary" data-testid="discussion-submit-button" disabled={submitting}>
          {submitLabel}
        </button>
      </div>
    </form>
  );
}
