import { beforeEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen } from '@testing-library/react';

// The shell as the page sees it: invoke builds a request's headers the way
// the browser does, so a value the browser refuses fails the call.
const shell = { dropHandlers: [], answers: {}, calls: [] };
vi.mock('../shell/ipc.js', () => ({
  invoke: vi.fn(async (cmd, args, options) => {
    shell.calls.push([cmd, args, options]);
    if (options && options.headers) new Headers(options.headers);
    const answer = shell.answers[cmd];
    return typeof answer === 'function' ? answer(args, options) : answer;
  }),
  getCurrentWebview: () => ({
    onDragDropEvent: async (h) => {
      shell.dropHandlers.push(h);
      return () => {
        shell.dropHandlers = shell.dropHandlers.filter((x) => x !== h);
      };
    },
  }),
}));

const { useConnectionStore } = await import('../stores/connection.js');
const { useUiStore } = await import('../stores/ui.js');
const { FileIngestProvider, ImageDropZone, headerValue, ingestFileBytes, useUpload, useUploadFinished, useUploadStarted } =
  await import('./FileIngest.jsx');
const initial = useConnectionStore.getState();

const h = (n) => n.toString(16).padStart(2, '0').repeat(32);
const record = (n, name) => ({ hash: h(n), name, type: 'image/png', size: n });
const flush = () => act(() => new Promise((r) => setTimeout(r, 0)));

beforeEach(() => {
  shell.dropHandlers = [];
  shell.answers = {};
  shell.calls = [];
  useConnectionStore.setState(initial, true);
  useUiStore.setState((d) => {
    d.toast.items = [];
  });
});
const toasts = () => useUiStore.getState().toast.items.map((t) => [t.type, t.message]);

describe('ingest headers', () => {
  it.each([
    ['plain ASCII', 'photo.png', 'photo.png'],
    ['Latin-1 stays (the backend blanks it)', 'café.png', 'café.png'],
    ['above U+00FF is sent empty', 'ſnap.png', ''],
    ['emoji is sent empty', '📷.png', ''],
    ['missing', undefined, ''],
  ])('%s', (_, name, sent) => {
    expect(headerValue(name)).toBe(sent);
  });

  it('a file named above U+00FF is still ingested', async () => {
    shell.answers.files_ingest_bytes = record(1, '');
    // jsdom's File has no arrayBuffer; the page's does.
    const file = { name: 'Łódź ✓.png', type: 'image/png', arrayBuffer: async () => Uint8Array.of(1, 2, 3).buffer };
    await expect(ingestFileBytes(file)).resolves.toEqual(record(1, ''));
    const [cmd, bytes, options] = shell.calls[0];
    expect(cmd).toBe('files_ingest_bytes');
    expect(Array.from(bytes)).toEqual([1, 2, 3]);
    expect(options.headers).toEqual({ 'x-file-name': '', 'x-file-type': 'image/png' });
  });
});

function Listener({ events, id = '' }) {
  useUploadStarted((n) => events.push(`${id}start ${n.file.name}`));
  useUploadFinished((n) => {
    const data = n.uploadResponse.data;
    events.push(`${id}finish ${data ? data.hash.slice(0, 2) : 'none'} ${n.file.name}`);
  });
  return null;
}

describe('FileIngestProvider', () => {
  it('a picked selection tells start and finish per file, in order', async () => {
    shell.answers.files_pick = [record(1, 'a'), record(2, 'b'), record(3, 'c')];
    const events = [];
    const { BrowseButton } = await import('./FileIngest.jsx');
    render(
      <FileIngestProvider>
        <Listener events={events} />
        <BrowseButton testId="pick">browse</BrowseButton>
      </FileIngestProvider>,
    );
    fireEvent.click(screen.getByTestId('pick'));
    await flush();
    expect(shell.calls[0]).toEqual(['files_pick', { multiple: true }, undefined]);
    expect(events).toEqual(['start a', 'finish 01 a', 'start b', 'finish 02 b', 'start c', 'finish 03 c']);
  });

  it('dropped paths are ingested one after another; a failure is logged and skipped', async () => {
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
    shell.answers.files_ingest = ({ path }) => {
      if (path === '/bad') throw 'open /bad: no such file';
      return record(path.length, path.slice(path.lastIndexOf('/') + 1));
    };
    const events = [];
    const { unmount } = render(
      <FileIngestProvider>
        <Listener events={events} />
      </FileIngestProvider>,
    );
    await flush();
    expect(shell.dropHandlers.length).toBe(1);
    shell.dropHandlers[0]({ payload: { type: 'over' } });
    await act(async () => shell.dropHandlers[0]({ payload: { type: 'drop', paths: ['/x/a.png', '/bad', '/x/dir/'] } }));
    await flush();
    expect(events).toEqual(['start a.png', 'finish 08 a.png', 'start bad', 'finish none bad', 'start ', 'finish 07 ']);
    expect(logged).toHaveBeenCalledWith('[uploady-shim] ingest path failed', '/bad', 'open /bad: no such file');
    expect(toasts()).toEqual([['error', 'Could not add bad: open /bad: no such file']]);
    unmount();
    expect(shell.dropHandlers.length).toBe(0);
  });

  it('useUpload outside a provider ingests nothing', async () => {
    let upload;
    function Probe() {
      upload = useUpload().upload;
      return null;
    }
    render(<Probe />);
    await upload(new File(['x'], 'x.txt'));
    expect(shell.calls).toEqual([]);
  });

  it('two image drop zones each ingest a drop and show its last file', async () => {
    useConnectionStore.setState({ rpc: {} });
    shell.answers.files_ingest = ({ path }) => record(path === '/p/1.png' ? 1 : 2, path);
    const added = [];
    render(
      <>
        <ImageDropZone testId="za" addFile={(f) => added.push(['a', f])} />
        <ImageDropZone testId="zb" addFile={(f) => added.push(['b', f])} />
      </>,
    );
    await flush();
    expect(screen.getByTestId('za').textContent).toContain('Drop image here or browse');
    await act(async () => shell.dropHandlers.forEach((d) => d({ payload: { type: 'drop', paths: ['/p/1.png', '/p/2.png'] } })));
    await flush();
    expect(shell.calls.filter(([c]) => c === 'files_ingest').length).toBe(4);
    for (const z of ['za', 'zb']) {
      expect(screen.getByTestId(z).querySelector('img').getAttribute('src')).toContain(`image/${h(2)}/720p`);
      expect(screen.getByTestId(z).textContent).toContain('Drop new image here or browse');
    }
    expect(added.map(([z, f]) => [z, f.hash[0], f.hash.length])).toEqual([
      ['a', 1, 32],
      ['b', 1, 32],
      ['a', 2, 32],
      ['b', 2, 32],
    ]);
  });

  const NOT_A_PICTURE =
    'notes.png is not a picture: its content is not an image that can be shown. Choose a PNG, JPEG or WebP image.';

  it('a picture zone asks the backend for pictures only and shows its refusal in place', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    useConnectionStore.setState({ rpc: {} });
    const refuse = () => {
      throw NOT_A_PICTURE;
    };
    shell.answers.files_pick = refuse;
    shell.answers.files_ingest = refuse;
    const added = [];
    const uploading = [];
    render(<ImageDropZone testId="z" addFile={(f) => added.push(f)} onUploadingChange={(u) => uploading.push(u)} />);
    await flush();
    fireEvent.click(screen.getByTestId('z-browse'));
    await flush();
    expect(shell.calls[0]).toEqual(['files_pick', { multiple: true, accept: ['image/*'] }, undefined]);
    expect(screen.getByTestId('z-error').textContent).toBe(NOT_A_PICTURE);
    await act(async () => shell.dropHandlers.forEach((d) => d({ payload: { type: 'drop', paths: ['/p/notes.png'] } })));
    await flush();
    expect(shell.calls[1]).toEqual(['files_ingest', { path: '/p/notes.png', picture: true }, undefined]);
    expect(uploading[uploading.length - 1]).toBe(false);
    expect(screen.getByTestId('z').querySelector('img')).toBeNull();
    expect(added).toEqual([]);
    expect(toasts()).toEqual([]);
    // A picture after it takes the place, and the message goes.
    shell.answers.files_pick = [record(4, 'cat.png')];
    fireEvent.click(screen.getByTestId('z-browse'));
    await flush();
    await flush();
    expect(screen.queryByTestId('z-error')).toBeNull();
    expect(screen.getByTestId('z').querySelector('img').getAttribute('src')).toContain(`image/${h(4)}/720p`);
    expect(added.map((f) => f.name)).toEqual(['cat.png']);
  });

  it('a browser file for a picture slot carries the picture header', async () => {
    shell.answers.files_ingest_bytes = record(1, 'a.png');
    const file = { name: 'a.png', type: 'image/png', arrayBuffer: async () => Uint8Array.of(1).buffer };
    await ingestFileBytes(file, true);
    expect(shell.calls[0][2].headers).toEqual({ 'x-file-name': 'a.png', 'x-file-type': 'image/png', 'x-file-picture': '1' });
  });

  it('a zone for any file picks from all files and takes what is no picture', async () => {
    useConnectionStore.setState({ rpc: {} });
    shell.answers.files_pick = [{ ...record(5, 'talk.webm'), type: 'video/webm' }];
    shell.answers.files_ingest = { ...record(6, 'x.webm'), type: 'video/webm' };
    const added = [];
    render(<ImageDropZone testId="z" pictureOnly={false} addFile={(f) => added.push(f)} />);
    await flush();
    fireEvent.click(screen.getByTestId('z-browse'));
    await flush();
    await flush();
    expect(shell.calls[0]).toEqual(['files_pick', { multiple: true }, undefined]);
    await act(async () => shell.dropHandlers.forEach((d) => d({ payload: { type: 'drop', paths: ['/p/x.webm'] } })));
    await flush();
    expect(shell.calls[1]).toEqual(['files_ingest', { path: '/p/x.webm' }, undefined]);
    expect(screen.queryByTestId('z-error')).toBeNull();
    expect(added.map((f) => f.name)).toEqual(['talk.webm', 'x.webm']);
  });

  it('a failed pick is told on screen, in the picture zone itself', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    useConnectionStore.setState({ rpc: {} });
    shell.answers.files_pick = () => {
      throw 'open /gone/a.png: No such file or directory';
    };
    render(<ImageDropZone testId="z" />);
    fireEvent.click(screen.getByTestId('z-browse'));
    await flush();
    expect(screen.getByTestId('z-error').textContent).toBe('open /gone/a.png: No such file or directory');
  });

  it('an image drop zone without a connection only says so', () => {
    render(<ImageDropZone testId="z" />);
    expect(screen.getByText('Connecting...')).toBeTruthy();
  });
});
