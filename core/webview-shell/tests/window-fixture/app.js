// Drives every path between a page and the shell, then reports the outcomes through a
// last command. Each step records {ok, value} or {ok: false, error}.
import { invoke, Channel, listen, currentWindow, getCurrentWebview } from '/shell.js';

const results = {};
async function attempt(name, fn) {
  try {
    results[name] = { ok: true, value: await fn() };
  } catch (e) {
    results[name] = { ok: false, error: e instanceof Error ? 'Error: ' + e.message : e };
  }
}

// The bytes of channel message i, as the test program makes them.
function expected(i) {
  if (i === 5) return new Uint8Array(0);
  const len = i === 10 ? 300000 : 2 + ((i * 13) % 50);
  const out = new Uint8Array(len);
  out[0] = i & 255;
  out[1] = (i >> 8) & 255;
  for (let k = 2; k < len; k++) out[k] = (i * 7 + k) & 255;
  return out;
}

function sameBytes(a, b) {
  if (!(a instanceof Uint8Array) || a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}

// A file dropped on the page: the shell's path events and the DOM drop, reported together.
const dnd = { native: [], dom: null };
let dndSent = false;
function dndDone() {
  if (dndSent || !dnd.dom || !dnd.native.some((p) => p.type === 'drop')) return;
  dndSent = true;
  invoke('dnd_report', dnd);
}
document.addEventListener('dragover', (e) => e.preventDefault());
document.addEventListener('drop', (e) => {
  e.preventDefault();
  dnd.dom = Array.from(e.dataTransfer.files).map((f) => f.name);
  dnd.types = Array.from(e.dataTransfer.types);
  dnd.uris = e.dataTransfer.getData('text/uri-list');
  dndDone();
});

async function main() {
  const config = await invoke('config');
  await getCurrentWebview().onDragDropEvent((e) => {
    if (e.payload.type !== 'over') dnd.native.push(e.payload);
    dndDone();
  });

  await attempt('secure', () => window.isSecureContext);
  await attempt('storage', () => {
    localStorage.setItem('shell-test', 'kept');
    return localStorage.getItem('shell-test');
  });
  await attempt('dynamicImport', async () => (await import('./later.js')).later);
  await attempt('hello', () => invoke('hello', { name: 'page' }));
  await attempt('hello2', () => invoke('hello', { name: 'again' }));
  const bytes = new Uint8Array(256);
  for (let i = 0; i < 256; i++) bytes[i] = i;
  await attempt('bytes', () => invoke('bytes', bytes, { headers: { 'x-file-name': 'a b.txt' } }));
  const big = new Uint8Array(8 * 1024 * 1024);
  for (let i = 0; i < big.length; i++) big[i] = (i * 31) & 255;
  await attempt('bigBytes', () => invoke('bytes', big, { headers: { 'x-file-name': 'big.bin' } }));
  await attempt('bytesSlice', () => invoke('bytes', bytes.subarray(250)));
  await attempt('bytesJson', () => invoke('bytes', { not: 'raw' }));
  await attempt('fail', () => invoke('fail'));
  await attempt('notHandled', () => invoke('not_handled'));
  await attempt('dropped', () => invoke('drop_answer'));
  await attempt('missingArg', () => invoke('hello', {}));
  await attempt('isMaximized', () => currentWindow().isMaximized());
  await attempt('setTitle', () => invoke('plugin:window|set_title', { title: 'x' }));
  await attempt('dialogSave', () => invoke('plugin:dialog|save', {}));
  await attempt('confirm', () => window.confirm('Proceed?'));
  window.alert('Hello from the page');
  await attempt('pickCancel', () => invoke('plugin:dialog|open', { multiple: false }));
  await attempt('pick', () => invoke('plugin:dialog|open', { multiple: true }));
  await attempt('dragListen', async () => {
    const stop = await getCurrentWebview().onDragDropEvent(() => {});
    stop();
    return true;
  });

  await attempt('event', () => new Promise((resolve, reject) => {
    listen('ping', (e) => resolve(e.payload)).then(() => invoke('emit_ping')).catch(reject);
  }));

  await attempt('channel', () => new Promise((resolve, reject) => {
    const count = 60;
    let got = 0;
    const ch = new Channel((msg) => {
      if (!sameBytes(msg, expected(got))) {
        reject('message ' + got + ' differs (' + msg.length + ' bytes)');
        return;
      }
      got++;
      if (got === count) resolve(got);
    });
    invoke('stream', { channel: ch, count }).catch(reject);
  }));

  await attempt('badChannel', () => invoke('stream', { channel: 7, count: 1 }));

  await attempt('scheme', async () => {
    const r = await fetch('testmedia://host/item?x=1', { method: 'POST', body: 'abc' });
    return { status: r.status, text: await r.text() };
  });

  await attempt('media', () => new Promise((resolve, reject) => {
    const img = document.getElementById('media');
    img.onload = () => resolve(img.naturalWidth);
    img.onerror = () => reject('media image did not load');
    img.src = config.mediaBase + 'pixel.png';
  }));

  // A page of another origin inside ours: a sandboxed frame has an opaque origin. It tries
  // a simple CORS request, a no-cors request and a form post; none may run the command.
  await attempt('foreign', () => new Promise((resolve) => {
    window.addEventListener('message', (e) => {
      if (e.data && e.data.foreign !== undefined) resolve(e.data.foreign);
    });
    const f = document.createElement('iframe');
    f.sandbox = 'allow-scripts allow-forms';
    f.style.display = 'none';
    f.srcdoc = `<form method="post" action="app://localhost/__ipc/foreign"><input name="a" value="1"></form>
<script>
const url = "app://localhost/__ipc/foreign";
const out = {};
const show = (r) => r.text().then((t) => ({ status: r.status, text: t }));
fetch(url, { method: "POST", body: "{}" }).then(show, (e) => ({ error: String(e) }))
  .then((r) => { out.cors = r; return fetch(url, { method: "POST", body: "{}", mode: "no-cors" }); })
  .then((r) => ({ status: r.status, type: r.type }), (e) => ({ error: String(e) }))
  .then((r) => { out.noCors = r; parent.postMessage({ foreign: out }, "*"); document.forms[0].submit(); });
<\/script>`;
    document.body.appendChild(f);
  }));

  await attempt('newWindow', () => window.open('app://localhost/index.html') === null);

  document.getElementById('status').textContent = 'reported';
  await invoke('report', { results });
}

main().catch((e) => invoke('report', { results, fatal: String(e) }));
