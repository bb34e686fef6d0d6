// The bridge the shell injects into every page before the page's own scripts. It is the
// plumbing under the published module js/shell.js: the command call over the app origin,
// the channel and event registry that the shell's deliveries reach, and drag regions.
#include <nlohmann/json.hpp>

#include "webview-shell/internal.h"

namespace webview_shell {

namespace {

// Produces the script that gives a page its frozen `window.__webviewShell` object, completed with
// a window's label and the app origin. In the page, invoke POSTs a command and returns the parsed
// answer, or throws it when the status is not a success. Deliveries come the other way through
// receive: an 'm' item carries base64 bytes for a numbered channel, an 'e' item an event for its
// listeners. The shell is told of an event when its first callback is added and again when its
// last one is removed, so the shell side can keep a set of names without counting.
constexpr const char* kBridge = R"JS(
(() => {
  if (window.__webviewShell) return;
  const label = __LABEL__;
  const origin = __ORIGIN__;
  const channels = new Map();
  const listeners = new Map();
  let nextChannel = 1;

  function isBytes(v) {
    return v instanceof ArrayBuffer || ArrayBuffer.isView(v);
  }

  async function invoke(cmd, args, options) {
    const headers = new Headers((options && options.headers) || {});
    headers.set('x-webview-shell-call', '1');
    let body;
    if (isBytes(args)) {
      body = args;
      if (!headers.has('content-type')) headers.set('content-type', 'application/octet-stream');
    } else {
      body = JSON.stringify(args === undefined ? {} : args);
      headers.set('content-type', 'application/json');
    }
    let res;
    try {
      res = await fetch(origin + '/__ipc/' + encodeURIComponent(cmd), { method: 'POST', body, headers });
    } catch (e) {
      throw 'command ' + cmd + ' could not be sent: ' + e;
    }
    const text = await res.text();
    let value = null;
    if (text.length) {
      try { value = JSON.parse(text); } catch (e) { value = text; }
    }
    if (!res.ok) throw value;
    return value;
  }

  function decode(b64) {
    const bin = atob(b64);
    const out = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
    return out;
  }

  function receive(items) {
    for (const item of items) {
      try {
        if (item[0] === 'm') {
          const cb = channels.get(item[1]);
          if (cb) cb(decode(item[2]));
        } else if (item[0] === 'e') {
          const set = listeners.get(item[1]);
          if (set) for (const cb of Array.from(set)) cb({ event: item[1], payload: item[2] });
        }
      } catch (e) {
        console.error('shell delivery failed', e);
      }
    }
  }

  function registerChannel(cb) {
    const id = nextChannel++;
    channels.set(id, cb);
    return id;
  }

  async function listen(event, cb) {
    let set = listeners.get(event);
    const first = !set;
    if (first) { set = new Set(); listeners.set(event, set); }
    set.add(cb);
    if (first) {
      try {
        await invoke('plugin:event|listen', { event });
      } catch (e) {
        set.delete(cb);
        if (set.size === 0) listeners.delete(event);
        throw e;
      }
    }
    return () => {
      const s = listeners.get(event);
      if (!s || !s.delete(cb) || s.size) return;
      listeners.delete(event);
      invoke('plugin:event|unlisten', { event }).catch(() => {});
    };
  }

  const shell = Object.freeze({
    label, invoke, receive, listen, registerChannel,
    unregisterChannel: (id) => channels.delete(id),
  });
  Object.defineProperty(window, '__webviewShell', { value: shell, writable: false, configurable: false });

  // Elements that carry data-drag-region move the window; a double press toggles maximize.
  document.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || !(e.target instanceof Element) || !e.target.hasAttribute('data-drag-region')) return;
    e.preventDefault();
    const cmd = e.detail === 2 ? 'plugin:window|internal_toggle_maximize' : 'plugin:window|start_dragging';
    invoke(cmd).catch(() => {});
  });
})();
)JS";

// Fills the first occurrence and leaves the text alone when there is none; each placeholder stands
// once in kBridge.
void replace(std::string& s, std::string_view what, const std::string& with) {
  std::size_t at = s.find(what);
  if (at != std::string::npos) s.replace(at, what.size(), with);
}

}  // namespace

std::string bridge_script(std::string_view label, std::string_view app_origin) {
  std::string s = kBridge;
  using nlohmann::json;
  auto lit = [](std::string_view v) {
    return json(std::string(v)).dump(-1, ' ', true, json::error_handler_t::replace);
  };
  replace(s, "__LABEL__", lit(label));
  replace(s, "__ORIGIN__", lit(app_origin));
  return s;
}

}  // namespace webview_shell
