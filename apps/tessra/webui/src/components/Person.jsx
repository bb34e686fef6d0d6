// A person as every screen shows them: one name rule and one picture size.
import { MdPerson } from 'react-icons/md';
import { useConnectionStore } from '../stores/connection.js';
import { useProfile } from '../hooks/profile.js';
import { toHex } from '../lib/bytes32.js';
import { personName } from '../lib/people.js';
import { MediaImage } from './MediaViewers.jsx';

// The profile picture at the one fixed size, or a person icon.
export function PersonAvatar({ profile, alt }) {
  if (profile && profile.image && profile.image.hash) {
    return <MediaImage hash={profile.image.hash} name={profile.image.name} size="square100" variant="avatar" fallback="avatar" className="person-avatar" alt={alt} />;
  }
  return <MdPerson className="person-avatar person-avatar-icon" aria-hidden="true" />;
}

// The shown name of uid: its profile's alias, else its identity-list name, else fallback.
export function usePersonName(uid, fallback) {
  const profile = useProfile(uid);
  const entry = useConnectionStore((s) => (uid ? s.contactMap.get(toHex(uid)) : undefined));
  return personName(profile, entry, fallback);
}

export function PersonName({ uid, fallback }) {
  return <>{usePersonName(uid, fallback)}</>;
}
