import { describe, expect, it } from 'vitest';
import { Bytes32 } from './bytes32.js';
import { addLabel, editableValues, forSave, fromLocalInput, getAt, newDocument, newItem, refResults, setAt, toLocalInput } from './schema-form.js';

const id = (n) => new Uint8Array(32).fill(n);

describe('form value paths', () => {
  it('reads through maps and lists and stops at a missing step', () => {
    const v = { a: { list: [{ x: 1 }, { x: 2 }] }, n: null };
    expect(getAt(v, 'a.list.1.x')).toBe(2);
    expect(getAt(v, 'n.x')).toBeUndefined();
    expect(getAt(v, 'b.c.d')).toBeUndefined();
  });

  it('sets without touching the old values, creating lists before indexes', () => {
    const bytes = id(3);
    const old = { keep: bytes, a: { b: 1 } };
    const next = setAt(old, 'tracks.0.title', 'one');
    expect(next.tracks).toEqual([{ title: 'one' }]);
    expect(next.keep).toEqual(bytes);
    expect(next.keep).not.toBe(bytes);
    const deeper = setAt(next, 'a.b', 2);
    expect(old.a.b).toBe(1);
    expect(deeper.a.b).toBe(2);
    expect(setAt({ x: 1 }, 'y', undefined)).toEqual({ x: 1, y: undefined });
  });
});

describe('array items and labels', () => {
  it.each([
    [{ type: 'number' }, 0],
    [{ type: 'string' }, ''],
    [{ type: 'boolean' }, false],
    [{ type: 'hash' }, null],
    [{ type: 'object', widget: 'file' }, {}],
    [{ type: 'hash', widget: 'video' }, {}],
    [{ title: { type: 'string' } }, {}],
    [undefined, {}],
  ])('a new item of %j is %j', (items, want) => {
    expect(newItem(items)).toEqual(want);
  });

  it('drops one trailing s of the label', () => {
    expect(addLabel('Photos')).toBe('+ Add Photo');
    expect(addLabel('Media')).toBe('+ Add Media');
  });
});

describe('the document a create sends', () => {
  const uid = id(1);
  it('shares with the creator only for "users", not at all for "private"', () => {
    const users = newDocument({ uid, values: { name: 'n' }, write: { name: 'uid' }, policy: 'users' });
    expect(users.share).toEqual({ users: { ['01'.repeat(32)]: { license: 'PRIVATE' } } });
    expect(users.write).toEqual({ name: 'uid' });
    expect('share' in newDocument({ uid, values: {}, policy: 'private' })).toBe(false);
    expect(newDocument({ uid, values: {}, policy: 'public' }).share).toEqual({ public: { license: 'SRL' } });
  });

  it('lets a form value replace the uid and carries the parent', () => {
    const other = id(2);
    const doc = newDocument({ uid, values: { uid: other }, policy: 'private', parentHash: id(9) });
    expect(doc.uid).toBe(other);
    expect(doc.parent).toEqual(id(9));
  });

  it('saves an edit as the whole document, a cleared value left out', () => {
    const current = { hash: 1, type: 't', uid: 2, write: { a: 'uid' }, share: { self: true }, a: 'old', b: 'kept', c: 'gone' };
    expect(forSave(current, { a: 'new', c: undefined })).toEqual({ uid: 2, write: { a: 'uid' }, share: { self: true }, a: 'new', b: 'kept', c: undefined });
  });

  it('edits only the user fields of a loaded document', () => {
    expect(editableValues({ hash: 1, type: 't', uid: 2, write: {}, share: {}, parent: 3, name: 'x' })).toEqual({ name: 'x' });
  });
});

describe('reference search results', () => {
  it('keeps matches with a 32-byte hash, Bytes32 ones included, at most ten', () => {
    const docs = [
      { hash: new Bytes32(id(1)), name: 'Alpha' },
      { hash: id(2), title: 'alphabet' },
      { hash: 'not-bytes', name: 'alpine' },
      { hash: id(4), name: 'Beta' },
    ];
    const got = refResults(docs, 'AL', 'name');
    expect(got.map((r) => r.label)).toEqual(['Alpha', 'alphabet']);
    expect(got[0].hash).toEqual(id(1));
    const many = Array.from({ length: 15 }, (_, i) => ({ hash: id(i + 1), name: `doc ${i}` }));
    expect(refResults(many, 'doc', 'name')).toHaveLength(10);
  });
});

describe('date inputs', () => {
  it('round-trips local minutes and clears to undefined', () => {
    const ms = new Date(2025, 2, 5, 14, 7).getTime();
    expect(toLocalInput(ms)).toBe('2025-03-05T14:07');
    expect(fromLocalInput('2025-03-05T14:07')).toBe(ms);
    expect(toLocalInput(0)).toBe('');
    expect(fromLocalInput('')).toBeUndefined();
  });
});
