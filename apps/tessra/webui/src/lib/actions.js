// The named things a user can do. Buttons take their aria-label, tooltip and
// automation hooks (data-action, data-testid) from here. `shortcut` and
// `category` are data only: no key is bound from this table.

const a = (label, description, category, shortcut) =>
  shortcut ? { label, description, shortcut, category } : { label, description, category };

export const ActionRegistry = Object.freeze({
  'nav.browse': a('Browse', 'View timeline with discussions and posts', 'Navigation', 'g b'),
  'nav.channels': a('Channels', 'Browse video channels', 'Navigation', 'g c'),
  'nav.music': a('Music', 'Music playlists and audio', 'Navigation', 'g m'),
  'nav.albums': a('Albums', 'Photo albums', 'Navigation', 'g a'),
  'nav.presentations': a('Presentations', 'Canvas-based presentations', 'Navigation', 'g r'),
  'nav.people': a('People', 'View contacts and friend requests', 'Navigation', 'g p'),
  'nav.settings': a('Settings', 'App settings and preferences', 'Navigation', 'g s'),
  'nav.transfers': a('Transfers', 'View file upload and download progress', 'Navigation', 'g t'),
  'nav.manage': a('Manage', 'Manage identities, devices, and storage', 'Navigation', 'g m'),

  'discussion.create': a('Create Discussion', 'Start a new group conversation', 'Create', 'c d'),
  'discussion.open': a('Open Discussion', 'View discussion details and messages', 'Discussion'),
  'discussion.edit': a('Edit Discussion', 'Modify discussion name, description, or settings', 'Discussion'),
  'discussion.delete': a('Delete Discussion', 'Permanently remove this discussion', 'Discussion'),
  'discussion.leave': a('Leave Discussion', 'Remove yourself from this discussion', 'Discussion'),
  'discussion.members': a('Manage Members', 'Add or remove discussion members', 'Discussion'),
  'discussion.members.view': a('View Members', 'See who is in this discussion', 'Discussion'),
  'discussion.message': a('Write Message', 'Post a message to this discussion', 'Discussion', 'm'),
  'discussion.menu': a('Discussion Options', 'More options for this discussion', 'Discussion'),

  'comment.create': a('Create Comment', 'Post a new comment to the timeline', 'Create', 'c c'),
  'comment.reply': a('Reply', 'Reply to this comment', 'Comment', 'r'),
  'comment.edit': a('Edit', 'Edit your comment', 'Comment', 'e'),
  'comment.delete': a('Delete', 'Delete this comment', 'Comment'),

  'video.create': a('Create Video Post', 'Upload and share a video', 'Create', 'c v'),
  'video.play': a('Play Video', 'Open video player', 'Video'),
  'video.edit': a('Edit Video Post', 'Modify video title or description', 'Video'),
  'video.share': a('Share Video', 'Share this video with others', 'Video'),
  'video.open': a('Open Video', 'View video post details', 'Video'),
  'video.comment': a('Comment on Video', 'Write a comment on this video', 'Video'),
  'video.menu': a('Video Options', 'More options for this video', 'Video'),

  'channel.create': a('Create Channel', 'Create a new video channel', 'Create'),
  'channel.open': a('Open Channel', 'View channel details and videos', 'Channel'),
  'channel.edit': a('Edit Channel', 'Modify channel settings', 'Channel'),
  'channel.addVideo': a('Add Video to Channel', 'Upload a new video to this channel', 'Channel'),
  'channel.subscribe': a('Subscribe', 'Subscribe to this channel for updates', 'Channel'),
  'channel.share': a('Share Channel', 'Share this channel with others', 'Channel'),
  'channel.view': a('View Channel', 'Show the videos of this channel', 'Channel'),

  'profile.edit': a('Edit Profile', 'Update your name, status, or avatar', 'Profile', 'g e'),
  'profile.save': a('Save Profile', 'Save your profile changes', 'Profile'),
  'profile.view': a('View Profile', 'Show this person\u2019s profile', 'Profile'),

  'settings.deleteIdentity': a(
    'Delete All Data',
    'Permanently delete all data including identity, files, and database',
    'Settings',
  ),
  'settings.refresh': a('Refresh', 'Reload settings and status', 'Settings'),
  'settings.relay.add': a('Add Relay', 'Add a relay server', 'Settings'),
  'settings.relay.remove': a('Remove Relay', 'Remove this relay server', 'Settings'),
  'settings.theme.system': a('System Theme', 'Follow the desktop colour scheme', 'Settings'),
  'settings.theme.light': a('Light Theme', 'Use the light colour scheme', 'Settings'),
  'settings.theme.dark': a('Dark Theme', 'Use the dark colour scheme', 'Settings'),
  'settings.viewSharing': a('View Sharing', 'Show who can see your documents', 'Settings'),
  'settings.disconnect': a('Disconnect', 'Disconnect from a peer', 'Settings'),

  'identity.create': a('Create Identity', 'Create a new identity', 'Identity'),
  'identity.requestIntroduction': a('Request Introduction', 'Ask to be introduced to a person', 'Identity'),
  'manage.identity.create': a('New Identity', 'Create an identity on this device', 'Identity'),
  'manage.identity.addSigner': a('Add Signer', 'Allow another device to sign for this identity', 'Identity'),
  'manage.identity.removeSigner': a('Remove Signer', 'Stop a device from signing for this identity', 'Identity'),

  'storage.policy.create': a('Create Storage Policy', 'Add a rule for what is kept on this device', 'Storage'),
  'storage.policy.update': a('Update Storage Policy', 'Change this storage rule', 'Storage'),
  'storage.policy.delete': a('Delete Storage Policy', 'Remove this storage rule', 'Storage'),

  'app.search': a('Search', 'Search discussions, posts, and contacts', 'App', '/'),
  'app.inspect': a('Inspect Document', 'View raw document data (debug)', 'Debug'),

  'file.upload': a('Upload File', 'Add a file from this device', 'File'),
  'file.view': a('View Image', 'Open image viewer', 'File'),

  'form.submit': a('Submit', 'Submit form', 'Form', 'Ctrl+Enter'),
  'form.cancel': a('Cancel', 'Close without saving', 'Form', 'Escape'),
});

// "channel.transfer" -> "Transfer channel": last part capitalised, then the rest.
function fallbackLabel(key) {
  const parts = String(key).split('.');
  const last = parts.pop() || '';
  const head = last.charAt(0).toUpperCase() + last.slice(1);
  return [head, ...parts].join(' ');
}

export function getAction(key) {
  if (Object.hasOwn(ActionRegistry, key)) return ActionRegistry[key];
  return { label: fallbackLabel(key) };
}

export function actionProps(key) {
  const action = getAction(key);
  const props = {
    'data-action': key,
    'data-testid': String(key).replaceAll('.', '-'),
    'aria-label': action.label,
  };
  if (action.description) props.title = action.description;
  return props;
}
