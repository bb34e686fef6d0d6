// The profile of a uid, read again after every document change, so a profile that
// arrives from a friend (a new alias, status or picture) shows without a reload.
import { useState } from 'react';
import { toHex } from '../lib/bytes32.js';
import * as backend from '../lib/backend.js';
import { useChangeQuery } from './change-query.js';

export function useProfile(uid) {
  const [profile, setProfile] = useState(null);
  const hex = uid ? toHex(uid) : '';
  useChangeQuery(async (rpc, live) => {
    if (!hex) return;
    const [err, data] = await backend.profileGet(rpc, uid);
    if (live() && !err) setProfile(data || null);
  }, [hex]);
  return profile;
}
