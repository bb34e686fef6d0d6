const PHONE = /iphone|ipad|ipod|android/i;

// Marks the document element for the stylesheet and the top bar.
export function setPlatformAttributes(userAgent, platformName, root = document.documentElement) {
  if (PHONE.test(String(userAgent || ''))) {
    root.removeAttribute('data-desktop');
    root.removeAttribute('data-platform');
    return;
  }
  const p = String(platformName || '').toLowerCase();
  root.setAttribute('data-desktop', 'true');
  root.setAttribute('data-platform', p.includes('mac') ? 'darwin' : p.includes('linux') ? 'linux' : 'win32');
}
