// The profile of a uid, read again after every document change, so a profile that
// arrives from a friend (a new alias, status or picture) shows without a reload.
import { useEffect, useState } from 'react';
import { useConnectionStore } from '../stores/connection.js';
import { toHex } from '../lib/bytes32.js';

export function useProfile(uid) {
  const rpc = useConnectionStore((s) => s.rpc);
  const lastUpdate = useConnectionStore((s) => s.document.lastUpdate);
  const [profile, setProfile] = useState(null);
  const hex = uid ? toHex(uid) : '';
  useEffect(() => {
    if (!rpc || !hex) return undefined;
    let live = true;
    rpc.request('profile.get', [uid]).then(([err, data]) => {
      if (live && !err) setProfile(data || null);
    });
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [rpc, hex, lastUpdate]);
  return profile;
}
