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
  const doc = { ...newPresentation(uid, name), slides: parsed.slides };
  for (const key of IMPORTED_OPTIONAL) {
    if (parsed[key] !== undefined) doc[key] = parsed[key];
  }
  return { doc, name, count: parsed.slides.length };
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
