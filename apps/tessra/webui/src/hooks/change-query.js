// A read that follows the documents: it runs when the connection or `deps` change and
// again on every change tick. read(rpc, live) makes the requests and keeps an answer
// only while live() holds; a run left behind (newer deps, a newer tick, unmount) is no
// longer live, so an older answer that arrives last is dropped. It is taken fresh on
// each run, so it may read the render's values; it returns early when there is nothing
// to ask yet.
import { useEffect, useRef } from 'react';
import { useConnectionStore } from '../stores/connection.js';

export function useChangeQuery(read, deps) {
  const rpc = useConnectionStore((s) => s.rpc);
  const lastUpdate = useConnectionStore((s) => s.document.lastUpdate);
  const latest = useRef(read);
  latest.current = read;

  useEffect(() => {
    if (!rpc) return undefined;
    let live = true;
    new Promise((resolve) => resolve(latest.current(rpc, () => live))).catch((e) => console.error('A read failed:', e));
    return () => {
      live = false;
    };
    // deps are the caller's; the read itself is taken fresh.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [rpc, lastUpdate, ...deps]);
}
