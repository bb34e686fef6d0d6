// Mirrors every console line of the page to the backend's standard error
// through the shell command `webui_log`. Lines written before the shell
// interface has loaded wait in a bounded list.

export const LEVELS = ['log', 'info', 'warn', 'error', 'debug'];
export const PENDING_MAX = 500;
const MARK = '__quorMirrored';

function messageText(first) {
  if (typeof first === 'string') return first;
  try {
    const json = JSON.stringify(first);
    return json === undefined ? String(first) : json;
  } catch {
    return String(first);
  }
}

function plainArg(v) {
  return v instanceof Error ? { name: v.name, message: v.message, stack: v.stack } : v;
}

export function describeRejection(reason) {
  if (reason !== null && typeof reason === 'object' && (reason instanceof Error || 'message' in reason)) {
    const name = reason.name || 'Error';
    const message = reason.message || '';
    return reason.stack ? `${name}: ${message}\n${reason.stack}` : `${name}: ${message}`;
  }
  try {
    return JSON.stringify(reason);
  } catch {
    return String(reason);
  }
}

export function createConsoleMirror() {
  let invoker = null;
  const pending = [];

  const send = (entry) => {
    try {
      // A failed log line is dropped: mirroring its rejection would only
      // produce another line that fails the same way.
      Promise.resolve(invoker('webui_log', entry)).catch(() => {});
    } catch {
      // ignored, as above
    }
  };

  const forward = (level, callArgs) => {
    const entry = { level, msg: callArgs.length > 0 ? messageText(callArgs[0]) : '' };
    if (callArgs.length > 1) entry.args = callArgs.slice(1).map(plainArg);
    if (invoker) send(entry);
    else if (pending.length < PENDING_MAX) pending.push(entry);
  };

  const install = (loadInvoker) => {
    for (const level of LEVELS) {
      const previous = console[level];
      if (typeof previous !== 'function' || previous[MARK]) continue;
      const wrapper = function (...callArgs) {
        forward(level, callArgs);
        return previous.apply(this, callArgs);
      };
      wrapper[MARK] = true;
      console[level] = wrapper;
    }

    window.addEventListener('error', (ev) => {
      forward('error', [`uncaught: ${ev.message}`, { filename: ev.filename, lineno: ev.lineno, colno: ev.colno, error: ev.error }]);
    });
    window.addEventListener('unhandledrejection', (ev) => {
      forward('error', [`unhandledrejection: ${describeRejection(ev.reason)}`, ev.reason]);
    });

    return Promise.resolve()
      .then(loadInvoker)
      .then((fn) => {
        invoker = fn;
        for (const entry of pending.splice(0)) send(entry);
      })
      .catch(() => {
        // no shell interface: lines stay on the page's console only
      });
  };

  return { install, forward, pendingCount: () => pending.length };
}

export function installConsoleMirror() {
  const mirror = createConsoleMirror();
  mirror.install(() => import('../shell/ipc.js').then((m) => m.invoke));
  return mirror;
}
