// The two panes the playlist and album screens share: the lists with create-by-name,
// and the selected list's pane with its header, file picker and file drop.
import { MdInfoOutline } from 'react-icons/md';
import { toHex } from '../../lib/bytes32.js';
import { sameHash } from '../../hooks/document-list.js';
import { CreateByNameForm, MembersButton } from '../../components/DocumentListParts.jsx';
import './media-lists.css';

// list: the useDocumentList result; count(row) the row's size in words.
export function MediaListSidebar({ testId, noun, title, icon, emptyIcon, placeholder, list, count, onSelect, onInspect }) {
  const { items, selected } = list;
  return (
    <div className="media-list-sidebar" data-testid={testId}>
      <header className="media-list-header">
        {icon}
        <h2>{title}</h2>
      </header>
      <CreateByNameForm className="media-list-create" noun={noun} placeholder={placeholder} list={list} />
      {items.length === 0 ? (
        <p className="media-list-empty" data-testid={`${noun}s-empty`}>
          {emptyIcon}
          {` No ${noun}s yet.`}
        </p>
      ) : (
        <ul className="media-list-items">
          {items.map((row) => {
            const hex = toHex(row.hash);
            return (
              <li
                key={hex}
                className={`media-list-item${selected && sameHash(selected.hash, row.hash) ? ' selected' : ''}`}
                data-testid={`${noun}-item-${hex.slice(0, 8)}`}
                onClick={() => onSelect(row)}
              >
                <span className="media-list-item-name">{row.name}</span>
                <span className="media-list-item-count">{count(row)}</span>
                <button
                  type="button"
                  className="media-list-inspect"
                  title="Inspect"
                  aria-label="Inspect"
                  onClick={(ev) => {
                    ev.stopPropagation();
                    onInspect(row.hash);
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

// The selected list's pane; `none` shows while nothing is selected, `children` below the header.
// upload: the useMediaUpload result; drop: the useFileDrop result; add: the picker's
// { label, testId, accept, inputTestId }.
export function MediaListDetail({ testId, noun, list, upload, drop, add, none, children }) {
  const { selected, reload } = list;
  const { adding, addFiles, fileInput } = upload;
  return (
    <div className={`media-list-detail${drop.hover ? ' drop-hover' : ''}`} data-testid={testId} {...drop.handlers}>
      {selected ? (
        <>
          <header className="media-list-detail-header">
            <div>
              <h2>{selected.name}</h2>
              {selected.description ? <p className="media-list-description">{selected.description}</p> : null}
            </div>
            <MembersButton noun={noun} doc={selected} onMembersChanged={reload} />
            <button
              type="button"
              className="btn-primary"
              data-testid={add.testId}
              disabled={adding}
              onClick={() => fileInput.current && fileInput.current.click()}
            >
              {adding ? 'Uploading...' : add.label}
            </button>
            <input
              ref={fileInput}
              type="file"
              accept={add.accept}
              multiple
              hidden
              data-testid={add.inputTestId}
              onChange={(ev) => addFiles(Array.from(ev.target.files || []))}
            />
          </header>
          {children}
        </>
      ) : (
        none
      )}
    </div>
  );
}
