import { Suspense, useEffect } from 'react';
import { MdChevronLeft, MdClose } from 'react-icons/md';
import { useConnectionStore } from '../stores/connection.js';
import { useUiStore } from '../stores/ui.js';
import { TopBar } from './TopBar.jsx';
import { NavColumn } from './NavColumn.jsx';
import { ModalHost } from './ModalHost.jsx';
import { ToastHost } from './ToastHost.jsx';
import { ConfirmDialog } from './ConfirmDialog.jsx';
import { SplashScreen } from './SplashScreen.jsx';
import { StateNotice } from './StateNotice.jsx';
import { VIEWS } from '../views/index.js';

export function NothingToView() {
  return <div className="nothing-to-view">Ohno! Nothing to view</div>;
}

function MainView({ view }) {
  const Screen = Object.hasOwn(VIEWS, view) ? VIEWS[view] : null;
  if (!Screen) return <NothingToView />;
  // A screen whose code is still loading shows an empty main pane meanwhile.
  return (
    <Suspense fallback={<div className="view-loading" data-testid="view-loading" />}>
      <Screen />
    </Suspense>
  );
}

function Aside() {
  const { aside } = useUiStore();
  const top = aside.stack.length > 0 ? aside.stack[aside.stack.length - 1] : null;
  return (
    <aside id="aside">
      <div className="aside-buttons">
        <button type="button" className="icon-button" aria-label="Close" data-testid="aside-close" onClick={() => aside.closeAll()}>
          <MdClose />
        </button>
        <button type="button" className="icon-button" aria-label="Back" data-testid="aside-back" onClick={() => aside.pop()}>
          <MdChevronLeft />
        </button>
      </div>
      {top}
    </aside>
  );
}

export function AppShell() {
  const { ready, identity, connect, requestIdentity } = useConnectionStore();
  const ui = useUiStore();

  useEffect(() => {
    connect();
    // connect guards itself against a second start
  }, []); // eslint-disable-line react-hooks/exhaustive-deps

  useEffect(() => {
    if (ready && !identity) requestIdentity();
  }, [ready, identity]); // eslint-disable-line react-hooks/exhaustive-deps

  if (!ready || !identity) {
    return (
      <>
        <SplashScreen />
        <StateNotice />
      </>
    );
  }

  return (
    <>
      <div id="layout" className={ui.aside.show ? 'aside' : undefined}>
        <TopBar />
        <NavColumn />
        <main id="main">
          <MainView view={ui.view} />
        </main>
        <Aside />
      </div>
      <ModalHost />
      <ToastHost />
      <ConfirmDialog />
      <StateNotice />
    </>
  );
}
