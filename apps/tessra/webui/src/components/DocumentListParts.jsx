// Pieces of the screens that list named documents with members (playlists, albums,
// presentations). `noun` is the document type; the test ids are made from it.
import { MdAdd, MdPeople } from 'react-icons/md';
import { useUiStore } from '../stores/ui.js';
import { plural } from '../lib/media-lists.js';
import { MembersPanel } from './MembersPanel.jsx';

// Create-by-name over the create part of useDocumentList (`list`).
export function CreateByNameForm({ className, noun, placeholder, list }) {
  return (
    <form
      className={className}
      onSubmit={(ev) => {
        ev.preventDefault();
        list.create();
      }}
    >
      <input value={list.name} placeholder={placeholder} data-testid={`${noun}-name-input`} onChange={(ev) => list.setName(ev.target.value)} />
      <button type="submit" aria-label={`Create ${noun}`} data-testid={`${noun}-create-button`} disabled={list.creating || !list.name.trim()}>
        <MdAdd />
      </button>
    </form>
  );
}

// The member count of `doc`, opening its members panel.
export function MembersButton({ noun, doc, onMembersChanged }) {
  const open = () =>
    useUiStore.getState().modal.open(
      <MembersPanel
        contextType={noun}
        contextHash={doc.hash}
        contextName={doc.name}
        members={doc.members || []}
        write={doc.write}
        onMembersChanged={onMembersChanged}
      />,
    );
  return (
    <button type="button" data-testid={`${noun}-members-button`} onClick={open}>
      <MdPeople /> {plural((doc.members || []).length, 'member')}
    </button>
  );
}
