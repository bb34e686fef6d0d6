// Run in the window's page by the window test; leaves its findings in window.__t.
(async () => {
  const shell = window.__webviewShell;
  const call = async (cmd, args, opts) => {
    try {
      return { ok: await shell.invoke(cmd, args, opts || {}) };
    } catch (e) {
      return { err: typeof e === 'string' ? e : (e && e.message) || String(e) };
    }
  };
  const text = (s) => Array.from(new TextEncoder().encode(s));
  const out = {};
  out.logWarn = await call('webui_log', { level: 'warn', msg: 'x' });
  await call('webui_log', { level: 5, msg: 'x', args: ['a', 1, { k: true, b: [1] }] });
  await call('webui_log', { level: 'info', msg: 'no-args', args: [] });
  out.logRaw = await call('webui_log', new Uint8Array([1, 2, 3]));
  out.wrongCase = await call('WEBUI_LOG', { msg: 'case' });
  out.ingestJson = await call('files_ingest_bytes', { name: 'a' });
  // A name byte outside printable ASCII and an empty type.
  out.ingestOdd = await call('files_ingest_bytes', new Uint8Array(text('hello')),
    { headers: { 'x-file-name': 'caf\u00e9.txt', 'x-file-type': '' } });
  out.ingestNamed = await call('files_ingest_bytes', new Uint8Array(text('hello')),
    { headers: { 'x-file-name': 'hello.txt', 'x-file-type': 'text/plain' } });
  out.ingestMissing = await call('files_ingest', { path: '/nonexistent/nowhere.bin' });
  out.sendJson = await call('rpc_send', { op: 'x' });
  out.sendEmpty = await call('rpc_send', new Uint8Array([]));
  out.initNoChannel = await call('rpc_init', {});

  // {op: "identity.list", args: [], id: 7777} in CBOR. The page's own start binds a
  // channel too, so bind ours again until a reply reaches it.
  const req = new Uint8Array([0xa3, 0x62, ...text('op'), 0x6d, ...text('identity.list'),
    0x64, ...text('args'), 0x80, 0x62, ...text('id'), 0x19, 0x1e, 0x61]);
  let bound = null;
  let later = [];
  for (let attempt = 0; attempt < 20 && !out.reply; attempt++) {
    let got = null;
    const seen = [];
    const id = shell.registerChannel((bytes) => {
      if (!got) got = Array.from(bytes);
      else seen.push(Array.from(bytes));
    });
    out.init = await call('rpc_init', { channel: { $channel: id } });
    out.send = await call('rpc_send', req);
    for (let i = 0; i < 100 && !got; i++) await new Promise((r) => setTimeout(r, 20));
    if (got) {
      out.reply = got;
      bound = id;
      later = seen;
    }
  }

  // On the channel that answered: {op: "transfer.list", args: [], id: 7778} and the
  // stream {op: "signals", args: [], id: 7779}; every message that follows is kept.
  if (bound !== null) {
    await call('rpc_init', { channel: { $channel: bound } });
    const transfers = new Uint8Array([0xa3, 0x62, ...text('op'), 0x6d, ...text('transfer.list'),
      0x64, ...text('args'), 0x80, 0x62, ...text('id'), 0x19, 0x1e, 0x62]);
    const signals = new Uint8Array([0xa3, 0x62, ...text('op'), 0x67, ...text('signals'),
      0x64, ...text('args'), 0x80, 0x62, ...text('id'), 0x19, 0x1e, 0x63]);
    out.sendTransfers = await call('rpc_send', transfers);
    out.sendSignals = await call('rpc_send', signals);
    for (let i = 0; i < 250 && later.length < 3; i++) await new Promise((r) => setTimeout(r, 20));
    out.later = later;
  }

  // A page of another origin (a sandboxed frame has an opaque one) tries a command.
  out.foreign = await new Promise((resolve) => {
    const f = document.createElement('iframe');
    f.setAttribute('sandbox', 'allow-scripts allow-forms');
    window.addEventListener('message', (e) => {
      if (e.data && e.data.foreign !== undefined) resolve(e.data.foreign);
    });
    setTimeout(() => resolve('timeout'), 5000);
    f.srcdoc = `<script>
      fetch("app://localhost/__ipc/webui_log", { method: "POST",
        headers: { "Content-Type": "application/json", "X-Webview-Shell-Call": "1" },
        body: JSON.stringify({ msg: "FOREIGN-MARK" }) })
        .then((r) => r.text().then((t) => "answered " + r.status + " " + t), (e) => "refused " + e)
        .then((r) => parent.postMessage({ foreign: r }, "*"));
    <\/script>`;
    document.body.appendChild(f);
  });
  window.__t = out;
})();
