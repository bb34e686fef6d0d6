import { useUiStore } from './ui.js';

// Reports a failed call; returns true when there was an error (callers stop).
export function reportError(action, error) {
  if (!error) return false;
  console.error(`Failed to ${action}:`, error);
  const msg = error.msg !== undefined && error.msg !== null ? error.msg : 'Unknown error';
  useUiStore.getState().toast.error(`Failed to ${action}: ${msg}`, error);
  return true;
}
