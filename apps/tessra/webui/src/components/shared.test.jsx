import { beforeEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen } from '@testing-library/react';
import { createFakeShell } from '../test/fake-shell.js';

const shell = createFakeShell();
vi.mock('../shell/ipc.js', () => shell.ipc);

const { useUiStore } = await import('../stores/ui.js');
const { mediaBase } = await import('../stores/connection.js');
const { MessageText } = await import('./MessageText.jsx');
const { reportError } = await import('../stores/report-error.js');
const { JsonTree } = await import('./JsonTree.jsx');
const { ListDetailLayout } = await import('./ListDetailLayout.jsx');
const { Bytes32 } = await import('../lib/bytes32.js');
const { setPlatformAttributes } = await import('../startup/platform.js');
const uiInitial = useUiStore.getState();

beforeEach(() => {
  useUiStore.setState(uiInitial, true);
  vi.spyOn(console, 'log').mockImplementation(() => {});
});

describe('message text', () => {
  it('shows raw HTML as text and creates no elements from it', () => {
    const { container } = render(<MessageText text={'hi <img src=x onerror="alert(1)"> <script>alert(2)</script> <b>bold</b>'} />);
    expect(container.querySelector('img, script, b')).toBeNull();
    expect(container.textContent).toContain('<img src=x onerror="alert(1)">');
    expect(container.textContent).toContain('<script>alert(2)</script>');
  });

  it.each([
    ['javascript:alert(1)', ''],
    ['JaVaScRiPt:alert(1)', ''],
    ['data:text/html,<b>x</b>', ''],
    ['vbscript:msgbox', ''],
    ['file:///etc/passwd', ''],
    ['https://example.org/x', 'https://example.org/x'],
    ['http://example.org', 'http://example.org'],
    ['mailto:a@b.c', 'mailto:a@b.c'],
    ['xmpp:a@b.c', 'xmpp:a@b.c'],
    ['ircs://irc.example.org', 'ircs://irc.example.org'],
    ['relative/page', 'relative/page'],
    ['#anchor', '#anchor'],
  ])('link %s gets href %j', (url, href) => {
    const { container } = render(<MessageText text={`[link](${url})`} />);
    expect(container.querySelector('a').getAttribute('href')).toBe(href);
  });

  it('rewrites /image/ references to the media base', () => {
    const h = 'ab'.repeat(32);
    const { container } = render(<MessageText text={`![pic](/image/${h}) [file](/image/${h}/1080p)`} />);
    expect(container.querySelector('img').getAttribute('src')).toBe(`${mediaBase}image/${h}/720p`);
    expect(container.querySelector('a').getAttribute('href')).toBe(`${mediaBase}image/${h}/1080p`);
  });
});

describe('reportError', () => {
  it('returns false and shows nothing without an error', () => {
    expect(reportError('save', null)).toBe(false);
    expect(useUiStore.getState().toast.items).toEqual([]);
  });

  it.each([
    [{ code: 3, msg: 'denied' }, 'Failed to save: denied'],
    [{ code: 3 }, 'Failed to save: Unknown error'],
  ])('%o shows %j with the error as details', (error, message) => {
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
    expect(reportError('save', error)).toBe(true);
    expect(useUiStore.getState().toast.items).toEqual([{ id: 1, message, type: 'error', details: error }]);
    expect(logged).toHaveBeenCalledWith('Failed to save:', error);
  });
});

describe('JsonTree', () => {
  it.each([
    ['64 hex digits', 'AB'.repeat(32), 'ABABABAB...ABABABAB', true],
    ['63 hex digits', 'a'.repeat(63), `"${'a'.repeat(63)}"`, false],
    ['Bytes32', new Bytes32(new Uint8Array(32).fill(1)), '01010101...01010101', true],
    ['short bytes', Uint8Array.of(1, 2), '0102', false],
    ['null', null, 'null', false],
    ['boolean', false, 'false', false],
    ['number', 1.5, '1.5', false],
    ['empty list', [], '[]', false],
    ['empty map', {}, '{}', false],
  ])('%s', (_, data, text, copy) => {
    const { container } = render(<JsonTree data={data} />);
    expect(container.textContent).toBe(text);
    expect(container.querySelector('button[title="Copy to clipboard"]') !== null).toBe(copy);
  });

  it('a map at depth 0 expands in place on click; lists show [...]', () => {
    const { container } = render(<JsonTree data={{ a: { b: 1 }, l: [1] }} maxDepth={1} />);
    expect(container.textContent).toBe('{a: {...},l: [...]}');
    fireEvent.click(screen.getByTitle('Click to expand'));
    expect(container.textContent).toBe('{a: {b: 1},l: [...]}');
  });

  it('a collapsed key shows the list length until clicked', () => {
    const { container } = render(<JsonTree data={{ versions: [1, 2, 3], other: [4] }} collapsedKeys={['versions']} />);
    expect(container.textContent).toBe('{versions: [\u20263],other: [4]}');
    fireEvent.click(screen.getByTitle('Click to expand'));
    expect(container.textContent).toBe('{versions: [1,2,3],other: [4]}');
  });

  it('copy button writes the whole hex and shows a check mark', async () => {
    const writeText = vi.fn(async () => {});
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    const h = 'cd'.repeat(32);
    render(<JsonTree data={h} />);
    await act(async () => fireEvent.click(screen.getByTitle('Copy to clipboard')));
    expect(writeText).toHaveBeenCalledWith(h);
    expect(screen.getByTestId('copy-done')).toBeTruthy();
  });
});

describe('ListDetailLayout', () => {
  const setWidth = (w) =>
    act(() => {
      window.innerWidth = w;
      window.dispatchEvent(new Event('resize'));
    });

  it.each([
    [768, true, { list: false, detail: true, back: true }],
    [768, false, { list: true, detail: false, back: false }],
    [769, true, { list: true, detail: true, back: false }],
  ])('width %i, selected %s', (width, selected, shown) => {
    setWidth(width);
    const onBack = vi.fn();
    render(<ListDetailLayout list={<p>L</p>} detail={<p>D</p>} selected={selected ? 'x' : null} onBack={onBack} />);
    expect({
      list: screen.queryByTestId('list-pane') !== null,
      detail: screen.queryByTestId('detail-pane') !== null,
      back: screen.queryByLabelText('Back') !== null,
    }).toEqual(shown);
    expect(screen.getByTestId('list-detail').getAttribute('data-selected')).toBe(String(selected));
    if (shown.back) {
      fireEvent.click(screen.getByLabelText('Back'));
      expect(onBack).toHaveBeenCalledTimes(1);
    }
  });
});

describe('platform attributes', () => {
  it.each([
    ['Mozilla/5.0 (X11; Linux x86_64)', 'Linux x86_64', 'true', 'linux'],
    ['Mozilla/5.0 (Macintosh)', 'MacIntel', 'true', 'darwin'],
    ['Mozilla/5.0 (Windows NT 10.0)', 'Win32', 'true', 'win32'],
    ['Mozilla/5.0 (Linux; Android 14)', 'Linux armv8l', null, null],
    ['Mozilla/5.0 (iPhone; CPU iPhone OS 17_0)', 'iPhone', null, null],
  ])('%s', (ua, platform, desktop, plat) => {
    const el = document.createElement('html');
    setPlatformAttributes(ua, platform, el);
    expect([el.getAttribute('data-desktop'), el.getAttribute('data-platform')]).toEqual([desktop, plat]);
  });
});
