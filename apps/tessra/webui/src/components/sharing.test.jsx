import { beforeEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, render, screen } from '@testing-library/react';
import { createFakeShell } from '../test/fake-shell.js';

const shell = createFakeShell();
vi.mock('../shell/ipc.js', () => shell.ipc);

const { useConnectionStore } = await import('../stores/connection.js');
const { Bytes32 } = await import('../lib/bytes32.js');
const { ShareControl, IdentitySelector, SharingIndicator, SharingBadge, UserCard, UserIdentity } = await import('./Sharing.jsx');
const { act } = await import('@testing-library/react');
const initial = useConnectionStore.getState();

const id = (n) => new Bytes32(new Uint8Array(32).fill(n));
const hex = (n) => n.toString(16).padStart(2, '0').repeat(32);

beforeEach(() => {
  useConnectionStore.setState(initial, true);
  useConnectionStore.setState({
    identity: { uid: id(1), name: 'Me', privkey: true },
    contacts: [
      { uid: id(1), name: 'Me', privkey: true },
      { uid: id(2), name: 'Bea' },
      { uid: id(3), name: 'Cy' },
      { uid: id(4), name: 'Alt', privkey: true },
    ],
    onlineStatus: new Map([[hex(2), true]]),
  });
});

function control(value, disabled = false) {
  const onChange = vi.fn();
  render(<ShareControl value={value} onChange={onChange} disabled={disabled} />);
  if (!disabled) fireEvent.click(screen.getByText('Change'));
  return onChange;
}

describe('ShareControl', () => {
  it('lists other people only, marks who is online, and describes the value', () => {
    control({ public: false, users: [hex(2)] });
    expect(screen.getByTestId('share-current-text').textContent).toBe('Shared with Bea');
    expect(screen.queryByTestId(`share-person-${hex(1)}`)).toBeNull();
    expect(screen.queryByTestId(`share-person-${hex(4)}`)).toBeNull();
    expect(screen.getByTestId(`share-person-${hex(2)}`).textContent).toContain('●');
    expect(screen.getByTestId(`share-person-${hex(3)}`).textContent).not.toContain('●');
  });

  it.each([
    ['a person while public', { public: true, users: [] }, `share-person-${hex(2)}`, { public: false, users: [hex(2)] }],
    ['Public while people are listed', { public: false, users: [hex(2)] }, 'share-public', { public: true, users: [] }],
    ['Public again', { public: true, users: [] }, 'share-public', { public: false, users: [] }],
    ['Private keeps the posting identity', { public: true, users: [], ownerIdentity: hex(4) }, 'share-private', { public: false, users: [], ownerIdentity: hex(4) }],
    ['a chosen person again', { public: false, users: [hex(2), hex(3)] }, `share-person-${hex(2)}`, { public: false, users: [hex(3)] }],
  ])('choosing %s', (_, value, testId, next) => {
    const onChange = control(value);
    fireEvent.click(screen.getByTestId(testId));
    expect(onChange).toHaveBeenCalledWith(next);
  });

  it('disabled: no Change button and no selector', () => {
    control({ public: false, users: [hex(2), hex(3)] }, true);
    expect(screen.queryByText('Change')).toBeNull();
    expect(screen.getByTestId('share-current-text').textContent).toBe('Shared with 2 people');
  });
});

describe('IdentitySelector', () => {
  it('chooses the first own identity once and offers a drop-down of them', () => {
    const onChange = vi.fn();
    const { rerender } = render(<IdentitySelector value="" onChange={onChange} />);
    expect(onChange).toHaveBeenCalledTimes(1);
    expect(onChange).toHaveBeenCalledWith({ uid: hex(1), name: 'Me' });
    rerender(<IdentitySelector value="" onChange={onChange} />);
    expect(onChange).toHaveBeenCalledTimes(1);
    const select = screen.getByRole('combobox');
    fireEvent.change(select, { target: { value: hex(4) } });
    expect(onChange).toHaveBeenLastCalledWith({ uid: hex(4), name: 'Alt' });
  });

  it('with one own identity shows its name as text', () => {
    useConnectionStore.setState({ contacts: [{ uid: id(1), name: 'Me', privkey: true }] });
    render(<IdentitySelector value={hex(1)} onChange={() => {}} />);
    expect(screen.queryByRole('combobox')).toBeNull();
    expect(screen.getByTestId('identity-selector').textContent).toBe('Post as:  Me');
  });
});

describe('indicators and cards', () => {
  it('a public document has no indicator but a badge with the text', () => {
    const share = { public: { license: 'SRL' } };
    const { container } = render(<SharingIndicator sharePolicy={share} />);
    expect(container.innerHTML).toBe('');
    render(<SharingBadge sharePolicy={share} />);
    const badge = screen.getByTestId('sharing-indicator-public');
    expect(badge.textContent).toBe('Public - visible to all connected peers');
    expect(badge.querySelector('.sharing-icon[data-icon=public] svg')).not.toBeNull();
    expect(badge.getAttribute('title')).toBe('Public - visible to all connected peers');
  });

  it('a stranger shows as Unknown User with the shortened uid', () => {
    render(<UserCard uid={hex(9)} />);
    const card = screen.getByTestId('user-card');
    expect(card.textContent).toContain('Unknown User');
    expect(card.textContent).toContain('09090909...09090909');
    expect(card.textContent).toContain('This user is not in your contacts.');
  });
  it('a person in a chat header shows the profile alias and a picture of the one small size', async () => {
    let alias = 'Bea Liddell';
    const rpc = { request: async (op, [uid]) => [null, op === 'profile.get' && String(uid) === hex(2) ? { alias, image: { hash: id(7) } } : null] };
    useConnectionStore.setState({ rpc });
    const { container } = render(<UserIdentity uid={id(2)} alias="Bea" />);
    await act(async () => {});
    expect(container.querySelector('.user-identity-name').textContent).toBe('Bea Liddell');
    expect(container.querySelector('img').className).toBe('person-avatar');
    alias = 'Beatrice';
    await act(async () => useConnectionStore.getState().document.change());
    expect(container.querySelector('.user-identity-name').textContent).toBe('Beatrice');
    render(<UserIdentity uid={id(3)} alias="Cy" />);
    await act(async () => {});
    expect(screen.getByText('Cy')).toBeTruthy();
  });
});

