// Whether a stored file may stand as a picture (a channel's avatar or banner, a post's
// thumbnail, a form's image). A record's type comes from the file's name, so the content
// is asked too: the web view must decode what the media server serves for the file (its
// thumbnail, or its own bytes when the backend could not make one).

const CHOOSE = 'Choose a PNG, JPEG or WebP image.';

export function isPictureType(type) {
  return typeof type === 'string' && type.startsWith('image/');
}

// The message that refuses the file, or null when it may be used. decoded: whether its
// content decoded as an image.
export function pictureRefusal(record, decoded) {
  const name = (record && record.name) || 'The file';
  if (!record || !isPictureType(record.type)) {
    const type = record && record.type ? record.type : 'of an unknown type';
    return `${name} is not a picture (${type}). ${CHOOSE}`;
  }
  if (!decoded) return `${name} is not a picture: its content is not an image that can be shown. ${CHOOSE}`;
  return null;
}

// True once the image at src has decoded, false when it cannot be.
export function decodesAsPicture(src) {
  const img = new Image();
  img.src = src;
  if (typeof img.decode === 'function') return img.decode().then(() => true, () => false);
  return new Promise((resolve) => {
    img.onload = () => resolve(true);
    img.onerror = () => resolve(false);
  });
}

// The refusal of a file record (see pictureRefusal), decoding its content only when its
// type may be a picture.
export async function checkPicture(record, src, decode) {
  const byType = pictureRefusal(record, true);
  if (byType) return byType;
  return pictureRefusal(record, await decode(src));
}
