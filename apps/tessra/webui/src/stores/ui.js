// Presentation state of the frame: main view, theme, aside stack, modal
// stack, toasts and the one pending confirmation. Screens push onto these;
// only the frame draws them.
import { create } from 'zustand';
import { immer } from 'zustand/middleware/immer';
import './immer-setup.js';

export const THEME_KEY = 'tessra-theme';
export const THEMES = ['system', 'light', 'dark'];

// An unknown stored word is applied as is; the cycle then goes to "system".
export function nextTheme(current) {
  return THEMES[(THEMES.indexOf(current) + 1) % THEMES.length];
}

export function applyTheme(theme) {
  const root = document.documentElement;
  if (theme === 'system') root.removeAttribute('data-theme');
  else root.setAttribute('data-theme', theme);
}

function storedTheme() {
  try {
    return window.localStorage.getItem(THEME_KEY) || 'system';
  } catch {
    return 'system';
  }
}

const TOAST_MS = { show: 5000, error: 8000, success: 3000 };

export function createUiStore() {
  const initialTheme = storedTheme();
  applyTheme(initialTheme);

  return create(
    immer((set, get) => {
      const addToast = (message, type, details, ms) => {
        const id = get().toast._nextId;
        set((d) => {
          d.toast._nextId = id + 1;
          d.toast.items.push({ id, message, type, details });
        });
        setTimeout(() => get().toast.dismiss(id), ms);
        return id;
      };

      return {
        view: 'discussion',
        // What a screen opened on the side belongs to it: another screen starts without it.
        setView: (view) =>
          set((d) => {
            if (d.view !== view) {
              d.aside.stack = [];
              d.aside.show = false;
            }
            d.view = view;
          }),

        theme: {
          current: initialTheme,
          set: (theme) => {
            set((d) => {
              d.theme.current = theme;
            });
            try {
              window.localStorage.setItem(THEME_KEY, theme);
            } catch {
              // storage unavailable: the choice lasts for this page only
            }
            applyTheme(theme);
          },
        },

        aside: {
          show: false,
          stack: [],
          push: (node) =>
            set((d) => {
              d.aside.stack.push(node);
              d.aside.show = true;
            }),
          pop: () =>
            set((d) => {
              d.aside.stack.pop();
              d.aside.show = d.aside.stack.length > 0;
            }),
          closeAll: () =>
            set((d) => {
              d.aside.stack = [];
              d.aside.show = false;
            }),
        },

        modal: {
          show: false,
          stack: [],
          _nextId: 1,
          open: (node, options = {}) => {
            const id = get().modal._nextId;
            set((d) => {
              d.modal._nextId = id + 1;
              d.modal.stack.push({ id, node, options });
              d.modal.show = true;
            });
            return id;
          },
          pop: () =>
            set((d) => {
              d.modal.stack.pop();
              d.modal.show = d.modal.stack.length > 0;
            }),
          closeAll: () =>
            set((d) => {
              d.modal.stack = [];
              d.modal.show = false;
            }),
        },

        toast: {
          items: [],
          _nextId: 1,
          show: (message, type = 'info', details) => addToast(message, type, details, TOAST_MS.show),
          error: (message, details) => addToast(message, 'error', details, TOAST_MS.error),
          success: (message) => addToast(message, 'success', undefined, TOAST_MS.success),
          dismiss: (id) =>
            set((d) => {
              d.toast.items = d.toast.items.filter((t) => t.id !== id);
            }),
        },

        confirm: {
          current: null,
          // A second show while one is pending replaces it; the first never settles.
          show: (options) =>
            new Promise((resolve) => {
              set((d) => {
                d.confirm.current = { options, resolve };
              });
            }),
          _resolve: (answer) => {
            const current = get().confirm.current;
            set((d) => {
              d.confirm.current = null;
            });
            if (current) current.resolve(answer);
          },
        },
      };
    }),
  );
}

export const useUiStore = createUiStore();
