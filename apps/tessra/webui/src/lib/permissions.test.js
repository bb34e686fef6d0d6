import { describe, expect, it } from 'vitest';
import { Bytes32 } from './bytes32.js';
import { canPerformAction, getPath, listActions, resolvePermission, sameId } from './permissions.js';

const hex = (n) => n.toString(16).padStart(2, '0').repeat(32);
const raw = (n) => new Uint8Array(32).fill(n);
const id = (n) => new Bytes32(raw(n));
const U = 1;
const V = 2;

describe('canPerformAction: write {"*": "any"}', () => {
  const doc = { write: { '*': 'any' } };
  it.each([
    ['members', true],
    ['title', true],
    ['*', true],
    ['$other', true],
    ['$delete', false],
    ['$child.comment.$create', false],
    ['members.add', false],
    ['members.remove', false],
  ])('%s -> %s', (key, allowed) => {
    expect(canPerformAction(doc, key, hex(U))).toBe(allowed);
  });
});

describe('permission rules against a document', () => {
  const members = [
    { userId: raw(U), role: 'admin' },
    { userId: raw(V), role: 'member', permissions: { post: true } },
    { role: 'admin' },
  ];
  const cases = [
    ['role ladder: admin allows the admin', { role: 'admin' }, { members }, U, true],
    ['role ladder: admin refuses the member', { role: 'admin' }, { members }, V, false],
    ['role: signers stand in when members is missing', { role: 'admin' }, { signers: [{ uid: id(U), role: 'admin' }] }, U, true],
    ['role: no member list allows nobody', { role: 'admin' }, {}, U, false],
    ['require: permission set to true', { require: 'post' }, { members }, V, true],
    ['require: permission missing', { require: 'post' }, { members }, U, false],
    ['uid field or admin: owner', ['uid', { role: 'admin' }], { uid: id(V), members: [{ uid: id(U), role: 'admin' }] }, V, true],
    ['uid field or admin: admin', ['uid', { role: 'admin' }], { uid: id(V), members: [{ uid: id(U), role: 'admin' }] }, U, true],
    ['parent reference with any', ['^members', 'any'], {}, U, true],
    ['parent reference alone', '^members', {}, U, false],
    ['raw uid rule', raw(U), {}, U, true],
    ['Bytes32 uid rule (as replies carry it)', id(U), {}, U, true],
    ['list of Bytes32 uid rules', [id(V), id(U)], {}, U, true],
    ['list of raw uid rules misses', [raw(V)], {}, U, false],
    ['field list of uids', 'owners', { owners: [id(V), raw(U)] }, U, true],
    ['field that is text', 'title', { title: 'x' }, U, false],
    ['none', 'none', {}, U, false],
    ['unknown map', { who: 'x' }, {}, U, false],
    ['field-rule map allows through allow', { allow: 'any', unless: 'x' }, {}, U, true],
  ];
  it.each(cases)('%s', (_, rule, fields, who, allowed) => {
    const doc = { ...fields, write: { title: rule } };
    expect(canPerformAction(doc, 'title', hex(who))).toBe(allowed);
  });

  it('resolves errors and uid lists in their documented words', () => {
    expect(resolvePermission('^parent.members', {})).toEqual({ allowed: [], error: 'Parent reference ^parent.members but no parent' });
    expect(resolvePermission('uid', {})).toEqual({ allowed: [], error: 'Field uid is not a uid' });
    expect(resolvePermission({ role: 'x' }, { members: 'no' })).toEqual({ allowed: [], error: 'No members/signers array' });
    expect(resolvePermission(new Uint8Array(0), {})).toEqual({ allowed: [], error: 'Invalid uid' });
    expect(resolvePermission([{ role: 'a' }, 'none', 'uid'], { uid: id(V), members: [{ id: id(U), role: 'a' }] })).toEqual({
      allowed: [hex(U), hex(V)],
    });
  });
});

describe('action keys that name a rule directly', () => {
  const doc = {
    uid: id(U),
    write: {
      '*': 'any',
      $delete: 'uid',
      $child: { comment: { $create: 'any' }, video: {} },
      members: { allow: 'none', add: 'uid', remove: { allow: 'any', unless: 'x' } },
      only: { immutable: true },
    },
  };
  it.each([
    ['$delete', U, true],
    ['$delete', V, false],
    ['$child.comment.$create', V, true],
    ['$child.comment', V, false],
    ['$child.video.$create', U, false],
    ['members', U, false],
    ['members.add', U, true],
    ['members.add', V, false],
    ['members.remove', U, false],
    ['title.add', U, false],
    ['only', U, false],
  ])('%s for uid %i -> %s', (key, who, allowed) => {
    expect(canPerformAction(doc, key, hex(who))).toBe(allowed);
  });

  it('a document without write allows nothing', () => {
    expect(canPerformAction({ uid: id(U) }, 'title', hex(U))).toBe(false);
    expect(canPerformAction({ uid: id(U) }, '$delete', hex(U))).toBe(false);
  });
});

describe('listActions', () => {
  const typeSchema = {
    actions: [
      { key: '$delete', label: { en: 'Delete', fi: '' }, confirm: { en: 'Sure?' }, icon: 'trash', category: 'doc' },
      { key: 'members', description: { en: 'Members' } },
    ],
  };
  it('one record per action, labels in the asked language with en behind', () => {
    const doc = { uid: id(U), write: { $delete: 'uid', members: 'none' } };
    expect(listActions(doc, typeSchema, id(U), 'fi')).toEqual([
      { key: '$delete', allowed: true, label: 'Delete', description: undefined, icon: 'trash', category: 'doc', confirm: 'Sure?' },
      { key: 'members', allowed: false, label: 'members', description: 'Members', icon: undefined, category: undefined, confirm: undefined },
    ]);
  });
  it('no uid, no actions', () => {
    expect(listActions({ write: { '*': 'any' } }, typeSchema, undefined)).toEqual([]);
  });
});

describe('getPath and sameId', () => {
  it.each([
    ['a.b', { a: { b: 1 } }, 1],
    ['l[1].x', { l: [{ x: 1 }, { x: 2 }] }, 2],
    ['m[0]', { m: { 0: 1 } }, undefined],
    ['a.b.c', { a: null }, undefined],
    ['', { a: 1 }, { a: 1 }],
  ])('getPath %s', (path, doc, value) => {
    expect(getPath(doc, path)).toEqual(value);
  });
  it('compares identifiers byte for byte across forms', () => {
    expect(sameId(id(1), raw(1))).toBe(true);
    expect(sameId(id(1), id(2))).toBe(false);
    expect(sameId(id(1), new Uint8Array(31).fill(1))).toBe(false);
    expect(sameId(id(1), undefined)).toBe(false);
  });
});
