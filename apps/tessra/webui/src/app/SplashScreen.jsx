import { useEffect, useState } from 'react';
import { useConnectionStore } from '../stores/connection.js';
import { TopBar } from './TopBar.jsx';

const HINT_DELAY_MS = 5000;
const IDENTITY_POLL_MS = 2000;

export function splashText({ coreConnected, ready, identity }, hintDelayPassed) {
  if (coreConnected && ready && !identity) {
    return { title: 'Waiting for identity', hint: 'Grant an identity to Tessra in the Quor app.' };
  }
  if (!coreConnected && hintDelayPassed) {
    return {
      title: "Quor isn't running",
      hint: 'Tessra connects to the Quor app. Start Quor and Tessra will connect automatically.',
    };
  }
  return { title: 'Connecting\u2026', hint: null };
}

export function SplashScreen() {
  const state = useConnectionStore();
  const [hintDelayPassed, setHintDelayPassed] = useState(false);

  useEffect(() => {
    const timer = setTimeout(() => setHintDelayPassed(true), HINT_DELAY_MS);
    const poll = setInterval(() => {
      Promise.resolve()
        .then(() => useConnectionStore.getState().updateIdentity())
        .catch(() => {});
    }, IDENTITY_POLL_MS);
    return () => {
      clearTimeout(timer);
      clearInterval(poll);
    };
  }, []);

  const { title, hint } = splashText(state, hintDelayPassed);
  return (
    <div className="splash-column">
      <TopBar minimal />
      <div className="splash" data-testid="splash">
        <img src="/tessra-icon.png" alt="Tessra" width="120" height="120" />
        <h2 className={`splash-title${hint === null ? ' pulsing' : ''}`}>{title}</h2>
        {hint ? <p className="splash-hint">{hint}</p> : null}
      </div>
    </div>
  );
}
