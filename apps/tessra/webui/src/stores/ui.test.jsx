import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen } from '@testing-library/react';

vi.mock('../shell/ipc.js', () => ({
  invoke: vi.fn(async () => null),
  currentWindow: { isMaximized: vi.fn(async () => false), minimize: vi.fn(), toggleMaximize: vi.fn(), close: vi.fn() },
  dragRegion: { 'data-drag-region': '' },
}));

const root = document.documentElement;

beforeEach(() => {
  vi.resetModules();
  localStorage.clear();
  root.removeAttribute('data-theme');
  root.setAttribute('data-desktop', 'true');
  root.setAttribute('data-platform', 'linux');
});

afterEach(() => {
  vi.useRealTimers();
});

describe('theme', () => {
  it('starts at system without an attribute; the button cycles light, dark, system', async () => {
    const { useUiStore } = await import('./ui.js');
    const { TopBar } = await import('../app/TopBar.jsx');
    expect(useUiStore.getState().theme.current).toBe('system');
    expect(root.hasAttribute('data-theme')).toBe(false);

    render(<TopBar />);
    const button = screen.getByTestId('theme-toggle');
    const steps = [];
    for (let i = 0; i < 3; i++) {
      fireEvent.click(button);
      steps.push([button.title, root.getAttribute('data-theme'), localStorage.getItem('tessra-theme')]);
    }
    expect(steps).toEqual([
      ['Theme: light', 'light', 'light'],
      ['Theme: dark', 'dark', 'dark'],
      ['Theme: system', null, 'system'],
    ]);
  });

  it('a stored unknown word is applied unchanged and the next step is system', async () => {
    localStorage.setItem('tessra-theme', 'sepia');
    const { useUiStore, nextTheme } = await import('./ui.js');
    expect(root.getAttribute('data-theme')).toBe('sepia');
    expect(useUiStore.getState().theme.current).toBe('sepia');
    expect(nextTheme('sepia')).toBe('system');
  });
});

describe('toasts', () => {
  it('stay for their time; a hand-dismissed toast is not disturbed by its timer', async () => {
    vi.useFakeTimers();
    const { useUiStore } = await import('./ui.js');
    const toast = () => useUiStore.getState().toast;
    const e = toast().error('Failed to save: x', { code: 1 });
    const s = toast().success('Saved');
    const i = toast().show('Note');
    expect(toast().items.map((t) => [t.id, t.type])).toEqual([[e, 'error'], [s, 'success'], [i, 'info']]);
    vi.advanceTimersByTime(3000);
    expect(toast().items.map((t) => t.id)).toEqual([e, i]);
    toast().dismiss(i);
    vi.advanceTimersByTime(2000);
    expect(toast().items.map((t) => t.id)).toEqual([e]);
    vi.advanceTimersByTime(3000);
    expect(toast().items).toEqual([]);
  });

  it('an error toast with details shows Details, which opens the details dialog', async () => {
    const { useUiStore } = await import('./ui.js');
    const { ToastHost } = await import('../app/ToastHost.jsx');
    render(<ToastHost />);
    act(() => {
      useUiStore.getState().toast.error('Failed to load: nope', { code: 4, msg: 'nope' });
      useUiStore.getState().toast.show('plain');
    });
    expect(screen.getAllByTestId('toast-details').length).toBe(1);
    fireEvent.click(screen.getByTestId('toast-details'));
    const dialog = screen.getByTestId('toast-details-dialog');
    expect(dialog.textContent).toContain('Error Details');
    expect(dialog.textContent).toContain('"nope"');
    fireEvent.click(screen.getByText('Close', { selector: 'footer button' }));
    expect(screen.queryByTestId('toast-details-dialog')).toBeNull();
    fireEvent.click(screen.getAllByTestId('toast-dismiss')[0]);
    expect(useUiStore.getState().toast.items.map((t) => t.message)).toEqual(['plain']);
  });
});

describe('modals, aside and confirmation', () => {
  it('two modals, pop shows the first again; Escape pops', async () => {
    const { useUiStore } = await import('./ui.js');
    const { ModalHost } = await import('../app/ModalHost.jsx');
    render(<ModalHost />);
    act(() => {
      useUiStore.getState().modal.open(<p>first</p>);
      useUiStore.getState().modal.open(<p>second</p>, { fullScreen: true });
    });
    expect(screen.getByTestId('modal').className).toContain('fullscreen');
    expect(screen.getByTestId('modal').textContent).toContain('second');
    fireEvent.click(screen.getByLabelText('Close'));
    expect(screen.getByTestId('modal').textContent).toContain('first');
    fireEvent.keyDown(screen.getByTestId('modal'), { key: 'Escape' });
    expect(screen.queryByTestId('modal')).toBeNull();
    expect(useUiStore.getState().modal.show).toBe(false);
    expect(useUiStore.getState().modal._nextId).toBe(3);
  });

  it('Escape with the focus outside the dialog (its cancel) closes the top modal only', async () => {
    const { useUiStore } = await import('./ui.js');
    const { ModalHost } = await import('../app/ModalHost.jsx');
    render(<ModalHost />);
    act(() => {
      useUiStore.getState().modal.open(<p>members</p>);
      useUiStore.getState().modal.open(<p>picker</p>);
    });
    const cancel = new Event('cancel', { cancelable: true });
    act(() => {
      screen.getByTestId('modal').dispatchEvent(cancel);
    });
    expect(cancel.defaultPrevented).toBe(true);
    expect(screen.getByTestId('modal').textContent).toContain('members');
  });

  it('aside push/pop/closeAll', async () => {
    const { useUiStore } = await import('./ui.js');
    const aside = () => useUiStore.getState().aside;
    aside().push('a');
    aside().push('b');
    aside().pop();
    expect([aside().show, aside().stack]).toEqual([true, ['a']]);
    aside().pop();
    expect([aside().show, aside().stack]).toEqual([false, []]);
    aside().push('c');
    aside().closeAll();
    expect([aside().show, aside().stack]).toEqual([false, []]);
  });

  it('another screen closes the aside; the same screen keeps it', async () => {
    const { useUiStore } = await import('./ui.js');
    const ui = () => useUiStore.getState();
    ui().setView('channels');
    ui().aside.push('channel');
    ui().setView('channels');
    expect([ui().aside.show, ui().aside.stack]).toEqual([true, ['channel']]);
    ui().setView('music');
    expect([ui().view, ui().aside.show, ui().aside.stack]).toEqual(['music', false, []]);
  });

  it('confirmation defaults, answers, Escape answers false, a second show replaces the first', async () => {
    const { useUiStore } = await import('./ui.js');
    const { ConfirmDialog } = await import('../app/ConfirmDialog.jsx');
    render(<ConfirmDialog />);
    let answer;
    act(() => {
      useUiStore.getState().confirm.show({ title: 'Delete?', message: 'Really' }).then((v) => (answer = v));
    });
    expect(screen.getByTestId('confirm-cancel').textContent).toBe('Cancel');
    expect(screen.getByTestId('confirm-confirm').textContent).toBe('Confirm');
    fireEvent.keyDown(screen.getByTestId('confirm-dialog'), { key: 'Escape' });
    await act(async () => {});
    expect(answer).toBe(false);
    expect(screen.queryByTestId('confirm-dialog')).toBeNull();

    let first = 'unsettled';
    let second;
    act(() => {
      useUiStore.getState().confirm.show({ title: 'A' }).then((v) => (first = v));
      useUiStore.getState().confirm.show({ title: 'B', confirmText: 'Remove', danger: true }).then((v) => (second = v));
    });
    expect(screen.getByTestId('confirm-confirm').className).toContain('btn-danger');
    fireEvent.click(screen.getByText('Remove'));
    await act(async () => {});
    expect([first, second]).toEqual(['unsettled', true]);
  });
});
