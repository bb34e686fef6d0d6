// Comment and message bodies. Raw HTML in the text is shown as text (the
// renderer turns it into text nodes); every link and image URL passes one
// transform: /image/ references go to the media base, the rest through the
// renderer's safe-URL rule (relative, http, https, irc, ircs, mailto, xmpp).
import Markdown, { defaultUrlTransform } from 'react-markdown';
import { useConnectionStore } from '../stores/connection.js';

export function messageUrlTransform(url, transformImageUri) {
  if (typeof url === 'string' && url.startsWith('/image/')) return transformImageUri(url);
  return defaultUrlTransform(url);
}

export function MessageText({ text }) {
  const transformImageUri = useConnectionStore((s) => s.backend.transformImageUri);
  return (
    <div className="message-text">
      <Markdown urlTransform={(url) => messageUrlTransform(url, transformImageUri)}>{text || ''}</Markdown>
    </div>
  );
}
