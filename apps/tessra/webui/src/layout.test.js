import { describe, expect, it } from 'vitest';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

// The import order of src/: a folder may import itself and the folders after it, never one
// before it. `startup/` is entry code beside `app/`; `styles/` holds only CSS, which any
// folder may import. Files at the top (main.jsx, test-setup.js) and tests wire the pieces
// together and are not bound by the order; non-test code never imports `test/`.
const ORDER = ['app', 'views', 'components', 'hooks', 'stores', 'lib', 'shell'];
const RANK = { ...Object.fromEntries(ORDER.map((f, i) => [f, i])), startup: 0, styles: ORDER.length };
// Folders that must stay free of React (plain functions and the window bridge).
const NO_REACT = new Set(['lib', 'shell']);

const isTest = (file) => /\.test\.[jt]sx?$/.test(file) || file.startsWith('test/');

// Every module specifier a source names: static imports and re-exports (over several
// lines too), bare side-effect imports and dynamic import().
export function importsOf(text) {
  const found = [];
  const patterns = [
    /(?:^|[\s;])(?:import|export)\s[^'"`;]*?\sfrom\s*(['"])([^'"\n]+)\1/g,
    /(?:^|[\s;])import\s*(['"])([^'"\n]+)\1/g,
    /\bimport\s*\(\s*(['"])([^'"\n]+)\1\s*\)/g,
  ];
  for (const re of patterns) {
    for (const m of text.matchAll(re)) {
      const line = text.slice(0, m.index + m[0].length).split('\n').length;
      found.push({ specifier: m[2], line });
    }
  }
  return found.sort((a, b) => a.line - b.line);
}

const topFolder = (rel) => (rel.includes('/') ? rel.split('/')[0] : null);

// files: { 'views/x/A.jsx': source text, ... } with paths relative to src/.
// Returns one message per import against the order.
export function layoutViolations(files) {
  const problems = [];
  for (const [file, text] of Object.entries(files)) {
    if (isTest(file)) continue;
    const from = topFolder(file);
    if (from === null) continue;
    for (const { specifier, line } of importsOf(text)) {
      const where = `${file}:${line} imports '${specifier}'`;
      if (!specifier.startsWith('.')) {
        if (NO_REACT.has(from) && /^react(-dom)?(\/|$)/.test(specifier)) problems.push(`${where}: ${from}/ stays free of React`);
        continue;
      }
      const target = path.posix.normalize(path.posix.join(path.posix.dirname(file), specifier));
      if (target.startsWith('..')) {
        problems.push(`${where}: outside src/`);
        continue;
      }
      const to = topFolder(target);
      if (to === from || target.endsWith('.css')) continue;
      if (to === null) {
        problems.push(`${where}: a top-level file is not importable`);
        continue;
      }
      if (to === 'test') {
        problems.push(`${where}: only tests import test/`);
        continue;
      }
      if (!(from in RANK) || !(to in RANK)) {
        problems.push(`${where}: ${!(from in RANK) ? from : to}/ has no place in the order`);
        continue;
      }
      if (RANK[to] <= RANK[from]) problems.push(`${where}: ${from}/ may not import ${to}/ (order ${ORDER.join(' > ')})`);
    }
  }
  return problems;
}

// Backend calls: lib/backend.js is the one module that names the backend's methods.
// Outside lib/ nothing calls `request` or `requestCallback` (a view, component, hook or
// store calls a backend.js function); inside lib/ only backend.js passes a method name.
const BACKEND_MODULE = 'lib/backend.js';
const ANY_REQUEST = /\.\s*(request|requestCallback)\s*\(/g;
const NAMED_REQUEST = /\.\s*(request|requestCallback)\s*\(\s*['"`]/g;

export function backendCallViolations(files) {
  const problems = [];
  for (const [file, text] of Object.entries(files)) {
    if (isTest(file) || file === BACKEND_MODULE) continue;
    const inLib = topFolder(file) === 'lib';
    for (const m of text.matchAll(inLib ? NAMED_REQUEST : ANY_REQUEST)) {
      const line = text.slice(0, m.index).split('\n').length;
      problems.push(`${file}:${line} calls ${m[1]}(): backend methods are called through ${BACKEND_MODULE}`);
    }
  }
  return problems;
}

function readSources(dir) {
  const files = {};
  const walk = (d) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      const full = path.join(d, e.name);
      if (e.isDirectory()) walk(full);
      else if (/\.(js|jsx|mjs)$/.test(e.name)) files[path.relative(dir, full).split(path.sep).join('/')] = fs.readFileSync(full, 'utf8');
    }
  };
  walk(dir);
  return files;
}

describe('source layout', () => {
  it('every import of src/ follows the folder order', () => {
    const src = path.dirname(fileURLToPath(import.meta.url));
    const files = readSources(src);
    expect(Object.keys(files).length).toBeGreaterThan(50);
    expect(layoutViolations(files)).toEqual([]);
  });

  it('every backend call of src/ goes through lib/backend.js', () => {
    const files = readSources(path.dirname(fileURLToPath(import.meta.url)));
    expect(Object.keys(files)).toContain('lib/backend.js');
    expect(backendCallViolations(files)).toEqual([]);
  });

  it('finds every kind of import, over several lines too', () => {
    const text = [
      "import { a,",
      "  b } from './x.js';",
      "import './side.css';",
      "export { c } from \"../y.js\";",
      "const m = () => import('../z.js');",
      "const s = 'not an import from ./w.js';",
    ].join('\n');
    expect(importsOf(text)).toEqual([
      { specifier: './x.js', line: 2 },
      { specifier: './side.css', line: 3 },
      { specifier: '../y.js', line: 4 },
      { specifier: '../z.js', line: 5 },
    ]);
  });

  it.each([
    ['a component reaching up into a view', { 'components/A.jsx': "import { V } from '../views/x/V.jsx';" },
      "components/A.jsx:1 imports '../views/x/V.jsx': components/ may not import views/"],
    ['lib reaching a store', { 'lib/a.js': "\nimport { useUiStore } from '../stores/ui.js';" },
      "lib/a.js:2 imports '../stores/ui.js': lib/ may not import stores/"],
    ['a store loading a hook lazily', { 'stores/s.js': "const h = import('../hooks/h.js');" },
      "stores/s.js:1 imports '../hooks/h.js': stores/ may not import hooks/"],
    ['lib using React', { 'lib/a.js': "import { useEffect } from 'react';" },
      "lib/a.js:1 imports 'react': lib/ stays free of React"],
    ['code using the test helpers', { 'hooks/h.js': "import { createFakeShell } from '../test/fake-shell.js';" },
      "hooks/h.js:1 imports '../test/fake-shell.js': only tests import test/"],
    ['a folder outside the order', { 'widgets/w.js': "import { x } from '../lib/x.js';" },
      "widgets/w.js:1 imports '../lib/x.js': widgets/ has no place in the order"],
  ])('reports %s, naming the file and the import', (_, files, message) => {
    const problems = layoutViolations(files);
    expect(problems).toHaveLength(1);
    expect(problems[0]).toContain(message);
  });

  it('allows imports down the order, within a folder, of styles, and from tests and the entry', () => {
    expect(layoutViolations({
      'app/A.jsx': "import { V } from '../views/index.js';\nimport { T } from './TopBar.jsx';",
      'views/x/X.jsx': "import { Y } from '../y/Y.jsx';\nimport '../../styles/frame.css';\nimport './x.css';",
      'components/C.jsx': "import { useDownloadState } from '../hooks/download-state.js';",
      'hooks/h.js': "import { useConnectionStore } from '../stores/connection.js';",
      'stores/s.js': "import { toHex } from '../lib/bytes32.js';",
      'lib/l.js': "const ipc = () => import('../shell/ipc.js');",
      'startup/m.js': "const ipc = () => import('../shell/ipc.js');",
      'lib/l.test.js': "import { useUiStore } from '../stores/ui.js';\nimport { createFakeShell } from '../test/fake-shell.js';",
      'main.jsx': "import { AppShell } from './app/AppShell.jsx';",
    })).toEqual([]);
  });

  it.each([
    ['a view naming a method', { 'views/x/X.jsx': "const [err] = await rpc.request('document.edit', [uid, q, u]);" },
      'views/x/X.jsx:1 calls request()'],
    ['a component passing the method in a variable', { 'components/C.jsx': "\nconst call = (op) => rpc.request(op, [hash]);" },
      'components/C.jsx:2 calls request()'],
    ['a hook split over lines', { 'hooks/h.js': "rpc\n  .request(`${type}.update`, [])" }, 'hooks/h.js:2 calls request()'],
    ['a store subscribing by itself', { 'stores/s.js': "rpc.requestCallback('signals', [], cb);" }, 'stores/s.js:1 calls requestCallback()'],
    ['a lib module other than backend.js naming a method', { 'lib/l.js': "return rpc.request('file', [hash]);" }, 'lib/l.js:1 calls request()'],
  ])('reports a backend call outside lib/backend.js: %s', (_, files, message) => {
    const problems = backendCallViolations(files);
    expect(problems).toHaveLength(1);
    expect(problems[0]).toContain(message);
  });

  it('allows backend.js, the transport passing a method on, and tests', () => {
    expect(backendCallViolations({
      'lib/backend.js': "export const file = (rpc, hash) => rpc.request('file', [hash]);",
      'lib/rpc-service.js': 'this.client.request(op, idsToBytes(args), cb);',
      'views/x/x.test.jsx': "rpc.request('document.get', [h]);",
      'views/x/X.jsx': "const [err] = await backend.documentEdit(rpc, uid, q, u);\nuseConnectionStore.getState().requestIdentity();",
    })).toEqual([]);
  });
});
