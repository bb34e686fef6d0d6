// What the people screen derives from the identity list, the profiles and the
// invitations: own identities, their contacts, the split of pending
// invitations, names to show.
import { toHex } from './bytes32.js';

export function nameMatches(name, search) {
  if (!search) return true;
  if (!name) return false;
  return String(name).toLowerCase().includes(String(search).toLowerCase());
}

export function ownIdentities(contacts) {
  return (contacts || []).filter((c) => c && c.privkey);
}

export function contactsOf(identity, contactMap) {
  const out = [];
  for (const uid of identity.contacts || []) {
    const c = contactMap.get(toHex(uid));
    if (c) out.push(c);
  }
  return out;
}

// Pending invitations only, received (to an own uid) apart from sent.
export function splitInvites(list, ownHex) {
  const received = [];
  const sent = [];
  for (const inv of list) {
    if (!inv || inv.status !== 'pending') continue;
    if (ownHex.has(toHex(inv.invitee))) received.push(inv);
    else sent.push(inv);
  }
  return { received, sent };
}

export function shortUid(uid) {
  return `${String(toHex(uid)).slice(0, 12)}...`;
}

export function inviterName(uid, profiles, contactMap) {
  const hex = toHex(uid);
  const p = profiles.get(hex);
  if (p && p.alias) return p.alias;
  const c = contactMap.get(hex);
  if (c && c.name) return c.name;
  return shortUid(uid);
}

export const PROFILE_FIELDS = ['alias', 'firstname', 'lastname', 'status', 'brief', 'image'];

export function profileFields(profile) {
  const out = {};
  for (const k of PROFILE_FIELDS) {
    if (profile && profile[k] !== undefined && profile[k] !== null) out[k] = profile[k];
  }
  return out;
}

// A new profile: its uid, the fields, the type's default rules and share.
export function newProfile(uid, profile, defaults) {
  const doc = { uid, ...profileFields(profile) };
  if (defaults && defaults.write) doc.write = defaults.write;
  if (defaults && defaults.share) doc.share = defaults.share;
  return doc;
}

// The name every screen shows for a person: the profile's alias (which also carries
// a rename made in the core), else the name the identity list holds, else fallback.
export function personName(profile, entry, fallback) {
  if (profile && profile.alias) return profile.alias;
  if (entry && entry.name) return entry.name;
  return fallback;
}
