// Every backend method the page calls, one function each, named after the method
// ('document.edit' is documentEdit). `rpc` is the connection's RpcService; each call
// resolves to [err, data] as RpcService.request does and never rejects. No other
// module names a method: the layout check refuses `request(` outside lib/.

const call = (rpc, op, args) => rpc.request(op, args);

// The backend's notice stream; cb(err, data) sees the first 'ok' and every [topic, payload].
export const signals = (rpc, cb) => rpc.requestCallback('signals', [], cb);

// Identities, peers, the host and the admin side.
export const identityList = (rpc) => call(rpc, 'identity.list', []);
export const identityGet = (rpc, uid) => call(rpc, 'identity.get', [uid]);
export const peersOnline = (rpc) => call(rpc, 'peers.online', []);
export const hostStatus = (rpc) => call(rpc, 'host.status', []);
export const adminRequest = (rpc, what) => call(rpc, 'admin.request', [what]);
export const systemNuke = (rpc, confirmation) => call(rpc, 'system.nuke', [confirmation]);

// Documents of any type.
export const documentGet = (rpc, hash) => call(rpc, 'document.get', [hash]);
export const documentAdd = (rpc, uid, type, doc) => call(rpc, 'document.add', [uid, type, doc]);
export const documentSave = (rpc, uid, hash, doc) => call(rpc, 'document.save', [uid, hash, doc]);
export const documentEdit = (rpc, uid, query, update) => call(rpc, 'document.edit', [uid, query, update]);
export const documentDelete = (rpc, uid, hash) => call(rpc, 'document.delete', [uid, hash]);
export const documentPurge = (rpc, hash) => call(rpc, 'document.purge', [hash]);
export const trashList = (rpc, options) => call(rpc, 'trash.list', [options]);
export const trashRestore = (rpc, uid, hash) => call(rpc, 'trash.restore', [uid, hash]);
export const debugDocumentInspect = (rpc, hash) => call(rpc, 'debug.document.inspect', [hash]);
export const debugDocumentVerify = (rpc, hash) => call(rpc, 'debug.document.verify', [hash]);
export const debugDocumentEdits = (rpc, hash, limit, skip) => call(rpc, 'debug.document.edits', [hash, limit, skip]);

// Document types.
export const schemaGet = (rpc, type) => call(rpc, 'schema.get', [type]);
export const schemaCapabilities = (rpc, type) => call(rpc, 'schema.capabilities', [type]);
export const schemaAllCapabilities = (rpc) => call(rpc, 'schema.allCapabilities', []);
export const schemaWriteRules = (rpc, type) => call(rpc, 'schema.writeRules', [type]);
export const schemaDocuments = (rpc, type, options) => call(rpc, 'schema.documents', [type, options]);
export const schemaTemporal = (rpc, table, hash) => call(rpc, 'schema.temporal', [table, hash]);

// People and invitations.
export const profileGet = (rpc, uid) => call(rpc, 'profile.get', [uid]);
export const inviteList = (rpc) => call(rpc, 'invite.list', []);
export const inviteAccept = (rpc, invitee, hash) => call(rpc, 'invite.accept', [invitee, hash]);

// Discussions and comments.
export const discussionList = (rpc, uid, options) => call(rpc, 'discussion.list', [uid, options]);
export const discussionGet = (rpc, hash) => call(rpc, 'discussion.get', [hash]);
export const discussionGetByParent = (rpc, hash) => call(rpc, 'discussion.getByParent', [hash]);
export const commentTree = (rpc, parent, options) => call(rpc, 'comment.tree', [parent, options]);
export const commentSearch = (rpc, text, options) => call(rpc, 'comment.search', [text, options]);
export const readCursorGet = (rpc, uid, hash) => call(rpc, 'readCursor.get', [uid, hash]);
export const readCursorList = (rpc, uid) => call(rpc, 'readCursor.list', [uid]);
export const readCursorMark = (rpc, uid, hash, time) => call(rpc, 'readCursor.mark', [uid, hash, time]);

// Channels, video posts and watched positions.
export const channelList = (rpc, options) => call(rpc, 'channel.list', [options]);
export const channelUpdate = (rpc, uid, hash, update) => call(rpc, 'channel.update', [uid, hash, update]);
export const subscriptionList = (rpc, uid) => call(rpc, 'subscription.list', [uid]);
export const subscriptionCheck = (rpc, uid, channel) => call(rpc, 'subscription.check', [uid, channel]);
export const videoPostList = (rpc, options) => call(rpc, 'videoPost.list', [options]);
export const videoPostAdd = (rpc, uid, content, share) => call(rpc, 'videoPost.add', [uid, content, share]);
export const videoProgressGet = (rpc, hash) => call(rpc, 'video.progress.get', [hash]);
export const videoProgressSet = (rpc, hash, time, info) => call(rpc, 'video.progress.set', [hash, time, info]);
export const videoProgressList = (rpc, options) => call(rpc, 'video.progress.list', [options]);

// Media lists and presentations.
export const playlistList = (rpc, uid) => call(rpc, 'playlist.list', [uid]);
export const albumList = (rpc, uid) => call(rpc, 'album.list', [uid]);
export const presentationList = (rpc, uid) => call(rpc, 'presentation.list', [uid]);

// Stored files and their transfers.
export const file = (rpc, hash) => call(rpc, 'file', [hash]);
export const transferList = (rpc) => call(rpc, 'transfer.list', []);
// name: how the page knows the file, listed until the sender names it.
export const transferAdd = (rpc, hashes, priority, name) =>
  call(rpc, 'transfer.add', name ? [hashes, priority, String(name)] : [hashes, priority]);
export const transferRetry = (rpc, hash) => call(rpc, 'transfer.retry', [hash]);
export const transferCancel = (rpc, hash) => call(rpc, 'transfer.cancel', [hash]);

// The text of an error reply, or `fallback` when it carries none.
export function errorText(err, fallback) {
  return (err && err.msg) || fallback;
}
