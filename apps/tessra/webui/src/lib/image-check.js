// Whether a stored file is a picture the interface can show: its type says image and
// the media server draws it (a file named .png that holds text has the type and
// fails the drawing).

const SHOWN = 'JPG, PNG or WebP';

// The refusal for a record whose type is not a picture's; null when it may be one.
export function imageTypeRefusal(record) {
  const type = record && typeof record.type === 'string' ? record.type : '';
  if (type.startsWith('image/')) return null;
  return `${nameOf(record)} is not a picture (${SHOWN}).`;
}

// The refusal for a record whose content could not be drawn.
export function imageContentRefusal(record) {
  return `${nameOf(record)} cannot be shown as a picture: its content is not ${SHOWN}.`;
}

function nameOf(record) {
  return record && record.name ? `"${record.name}"` : 'The file';
}

// Loads src as an image: true once it is drawn, false when it fails.
export function probeImage(src, ImageCtor = globalThis.Image) {
  return new Promise((resolve) => {
    if (typeof ImageCtor !== 'function') return resolve(false);
    const img = new ImageCtor();
    img.onload = () => resolve(true);
    img.onerror = () => resolve(false);
    img.src = src;
  });
}

// The refusal for a record, or null when it is a picture: the type first, then the drawing.
export async function imageRefusal(record, src, ImageCtor) {
  const byType = imageTypeRefusal(record);
  if (byType) return byType;
  return (await probeImage(src, ImageCtor)) ? null : imageContentRefusal(record);
}
