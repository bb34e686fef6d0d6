// A page for the window tests only (never embedded in the program): the real
// shared components on the real connection, one at a time, chosen by the test
// through window.__testbed.
import { createRoot } from 'react-dom/client';
import { useEffect, useState } from 'react';
import { useConnectionStore } from '../src/stores/connection.js';
import { useUiStore } from '../src/stores/ui.js';
import { installConsoleMirror } from '../src/startup/console-mirror.js';
import { BrowseButton, FileIngestProvider, useUploadFinished } from '../src/components/FileIngest.jsx';
import { DocumentInspector } from '../src/views/inspector/DocumentInspector.jsx';
import { TransfersPanel } from '../src/components/TransfersPanel.jsx';
import { MediaImage } from '../src/components/MediaViewers.jsx';
import { Bytes32 } from '../src/lib/bytes32.js';
import '../src/styles/global.css';
import '../src/styles/frame.css';
import '../src/styles/components.css';

installConsoleMirror();

const bed = { ingested: [], view: null, setView: null };
window.__testbed = {
  ingested: bed.ingested,
  connected: () => Boolean(useConnectionStore.getState().identity),
  identity: () => {
    const id = useConnectionStore.getState().identity;
    return id ? String(id.uid) : null;
  },
  id: (hex) => Bytes32.fromHex(hex),
  // Resolves to [error, data] with identifiers as hex (JSON-friendly).
  request: async (op, args) => JSON.parse(JSON.stringify(await useConnectionStore.getState().rpc.request(op, args))),
  show: (name, props) => bed.setView({ name, props: props || {} }),
};

function Recorder() {
  useUploadFinished((n) => bed.ingested.push(n.uploadResponse.data));
  return null;
}

const VIEWS = {
  ingest: () => (
    <FileIngestProvider>
      <Recorder />
      <BrowseButton testId="testbed-browse">browse</BrowseButton>
    </FileIngestProvider>
  ),
  inspector: ({ hash }) => <DocumentInspector hash={hash} />,
  image: ({ hash }) => (
    <div style={{ display: 'flex', gap: 16 }}>
      <div data-testid="testbed-image">
        <MediaImage hash={hash} variant="attachment" alt="fetched" />
      </div>
      <TransfersPanel filterHash={hash} />
    </div>
  ),
};

function Testbed() {
  const [view, setView] = useState(null);
  const aside = useUiStore((s) => s.aside.stack);
  bed.setView = setView;
  useEffect(() => {
    useConnectionStore.getState().connect();
  }, []);
  const View = view ? VIEWS[view.name] : null;
  return (
    <div style={{ padding: 16 }} data-testid="testbed">
      {View ? <View {...view.props} /> : 'testbed ready'}
      {aside.length > 0 && <div data-testid="testbed-aside">{aside[aside.length - 1]}</div>}
    </div>
  );
}

createRoot(document.getElementById('root')).render(<Testbed />);
