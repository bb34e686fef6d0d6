import { useEffect, useRef, useState } from 'react';
import { MdCheck, MdContentCopy } from 'react-icons/md';

const COPIED_MS = 2000;

export function CopyButton({ text }) {
  const [copied, setCopied] = useState(false);
  const timer = useRef(null);

  useEffect(() => () => clearTimeout(timer.current), []);

  const onClick = async (ev) => {
    ev.stopPropagation();
    try {
      await navigator.clipboard.writeText(text);
    } catch (err) {
      console.error('Copy to clipboard failed:', err);
      return;
    }
    setCopied(true);
    clearTimeout(timer.current);
    timer.current = setTimeout(() => setCopied(false), COPIED_MS);
  };

  return (
    <button type="button" className="copy-button" title="Copy to clipboard" onClick={onClick}>
      {copied ? <MdCheck data-testid="copy-done" /> : <MdContentCopy data-testid="copy-icon" />}
    </button>
  );
}
