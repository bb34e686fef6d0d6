// What the page learned of the document types, kept for the page's life:
// a type's description (schema.capabilities) and its defaults for new
// documents (schema.writeRules plus public sharing).
import { useEffect, useRef, useState } from 'react';
import { useConnectionStore } from '../stores/connection.js';
import * as backend from '../lib/backend.js';

export const capabilitiesCache = new Map();
export const defaultsCache = new Map();

function thrownText(e, fallback) {
  return (e && e.message) || fallback;
}

// One value per key, asked of the backend once and kept in `cache`. `load` is
// module-level so the effect reruns only when the key or the connection changes;
// it returns [err, value] as the RPC does.
function useCachedRequest(cache, key, load, { failed, thrown }) {
  const rpc = useConnectionStore((s) => s.rpc);
  const [value, setValue] = useState(() => cache.get(key) || null);
  const [loading, setLoading] = useState(() => !cache.has(key) && Boolean(key));
  const [error, setError] = useState(null);

  useEffect(() => {
    if (!key || !rpc) return undefined;
    if (cache.has(key)) {
      setValue(cache.get(key));
      setLoading(false);
      setError(null);
      return undefined;
    }
    // An answer for a key the hook has left behind is kept in the cache but never shown.
    let current = true;
    setValue(null);
    setLoading(true);
    setError(null);
    (async () => {
      try {
        const [err, data] = await load(rpc, key);
        if (!err) cache.set(key, data);
        if (!current) return;
        if (err) {
          setError(backend.errorText(err, failed));
          setValue(null);
        } else {
          setValue(data);
        }
      } catch (e) {
        if (!current) return;
        setError(thrownText(e, thrown));
      }
      setLoading(false);
    })();
    return () => {
      current = false;
    };
  }, [cache, key, load, failed, thrown, rpc]);

  return { value, loading, error };
}

function loadCapabilities(rpc, type) {
  return backend.schemaCapabilities(rpc, type);
}

const CAPABILITIES_TEXT = { failed: 'Failed to fetch schema', thrown: 'Failed to fetch schema' };

export function useTypeCapabilities(type) {
  const { value, loading, error } = useCachedRequest(capabilitiesCache, type, loadCapabilities, CAPABILITIES_TEXT);
  return { typeSchema: value, loading, error };
}

export function useAllCapabilities() {
  const rpc = useConnectionStore((s) => s.rpc);
  const [typeSchemas, setSpecs] = useState(() => new Map(capabilitiesCache));
  const [loading, setLoading] = useState(() => capabilitiesCache.size === 0);
  const [error, setError] = useState(null);
  const loaded = useRef(false);

  useEffect(() => {
    if (!rpc || loaded.current) return;
    setLoading(true);
    setError(null);
    (async () => {
      try {
        const [err, data] = await backend.schemaAllCapabilities(rpc);
        if (err) {
          setError(backend.errorText(err, 'Failed to fetch schemas'));
        } else {
          for (const [name, desc] of Object.entries(data || {})) capabilitiesCache.set(name, desc);
          setSpecs(new Map(capabilitiesCache));
        }
        loaded.current = true;
      } catch (e) {
        setError(thrownText(e, 'Failed to fetch schemas'));
      }
      setLoading(false);
    })();
  }, [rpc]);

  return { typeSchemas, loading, error };
}

// The write rules, and the type's public sharing when it has one; a failed
// capabilities request only leaves the sharing out.
async function loadDefaults(rpc, type) {
  const [[werr, write], [cerr, caps]] = await Promise.all([
    backend.schemaWriteRules(rpc, type),
    backend.schemaCapabilities(rpc, type),
  ]);
  if (werr) return [werr, null];
  const record = { write };
  const pub = !cerr && caps && caps.share ? caps.share.public : undefined;
  if (pub) record.share = { public: pub };
  return [null, record];
}

const DEFAULTS_TEXT = { failed: 'Failed to fetch write rules', thrown: 'Failed to fetch schema defaults' };

export function useTypeDefaults(type) {
  const { value, loading, error } = useCachedRequest(defaultsCache, type, loadDefaults, DEFAULTS_TEXT);
  return { defaults: value, loading, error };
}
