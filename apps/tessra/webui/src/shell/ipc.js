// The page side of the webview shell: commands, channels and the current
// window. Everything the web interface asks of the shell goes through this
// module, so the rest of the page never touches the shell directly.
//
// The shell injects its bridge as `window.__webviewShell` before the page's
// own scripts run:
//  - invoke(command, args, {headers}): a Uint8Array travels as the raw body,
//    anything else as JSON named arguments; resolves with the JSON answer,
//    rejects with the command's error text;
//  - registerChannel(cb) -> id: every message the backend sends on the
//    channel reaches cb as a Uint8Array, in order. A channel goes into the
//    command arguments as {$channel: id}.
//  - Presses on elements carrying `data-drag-region` move the window (the
//    bridge handles them; the page only sets the attribute).

// The command call and the channel are the shell's own page module's.
import { Channel, getCurrentWebview, invoke } from '@webview-shell/shell.js';

export { Channel, getCurrentWebview, invoke };

const windowCall = (name) => invoke(`plugin:window|${name}`);

// The window of this page, through the shell's window plugin.
export const currentWindow = {
  minimize: () => windowCall('minimize'),
  toggleMaximize: () => windowCall('toggle_maximize'),
  isMaximized: () => windowCall('is_maximized'),
  close: () => windowCall('close'),
};

export const DRAG_REGION_ATTR = 'data-drag-region';
export const dragRegion = { [DRAG_REGION_ATTR]: '' };
