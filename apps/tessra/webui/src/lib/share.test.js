import { describe, expect, it } from 'vitest';
import { fromShare, sharingIcon, sharingKind, sharingText, toShare, withShare } from './share.js';

const L = { license: 'SRL' };

describe('share forms', () => {
  it.each([
    ['private without owner', { public: false, users: [] }, {}],
    ['public', { public: true, users: [] }, { public: L }],
    ['public drops listed people, keeps the owner', { public: true, users: ['a'], ownerIdentity: 'o' }, { identities: { o: L }, public: L }],
    ['chosen people', { public: false, users: ['a', 'b'] }, { users: { a: L, b: L } }],
    ['private with owner', { public: false, users: [], ownerIdentity: 'o' }, { identities: { o: L } }],
  ])('toShare: %s', (_, value, share) => {
    expect(toShare(value)).toEqual(share);
    expect(withShare(value)).toEqual({ share });
  });

  it.each([
    [undefined, { public: false, users: [] }],
    [{ public: L }, { public: true, users: [] }],
    [{ users: { a: L, b: L } }, { public: false, users: ['a', 'b'] }],
    [{ ref: 'parent' }, { public: false, users: [] }],
  ])('fromShare %o', (share, value) => {
    expect(fromShare(share)).toEqual(value);
  });

  it.each([
    [undefined, 0, 'missing', 'No sharing policy - document may not sync', 'warning'],
    [{ ref: 'parent', public: L }, 0, 'inherited', 'Inherited from parent', 'attach'],
    [{ public: L }, 0, 'public', 'Public - visible to all connected peers', 'public'],
    [{ users: { a: L } }, 0, 'users', 'Shared with 1 person', 'people'],
    [{ users: { a: L, b: L } }, 0, 'users', 'Shared with 2 people', 'people'],
    [{ self: true }, 3, 'members', 'Shared with 3 members', 'people'],
    [{ self: true }, 1, 'members', 'Shared with 1 member', 'people'],
    [{ self: true }, 0, 'private', 'Private - only visible to you', 'lock'],
    [{ users: {} }, 0, 'private', 'Private - only visible to you', 'lock'],
  ])('%o with %i members is %s', (share, n, kind, text, icon) => {
    expect([sharingKind(share, n), sharingText(share, n), sharingIcon(share, n)]).toEqual([kind, text, icon]);
  });
});
