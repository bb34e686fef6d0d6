import { useState } from 'react';
import { MdChatBubble, MdMusicNote, MdPeople, MdPhotoLibrary, MdSettings, MdShield, MdSlideshow, MdVideoLibrary } from 'react-icons/md';
import { actionProps, getAction } from '../lib/actions.js';
import { toHex } from '../lib/bytes32.js';
import { useConnectionStore } from '../stores/connection.js';
import { useUiStore } from '../stores/ui.js';
import * as backend from '../lib/backend.js';
import { useChangeQuery } from '../hooks/change-query.js';
import { dragRegion } from '../shell/ipc.js';

export const NAV_ITEMS = [
  { view: 'discussion', action: 'nav.browse', Icon: MdChatBubble },
  { view: 'channels', action: 'nav.channels', Icon: MdVideoLibrary },
  { view: 'music', action: 'nav.music', Icon: MdMusicNote },
  { view: 'albums', action: 'nav.albums', Icon: MdPhotoLibrary },
  { view: 'presentations', action: 'nav.presentations', Icon: MdSlideshow },
  { view: 'people', action: 'nav.people', Icon: MdPeople },
];

// Pending invites addressed to one of the user's own identities.
export function usePendingInviteCount() {
  const contacts = useConnectionStore((s) => s.contacts);
  const [count, setCount] = useState(0);

  useChangeQuery(async (rpc, live) => {
    const [err, data] = await backend.inviteList(rpc);
    if (!live() || err || !Array.isArray(data)) return;
    const own = new Set(contacts.filter((c) => c && c.privkey === true).map((c) => toHex(c.uid)));
    setCount(data.filter((inv) => inv && inv.status === 'pending' && own.has(toHex(inv.invitee))).length);
  }, [contacts]);

  return count;
}

function NavButton({ view, action, Icon, current, setView, badge }) {
  return (
    <button type="button" {...actionProps(action)} className={`nav-button${current === view ? ' active' : ''}`} onClick={() => setView(view)}>
      <Icon className="nav-icon" />
      <span className="nav-label">{getAction(action).label}</span>
      {badge ? (
        <span className="nav-badge" data-testid="nav-badge">
          {badge}
        </span>
      ) : null}
    </button>
  );
}

export function NavColumn() {
  const { view, setView } = useUiStore();
  const requestIdentity = useConnectionStore((s) => s.requestIdentity);
  const invites = usePendingInviteCount();
  const desktop = document.documentElement.getAttribute('data-desktop') === 'true';
  const drag = desktop ? dragRegion : {};

  return (
    <nav id="nav" {...drag}>
      <div className="nav-group" {...drag}>
        {NAV_ITEMS.map((item) => (
          <NavButton key={item.view} {...item} current={view} setView={setView} badge={item.view === 'people' ? invites : 0} />
        ))}
      </div>
      <div className="nav-group" {...drag}>
        <button type="button" className="nav-button" onClick={() => requestIdentity()}>
          <MdShield className="nav-icon" />
          <span className="nav-label">Dashboard</span>
        </button>
        <NavButton view="settings" action="nav.settings" Icon={MdSettings} current={view} setView={setView} />
      </div>
    </nav>
  );
}
