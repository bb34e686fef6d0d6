import { useRef, useState } from 'react';
import { MdInfoOutline, MdPlayArrow, MdSlideshow, MdUpload } from 'react-icons/md';
import { useConnectionStore } from '../../stores/connection.js';
import { useUiStore } from '../../stores/ui.js';
import { toHex } from '../../lib/bytes32.js';
import { isJsonFile, newPresentation, presentationFromImport, slideKindName, slideTitle } from '../../lib/slides-document.js';
import { sameHash, useDocumentList, withArray } from '../../hooks/document-list.js';
import { useFileDrop } from '../../hooks/file-drop.js';
import { plural } from '../../lib/media-lists.js';
import * as backend from '../../lib/backend.js';
import { ListDetailLayout } from '../../components/ListDetailLayout.jsx';
import { CreateByNameForm, MembersButton } from '../../components/DocumentListParts.jsx';
import { DocumentInspector } from '../inspector/DocumentInspector.jsx';
import { PresentationPlayer } from './PresentationPlayer.jsx';
import './presentations.css';

const playerData = (p) => ({ title: p.name, settings: p.settings, overview: p.overview, slides: p.slides });

function readText(file) {
  if (typeof file.text === 'function') return file.text();
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(reader.error);
    reader.readAsText(file);
  });
}

const PRESENTATIONS = {
  list: backend.presentationList,
  normalize: withArray('slides'),
  loadError: 'Error loading presentations:',
  create: {
    type: 'presentation',
    build: newPresentation,
    logText: 'Error creating presentation:',
    toastText: 'Failed to create presentation',
  },
};

// The presentation list, importing decks from JSON files (picked or dropped) and presenting.
function usePresentations() {
  const rpc = useConnectionStore((s) => s.rpc);
  const { toast } = useUiStore();
  const list = useDocumentList(PRESENTATIONS);
  const { uid } = list;
  const [presenting, setPresenting] = useState(false);
  const fileInput = useRef(null);

  const importFile = async (file) => {
    if (!rpc || !uid) return;
    let text;
    try {
      text = await readText(file);
    } catch (err) {
      toast.error(`Failed to parse JSON: ${err && err.message ? err.message : err}`);
      return;
    }
    const parsed = presentationFromImport(uid, file.name, text);
    if (parsed.error) {
      toast.error(parsed.error);
      return;
    }
    const [err] = await backend.documentAdd(rpc, uid, 'presentation', parsed.doc);
    if (err) {
      console.error('Import error:', err);
      toast.error('Failed to import presentation', err);
      return;
    }
    if (parsed.dropped.length > 0) {
      const shown = parsed.dropped.slice(0, 3).join(', ') + (parsed.dropped.length > 3 ? ', ...' : '');
      toast.show(`Imported "${parsed.name}" with ${parsed.count} slides, leaving out ${plural(parsed.dropped.length, 'value')} ` +
        `too large to store: ${shown}`, 'info');
    } else {
      toast.success(`Imported "${parsed.name}" with ${parsed.count} slides`);
    }
  };

  const importFiles = async (files) => {
    for (const f of files) await importFile(f);
  };

  const onChooseFiles = async (ev) => {
    const input = ev.target;
    await importFiles(Array.from(input.files || []));
    input.value = '';
  };

  const drop = useFileDrop({
    accept: isJsonFile,
    onFiles: async (files) => {
      if (files.length === 0) {
        toast.error('Drop a .json presentation file');
        return;
      }
      await importFiles(files);
    },
  });

  return { list, presenting, setPresenting, fileInput, onChooseFiles, drop };
}

function PresentationSidebar({ list, fileInput, onChooseFiles, onInspect }) {
  const { items, selected, setSelected } = list;
  return (
    <div className="presentations-sidebar" data-testid="presentations-sidebar">
      <header className="presentations-header">
        <MdSlideshow />
        <h2>Presentations</h2>
        <button
          type="button"
          title="Import JSON"
          aria-label="Import JSON"
          data-testid="presentation-import-button"
          onClick={() => fileInput.current && fileInput.current.click()}
        >
          <MdUpload />
        </button>
        <input
          ref={fileInput}
          type="file"
          accept=".json,application/json"
          multiple
          hidden
          data-testid="presentation-import-input"
          onChange={onChooseFiles}
        />
      </header>
      <CreateByNameForm className="presentation-create" noun="presentation" placeholder="New presentation..." list={list} />
      <p className="presentation-create-note" data-testid="presentation-create-note">
        A presentation made here starts without slides, and slides cannot be added in the window: import a JSON deck to
        get one with content.
      </p>
      {items.length === 0 ? (
        <p className="presentations-empty" data-testid="presentations-empty">
          No presentations yet.
        </p>
      ) : (
        <ul className="presentation-list">
          {items.map((p) => {
            const hex = toHex(p.hash);
            return (
              <li
                key={hex}
                className={`presentation-item${selected && sameHash(selected.hash, p.hash) ? ' selected' : ''}`}
                data-testid={`presentation-item-${hex.slice(0, 8)}`}
                onClick={() => setSelected(p)}
              >
                <span className="presentation-item-name">{p.name}</span>
                <span className="presentation-item-count">{plural(p.slides.length, 'slide')}</span>
                {Array.isArray(p.tags) && p.tags.length > 0 ? (
                  <span className="presentation-tags">
                    {p.tags.map((t, i) => (
                      <span key={i} className="badge">
                        {String(t)}
                      </span>
                    ))}
                  </span>
                ) : null}
                <button
                  type="button"
                  className="presentation-inspect"
                  title="Inspect"
                  aria-label="Inspect"
                  data-testid={`presentation-inspect-${hex.slice(0, 8)}`}
                  onClick={(ev) => {
                    ev.stopPropagation();
                    onInspect(p.hash);
                  }}
                >
                  <MdInfoOutline />
                </button>
              </li>
            );
          })}
        </ul>
      )}
    </div>
  );
}

function PresentationDetail({ selected, onMembersChanged, onPresent }) {
  return (
    <div className="presentation-detail" data-testid="presentation-detail">
      {selected ? (
        <>
          <header className="presentation-detail-header">
            <div>
              <h2>{selected.name}</h2>
              {selected.description ? <p className="presentation-description">{selected.description}</p> : null}
            </div>
            <MembersButton noun="presentation" doc={selected} onMembersChanged={onMembersChanged} />
            <button
              type="button"
              className="btn-primary"
              data-testid="presentation-play-button"
              disabled={selected.slides.length === 0}
              onClick={onPresent}
            >
              <MdPlayArrow /> Present
            </button>
          </header>
          {selected.slides.length === 0 ? (
            <p data-testid="slides-empty">No slides yet.</p>
          ) : (
            <div className="presentation-preview" data-testid="presentation-preview">
              <div className="presentation-frame">
                <PresentationPlayer key={toHex(selected.hash)} data={playerData(selected)} mode="embedded" onFullscreen={onPresent} />
              </div>
              <ol className="slide-list" data-testid="slide-list">
                {selected.slides.map((s, i) => (
                  <li key={i}>
                    <span className="slide-number">{i + 1}</span>
                    <span className="slide-kind">{slideKindName(s)}</span>
                    <span className="slide-title">{slideTitle(s)}</span>
                  </li>
                ))}
              </ol>
            </div>
          )}
        </>
      ) : (
        <p data-testid="no-presentation-selected">Select a presentation to view slides.</p>
      )}
    </div>
  );
}

export function PresentationsScreen() {
  const { modal } = useUiStore();
  const { list, presenting, setPresenting, fileInput, onChooseFiles, drop } = usePresentations();
  const { selected, setSelected } = list;

  if (presenting && selected && selected.slides.length > 0) {
    return <PresentationPlayer data={playerData(selected)} mode="fullscreen" onClose={() => setPresenting(false)} />;
  }

  const listPane = (
    <PresentationSidebar
      list={list}
      fileInput={fileInput}
      onChooseFiles={onChooseFiles}
      onInspect={(hash) => modal.open(<DocumentInspector hash={hash} />)}
    />
  );
  const detailPane = <PresentationDetail selected={selected} onMembersChanged={list.reload} onPresent={() => setPresenting(true)} />;
  return (
    <div
      className={`presentations-screen${drop.hover ? ' drag-over' : ''}`}
      data-testid="presentations-screen"
      {...drop.handlers}
    >
      <ListDetailLayout list={listPane} detail={detailPane} selected={Boolean(selected)} onBack={() => setSelected(null)} />
    </div>
  );
}
