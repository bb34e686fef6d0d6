import { describe, expect, it } from 'vitest';
import { Bytes32 } from './bytes32.js';
import { contactsOf, inviterName, nameMatches, newProfile, profileFields, splitInvites } from './people.js';

const id = (n) => new Bytes32(new Uint8Array(32).fill(n));
const hex = (n) => n.toString(16).padStart(2, '0').repeat(32);

describe('people lists', () => {
  it('matches names case-blind; a missing name only the empty search', () => {
    expect(nameMatches('Alice', 'LIC')).toBe(true);
    expect(nameMatches(undefined, '')).toBe(true);
    expect(nameMatches(undefined, 'a')).toBe(false);
  });

  it('drops contacts missing from the map', () => {
    const map = new Map([[hex(2), { uid: id(2), name: 'Bob' }]]);
    expect(contactsOf({ contacts: [id(2), id(3)] }, map).map((c) => c.name)).toEqual(['Bob']);
  });

  it('keeps pending invitations only, received apart from sent', () => {
    const list = [
      { hash: id(1), status: 'pending', invitee: id(9) },
      { hash: id(2), status: 'accepted', invitee: id(9) },
      { hash: id(3), status: 'pending', invitee: id(5) },
    ];
    const { received, sent } = splitInvites(list, new Set([hex(9)]));
    expect(received.map((i) => i.hash)).toEqual([id(1)]);
    expect(sent.map((i) => i.hash)).toEqual([id(3)]);
  });

  it('names an inviter by alias, then identity name, then short uid', () => {
    const profiles = new Map([[hex(1), { alias: 'Al' }]]);
    const map = new Map([[hex(2), { name: 'Bo' }]]);
    expect(inviterName(id(1), profiles, map)).toBe('Al');
    expect(inviterName(id(2), profiles, map)).toBe('Bo');
    expect(inviterName(id(3), profiles, map)).toBe(`${hex(3).slice(0, 12)}...`);
  });
});

describe('profile documents', () => {
  it('leaves out members without a value and adds the type defaults to a new one', () => {
    expect(profileFields({ hash: id(1), status: 'hi', alias: undefined, brief: null })).toEqual({ status: 'hi' });
    const doc = newProfile(id(4), { status: 'hi' }, { write: { status: 'uid' }, share: { public: { license: 'SRL' } } });
    expect(doc).toEqual({ uid: id(4), status: 'hi', write: { status: 'uid' }, share: { public: { license: 'SRL' } } });
    expect(newProfile(id(4), {}, null)).toEqual({ uid: id(4) });
  });
});
