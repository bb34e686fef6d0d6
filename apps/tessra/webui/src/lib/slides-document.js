// The presentation document as the interface writes it: the write rules every
// new deck gets, a new deck by name, and a deck from an import file.

const OWNER_OR_ADMIN = ['uid', { role: 'admin' }];

export const PRESENTATION_WRITE_RULES = Object.freeze({
  '*': OWNER_OR_ADMIN,
  uid: 'uid',
  $delete: OWNER_OR_ADMIN,
  members: { allow: { role: 'admin' }, add: { role: 'admin' }, remove: { role: 'admin' } },
  slides: {
    allow: OWNER_OR_ADMIN,
    add: ['uid', { role: 'admin' }, { role: 'member' }],
    remove: OWNER_OR_ADMIN,
  },
});

export function newPresentation(uid, name) {
  return {
    uid,
    name,
    members: [{ userId: uid, role: 'admin' }],
    share: { self: true },
    write: PRESENTATION_WRITE_RULES,
  };
}

const IMPORTED_OPTIONAL = ['settings', 'overview', 'tags', 'description'];

// {doc, name, count} from an import file's text, or {error} with the toast to show.
export function presentationFromImport(uid, fileName, text) {
  let parsed;
  try {
    parsed = JSON.parse(text);
  } catch (err) {
    return { error: `Failed to parse JSON: ${err.message}` };
  }
  if (!parsed || typeof parsed !== 'object' || !Array.isArray(parsed.slides)) {
    return { error: 'Invalid presentation JSON \u2014 no slides array' };
  }
  const name =
    typeof parsed.title === 'string' && parsed.title !== '' ? parsed.title : String(fileName || '').replace(/\.json$/i, '');
  // JSON reads a number too large for a double (1e999) as Infinity, which no document may
  // hold: such values are left out, named, and the rest of the deck is kept.
  const dropped = [];
  const slides = finiteOnly(parsed.slides, 'slides', dropped);
  const doc = { ...newPresentation(uid, name), slides };
  for (const key of IMPORTED_OPTIONAL) {
    if (parsed[key] !== undefined) {
      const value = finiteOnly(parsed[key], key, dropped);
      if (value !== undefined) doc[key] = value;
    }
  }
  return { doc, name, count: slides.length, dropped };
}

// value without its non-finite numbers (an array keeps its other items, an object its
// other members), each one's path appended to dropped; undefined when value is one.
export function finiteOnly(value, path, dropped) {
  if (typeof value === 'number') {
    if (Number.isFinite(value)) return value;
    dropped.push(path);
    return undefined;
  }
  if (Array.isArray(value)) {
    const out = [];
    value.forEach((v, i) => {
      const kept = finiteOnly(v, `${path}[${i}]`, dropped);
      if (kept !== undefined) out.push(kept);
    });
    return out;
  }
  if (value && typeof value === 'object') {
    const out = {};
    for (const [k, v] of Object.entries(value)) {
      const kept = finiteOnly(v, `${path}.${k}`, dropped);
      if (kept !== undefined) out[k] = kept;
    }
    return out;
  }
  return value;
}

const KIND_NAMES = {
  'title-screen': 'Title',
  'group-label': 'Section',
  statement: 'Statement',
  card: 'Card',
  code: 'Code',
  compare: 'Comparison',
  numbers: 'Numbers',
  bars: 'Bar chart',
  image: 'Image',
};

// The name of a slide's kind in the slide list: a known kind's name, else its own words.
export function slideKindName(slide) {
  const type = slide && slide.element && typeof slide.element.type === 'string' ? slide.element.type : '';
  if (Object.hasOwn(KIND_NAMES, type)) return KIND_NAMES[type];
  const words = type.replace(/[-_]+/g, ' ').trim();
  return words ? words.charAt(0).toUpperCase() + words.slice(1) : 'Unknown';
}

export function isJsonFile(file) {
  return /\.json$/i.test(file.name || '') || file.type === 'application/json';
}

// The title shown for a slide in the slide list.
export function slideTitle(slide) {
  const e = slide && slide.element && typeof slide.element === 'object' ? slide.element : {};
  if (typeof e.heading === 'string' && e.heading) return e.heading;
  const first = Array.isArray(e.lines) && typeof e.lines[0] === 'string' ? e.lines[0].replace(/^[#\s]+/, '') : '';
  if (first) return first;
  return slide && typeof slide.id === 'string' ? slide.id : '';
}
