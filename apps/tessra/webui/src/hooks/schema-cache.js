// What the page learned of the document types, kept for the page's life:
// a type's description (schema.capabilities) and its defaults for new
// documents (schema.writeRules plus public sharing).
import { useEffect, useRef, useState } from 'react';
import { useConnectionStore } from '../stores/connection.js';

export const capabilitiesCache = new Map();
export const defaultsCache = new Map();

function errorText(err, fallback) {
  return (err && err.msg) || fallback;
}

function thrownText(e, fallback) {
  return (e && e.message) || fallback;
}

export function useTypeCapabilities(type) {
  const rpc = useConnectionStore((s) => s.rpc);
  const [typeSchema, setSpec] = useState(() => capabilitiesCache.get(type) || null);
  const [loading, setLoading] = useState(() => !capabilitiesCache.has(type) && Boolean(type));
  const [error, setError] = useState(null);

  useEffect(() => {
    if (!type || !rpc) return;
    if (capabilitiesCache.has(type)) {
      setSpec(capabilitiesCache.get(type));
      setLoading(false);
      return;
    }
    setLoading(true);
    setError(null);
    (async () => {
      try {
        const [err, data] = await rpc.request('schema.capabilities', [type]);
        if (err) {
          setError(errorText(err, 'Failed to fetch schema'));
          setSpec(null);
        } else {
          capabilitiesCache.set(type, data);
          setSpec(data);
        }
      } catch (e) {
        setError(thrownText(e, 'Failed to fetch schema'));
      }
      setLoading(false);
    })();
  }, [type, rpc]);

  return { typeSchema, loading, error };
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
        const [err, data] = await rpc.request('schema.allCapabilities', []);
        if (err) {
          setError(errorText(err, 'Failed to fetch schemas'));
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

export function useTypeDefaults(type) {
  const rpc = useConnectionStore((s) => s.rpc);
  const [defaults, setDefaults] = useState(() => defaultsCache.get(type) || null);
  const [loading, setLoading] = useState(() => !defaultsCache.has(type) && Boolean(type));
  const [error, setError] = useState(null);

  useEffect(() => {
    if (!type || !rpc) return;
    if (defaultsCache.has(type)) {
      setDefaults(defaultsCache.get(type));
      setLoading(false);
      return;
    }
    setLoading(true);
    setError(null);
    (async () => {
      try {
        const [[werr, write], [cerr, caps]] = await Promise.all([
          rpc.request('schema.writeRules', [type]),
          rpc.request('schema.capabilities', [type]),
        ]);
        if (werr) {
          setError(errorText(werr, 'Failed to fetch write rules'));
          setDefaults(null);
        } else {
          const record = { write };
          const pub = !cerr && caps && caps.share ? caps.share.public : undefined;
          if (pub) record.share = { public: pub };
          defaultsCache.set(type, record);
          setDefaults(record);
        }
      } catch (e) {
        setError(thrownText(e, 'Failed to fetch schema defaults'));
      }
      setLoading(false);
    })();
  }, [type, rpc]);

  return { defaults, loading, error };
}
