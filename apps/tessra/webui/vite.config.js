import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';
import { fileURLToPath } from 'node:url';

// The webview shell's page module, shared with every page the shell serves.
const webviewShellJs = fileURLToPath(new URL('../../../core/webview-shell/js', import.meta.url));

// `vite build --mode testbed` builds the window tests' page into dist-testbed/.
export default defineConfig(({ mode }) => ({
  plugins: [react()],
  // Assets are served from the app's own origin root.
  base: '/',
  resolve: { alias: { '@webview-shell': webviewShellJs } },
  ...(mode === 'testbed' ? { root: 'testbed', publicDir: false } : {}),
  build: {
    outDir: mode === 'testbed' ? '../dist-testbed' : 'dist',
    emptyOutDir: true,
    chunkSizeWarningLimit: 2000,
  },
  server: { port: 1430, strictPort: true, host: '127.0.0.1', fs: { allow: ['.', webviewShellJs] } },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{js,jsx}'],
    restoreMocks: true,
    setupFiles: ['src/test-setup.js'],
    // A loaded CI machine (2 cores, a build beside) is slow, not wrong.
    testTimeout: 60000,
    hookTimeout: 60000,
  },
}));
