import { beforeEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen } from '@testing-library/react';
import { createFakeShell } from '../test/fake-shell.js';

let shell;
vi.mock('../shell/ipc.js', () => ({
  invoke: (...a) => shell.invoke(...a),
  get Channel() {
    return shell.module.Channel;
  },
  currentWindow: { isMaximized: vi.fn(async () => true), minimize: vi.fn(async () => {}), toggleMaximize: vi.fn(async () => {}), close: vi.fn(async () => {}) },
  dragRegion: { 'data-drag-region': '' },
}));

const { useConnectionStore } = await import('../stores/connection.js');
const { useUiStore } = await import('../stores/ui.js');
const { AppShell } = await import('./AppShell.jsx');
const { splashText } = await import('./SplashScreen.jsx');
const { TopBar } = await import('./TopBar.jsx');
const { SplashScreen } = await import('./SplashScreen.jsx');
const ipc = await import('../shell/ipc.js');
const connInitial = useConnectionStore.getState();
const uiInitial = useUiStore.getState();

const uid = (n) => new Uint8Array(32).fill(n);
const hex = (n) => n.toString(16).padStart(2, '0').repeat(32);
const flush = () => act(() => new Promise((r) => setTimeout(r, 0)));

function backend({ identities = [{ uid: uid(1), privkey: true }], invites = [] } = {}) {
  shell.handlers['identity.list'] = (f) => [{ ack: f.id, data: identities }];
  shell.handlers['transfer.list'] = (f) => [{ ack: f.id, data: {} }];
  shell.handlers['invite.list'] = (f) => [{ ack: f.id, data: invites }];
  shell.handlers['admin.request'] = (f) => [{ ack: f.id, data: null }];
  shell.handlers.signals = (f) => [{ sig: f.id, data: ['ok'] }, { sig: f.id, data: ['backend.health', { status: 'ready' }] }];
}

beforeEach(() => {
  shell = createFakeShell();
  useConnectionStore.setState(connInitial, true);
  useUiStore.setState(uiInitial, true);
  vi.spyOn(console, 'log').mockImplementation(() => {});
  document.documentElement.setAttribute('data-desktop', 'true');
  document.documentElement.setAttribute('data-platform', 'linux');
});

describe('splash screen text', () => {
  it.each([
    [{ coreConnected: true, ready: true, identity: null }, false, 'Waiting for identity'],
    [{ coreConnected: false, ready: false, identity: null }, true, "Quor isn't running"],
    [{ coreConnected: false, ready: false, identity: null }, false, 'Connecting\u2026'],
    [{ coreConnected: true, ready: false, identity: null }, true, 'Connecting\u2026'],
  ])('%o, hint delay passed %s', (state, delay, title) => {
    expect(splashText(state, delay).title).toBe(title);
  });
});

describe('AppShell', () => {
  it('shows the splash until ready with an identity, then the frame', async () => {
    backend();
    render(<AppShell />);
    expect(screen.getByTestId('splash').textContent).toContain('Connecting\u2026');
    await flush();
    await flush();
    expect(screen.queryByTestId('splash')).toBeNull();
    expect(document.getElementById('layout')).not.toBeNull();
    expect(screen.getByTestId('nav-browse').getAttribute('aria-label')).toBe('Browse');
    expect(screen.getByTestId('nav-browse').className).toContain('active');
    // Browse is the default view; the placeholder is only for unknown views.
    expect(screen.getByTestId('discussion-page-sidebar')).toBeTruthy();
    expect(screen.queryByText('Ohno! Nothing to view')).toBeNull();
  });

  it('tells at start of a core state file that was set aside, over the splash too, until dismissed', async () => {
    backend({ identities: [] });
    shell.handlers['host.status'] = (f) => [
      {
        ack: f.id,
        data: {
          setAside: [
            { file: 'quor_identity_db.cbor', keptAs: 'quor_identity_db.cbor.bad-20260101-000000', earlier: true },
            { file: 'quor_apps.db', keptAs: 'quor_apps.db.bad-20260102-000000', earlier: false },
          ],
        },
      },
    ];
    render(<AppShell />);
    await flush();
    await flush();
    expect(screen.getByTestId('splash')).toBeTruthy();
    const notice = screen.getByTestId('state-notice').textContent;
    expect(notice).toContain('quor_identity_db.cbor.bad-20260101-000000');
    expect(notice).toContain('private key');
    expect(notice).toContain('quor_apps.db.bad-20260102-000000');
    fireEvent.click(screen.getByLabelText('Dismiss'));
    expect(screen.queryByTestId('state-notice')).toBeNull();
  });

  it('shows no notice when the core set nothing aside', async () => {
    backend();
    shell.handlers['host.status'] = (f) => [{ ack: f.id, data: { setAside: [] } }];
    render(<AppShell />);
    await flush();
    await flush();
    expect(document.getElementById('layout')).not.toBeNull();
    expect(screen.queryByTestId('state-notice')).toBeNull();
  });

  it('asks for an identity when ready without one and waits on the splash', async () => {
    backend({ identities: [] });
    render(<AppShell />);
    await flush();
    await flush();
    expect(screen.getByTestId('splash').textContent).toContain('Waiting for identity');
    expect(shell.frames.some((f) => f.op === 'admin.request')).toBe(true);
  });

  it('navigation, unknown views, aside and the People badge', async () => {
    backend({
      identities: [{ uid: uid(1), privkey: true }, { uid: uid(2), privkey: false }],
      invites: [
        { status: 'pending', invitee: uid(1) },
        { status: 'pending', invitee: hex(1) },
        { status: 'pending', invitee: uid(2) },
        { status: 'accepted', invitee: uid(1) },
      ],
    });
    render(<AppShell />);
    await flush();
    await flush();
    expect(screen.getByTestId('nav-badge').textContent).toBe('2');

    fireEvent.click(screen.getByTestId('nav-settings'));
    expect(useUiStore.getState().view).toBe('settings');
    expect(screen.getByTestId('nav-settings').className).toContain('active');
    act(() => useUiStore.getState().setView('nowhere'));
    expect(screen.getByText('Ohno! Nothing to view')).toBeTruthy();

    const layout = document.getElementById('layout');
    act(() => useUiStore.getState().aside.push(<p>panel</p>));
    expect(layout.className).toBe('aside');
    expect(document.getElementById('aside').textContent).toContain('panel');
    fireEvent.click(screen.getByTestId('aside-back'));
    expect(layout.className).toBe('');
  });
});

describe('TopBar by platform', () => {
  it.each([
    ['darwin', false],
    ['linux', true],
    ['win32', true],
  ])('%s: title and window controls shown: %s', async (platform, shown) => {
    document.documentElement.setAttribute('data-platform', platform);
    render(<TopBar />);
    await flush();
    expect(screen.queryByText('Tessra') !== null).toBe(shown);
    expect(screen.queryByTestId('window-controls') !== null).toBe(shown);
    if (shown) expect(screen.getByTitle('Restore')).toBeTruthy();
  });

  it('draws nothing off the desktop; minimal leaves out search and the three buttons', () => {
    render(<TopBar minimal />);
    expect(screen.queryByPlaceholderText('Search...')).toBeNull();
    expect(screen.queryByTitle('Create')).toBeNull();
    expect(screen.getByTitle('Refresh')).toBeTruthy();
    document.documentElement.removeAttribute('data-desktop');
    const { container } = render(<TopBar />);
    expect(container.innerHTML).toBe('');
  });
});

describe('SplashScreen over time', () => {
  it('shows the core hint only after 5 s, and polls identities every 2 s', async () => {
    vi.useFakeTimers();
    try {
      const updateIdentity = vi.fn(async () => {});
      useConnectionStore.setState({ coreConnected: false, updateIdentity });
      render(<SplashScreen />);
      const title = () => screen.getByRole('heading').textContent;
      await act(async () => vi.advanceTimersByTime(4999));
      expect(title()).toBe('Connecting\u2026');
      expect(updateIdentity).toHaveBeenCalledTimes(2);
      await act(async () => vi.advanceTimersByTime(1));
      expect(title()).toBe("Quor isn't running");
      expect(screen.getByText(/Start Quor and Tessra will connect automatically/)).toBeTruthy();
      act(() => useConnectionStore.setState({ coreConnected: true, ready: true }));
      expect(title()).toBe('Waiting for identity');
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('window controls', () => {
  it('toggle maximize, then show the state the shell reports', async () => {
    ipc.currentWindow.isMaximized.mockResolvedValueOnce(false).mockResolvedValueOnce(true).mockResolvedValueOnce(false);
    render(<TopBar />);
    await flush();
    fireEvent.click(screen.getByTitle('Maximize'));
    await flush();
    expect(ipc.currentWindow.toggleMaximize).toHaveBeenCalledTimes(1);
    expect(screen.getByTitle('Restore')).toBeTruthy();
    fireEvent.click(screen.getByTitle('Restore'));
    await flush();
    expect(screen.getByTitle('Maximize')).toBeTruthy();
    fireEvent.click(screen.getByTitle('Minimize'));
    fireEvent.click(screen.getByTitle('Close'));
    expect(ipc.currentWindow.minimize).toHaveBeenCalledTimes(1);
    expect(ipc.currentWindow.close).toHaveBeenCalledTimes(1);
  });
});
