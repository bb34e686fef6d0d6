// A document's `share` map: the form the sharing control writes, the value
// it reads back, and how a map is classified and described.
const LICENSE = 'SRL';
const licensed = () => ({ license: LICENSE });

export const DEFAULT_SHARING = Object.freeze({ public: true, users: [] });

export function toShare(value) {
  const share = {};
  if (value.ownerIdentity) share.identities = { [value.ownerIdentity]: licensed() };
  if (value.public === true) {
    share.public = licensed();
    return share;
  }
  const users = value.users || [];
  if (users.length > 0) share.users = Object.fromEntries(users.map((uid) => [uid, licensed()]));
  return share;
}

export function withShare(value) {
  return { share: toShare(value) };
}

export function fromShare(share) {
  if (share && share.public) return { public: true, users: [] };
  if (share && share.users) return { public: false, users: Object.keys(share.users) };
  return { public: false, users: [] };
}

export function sharingKind(share, memberCount = 0) {
  if (!share) return 'missing';
  if (share.ref) return 'inherited';
  if (share.public) return 'public';
  if (share.users && Object.keys(share.users).length > 0) return 'users';
  if (memberCount > 0) return 'members';
  return 'private';
}

const plural = (n, one, many) => (n === 1 ? `Shared with 1 ${one}` : `Shared with ${n} ${many}`);

export function sharingText(share, memberCount = 0) {
  switch (sharingKind(share, memberCount)) {
    case 'missing':
      return 'No sharing policy - document may not sync';
    case 'inherited':
      return 'Inherited from parent';
    case 'public':
      return 'Public - visible to all connected peers';
    case 'users':
      return plural(Object.keys(share.users).length, 'person', 'people');
    case 'members':
      return plural(memberCount, 'member', 'members');
    default:
      return 'Private - only visible to you';
  }
}

// Names of the icons the interface ships (drawn as SVG, so no installed font is needed).
const ICONS = { missing: 'warning', inherited: 'attach', public: 'public', users: 'people', members: 'people', private: 'lock' };

export function sharingIcon(share, memberCount = 0) {
  return ICONS[sharingKind(share, memberCount)] || 'warning';
}
