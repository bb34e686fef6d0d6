import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import './stores/connection.js';
import './stores/ui.js';
import { installConsoleMirror } from './startup/console-mirror.js';
import { setPlatformAttributes } from './startup/platform.js';
import { AppShell } from './app/AppShell.jsx';
import './styles/global.css';
import './styles/frame.css';
import './styles/components.css';
import 'prismjs/themes/prism-tomorrow.css';

installConsoleMirror();
setPlatformAttributes(navigator.userAgent, navigator.platform);

createRoot(document.getElementById('root')).render(
  <StrictMode>
    <AppShell />
  </StrictMode>,
);
