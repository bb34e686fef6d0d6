import { useEffect, useState } from 'react';
import { MdAdd, MdBrightnessAuto, MdDarkMode, MdLightMode, MdNotifications, MdPerson, MdRefresh, MdSearch } from 'react-icons/md';
import { useUiStore, nextTheme } from '../stores/ui.js';
import { currentWindow, dragRegion } from '../shell/ipc.js';

function isDesktop() {
  return document.documentElement.getAttribute('data-desktop') === 'true';
}

function platform() {
  return document.documentElement.getAttribute('data-platform');
}

const THEME_ICONS = { system: MdBrightnessAuto, light: MdLightMode, dark: MdDarkMode };

function ThemeButton() {
  const ui = useUiStore();
  const current = ui.theme.current;
  const Icon = THEME_ICONS[current] || MdBrightnessAuto;
  return (
    <button type="button" className="topbar-button" data-testid="theme-toggle" title={`Theme: ${current}`} onClick={() => ui.theme.set(nextTheme(current))}>
      <Icon />
    </button>
  );
}

// 10 x 10 drawings: bar, square, two squares, cross.
const MinimizeIcon = () => (
  <svg width="10" height="10" viewBox="0 0 10 10" aria-hidden="true">
    <path d="M0 5h10" stroke="currentColor" />
  </svg>
);
const MaximizeIcon = () => (
  <svg width="10" height="10" viewBox="0 0 10 10" aria-hidden="true">
    <rect x="0.5" y="0.5" width="9" height="9" fill="none" stroke="currentColor" />
  </svg>
);
const RestoreIcon = () => (
  <svg width="10" height="10" viewBox="0 0 10 10" aria-hidden="true">
    <rect x="0.5" y="2.5" width="7" height="7" fill="none" stroke="currentColor" />
    <path d="M2.5 2.5v-2h7v7h-2" fill="none" stroke="currentColor" />
  </svg>
);
const CloseIcon = () => (
  <svg width="10" height="10" viewBox="0 0 10 10" aria-hidden="true">
    <path d="M0 0l10 10M10 0l-10 10" stroke="currentColor" />
  </svg>
);

function WindowControls() {
  const [maximized, setMaximized] = useState(false);

  useEffect(() => {
    let live = true;
    Promise.resolve()
      .then(() => currentWindow.isMaximized())
      .then((m) => live && setMaximized(Boolean(m)))
      .catch(() => {});
    return () => {
      live = false;
    };
  }, []);

  const toggle = async () => {
    try {
      await currentWindow.toggleMaximize();
      setMaximized(Boolean(await currentWindow.isMaximized()));
    } catch {
      // window operations failing is not worth a report
    }
  };

  return (
    <div className="window-controls" data-testid="window-controls">
      <button type="button" className="window-control" title="Minimize" onClick={() => currentWindow.minimize().catch(() => {})}>
        <MinimizeIcon />
      </button>
      <button type="button" className="window-control" title={maximized ? 'Restore' : 'Maximize'} onClick={toggle}>
        {maximized ? <RestoreIcon /> : <MaximizeIcon />}
      </button>
      <button type="button" className="window-control close" title="Close" onClick={() => currentWindow.close().catch(() => {})}>
        <CloseIcon />
      </button>
    </div>
  );
}

export function TopBar({ minimal = false }) {
  if (!isDesktop()) return null;
  const darwin = platform() === 'darwin';
  return (
    <div id="topbar" {...dragRegion}>
      {!darwin && (
        <div className="topbar-title" {...dragRegion}>
          Tessra
        </div>
      )}
      {!minimal && (
        <div className="topbar-search">
          <MdSearch />
          <input type="text" placeholder="Search..." />
        </div>
      )}
      <div className="topbar-spacer" {...dragRegion} />
      {!minimal && (
        <>
          <button type="button" className="topbar-button" title="Create">
            <MdAdd />
          </button>
          <button type="button" className="topbar-button" title="Notifications">
            <MdNotifications />
          </button>
          <button type="button" className="topbar-button" title="Profile">
            <MdPerson />
          </button>
        </>
      )}
      <button type="button" className="topbar-button" title="Refresh" onClick={() => window.location.reload()}>
        <MdRefresh />
      </button>
      <ThemeButton />
      {!darwin && <WindowControls />}
    </div>
  );
}
