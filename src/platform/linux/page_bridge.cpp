/*
 * Holds the script that links a page to the host over one WebSocket. The script takes the window's
 * token from the first segment of the page's own path, so it works only for a page served under
 * that token. Each invoke gets a number and a promise kept in a map; calls made before the socket
 * opens wait in a list and are sent in order once it does. A reply settles the promise with its
 * number. When the socket closes, the pending promises are rejected and later calls fail at once,
 * as the script does not reconnect.
 */
#include "platform/linux/page_bridge.hpp"

namespace qf {

// The view points at a static literal, so it stays valid for the program's life. A second run of
// the script in one page stops at its first check, since the global it defines cannot be replaced.
// Draw requests that come before the page has loaded or set a handler are kept and answered by
// whichever happens first: ids 4 and 5 queued before the load are both drawn at the load. A
// handler that throws or rejects still leads to a drawn message; one whose promise never settles
// sends none.
std::string_view page_bridge_script() {
    // Messages, both ways, are JSON text frames:
    //   page -> core: {"type":"invoke","id":N,"cmd":"name","args":{...}}
    //   core -> page: {"type":"reply","id":N,"ok":true,"value":V} or {...,"ok":false,"error":E}
    //                 {"type":"dom-event","name":"quota-changed"}, {"type":"hash","hash":"hotkey"},
    //                 {"type":"event","event":"phase","payload":{...}}, {"type":"focus"}, {"type":"close"}
    //                 {"type":"draw","id":N}: draw what the window is to show, answered by
    //   page -> core: {"type":"drawn","id":N} once the page's beforeShow handler has run
    //                 (at once for a page that set none by its load)
    static constexpr std::string_view SCRIPT = R"js('use strict';
(() => {
  if (Object.prototype.hasOwnProperty.call(window, '__QUILLFEN__')) return;
  const LOST = 'the connection to Quillfen was lost';
  const PAGE_EVENTS = new Set(['quota-changed', 'history-changed', 'output-language-changed', 'ui-language-changed']);
  const token = location.pathname.split('/')[1];
  const socket = new WebSocket('ws://' + location.host + '/' + token + '/_qf/socket');
  const pending = new Map();
  const waiting = [];
  let nextId = 1;
  let lost = false;
  let drawHandler = null;
  let loaded = false;
  const drawsAsked = [];

  socket.addEventListener('open', () => {
    for (const text of waiting) socket.send(text);
    waiting.length = 0;
  });
  socket.addEventListener('close', () => {
    lost = true;
    waiting.length = 0;
    for (const call of pending.values()) call.reject(LOST);
    pending.clear();
  });
  socket.addEventListener('message', (message) => {
    let m;
    try { m = JSON.parse(message.data); } catch (e) { return; }
    if (m === null || typeof m !== 'object') return;
    switch (m.type) {
      case 'reply': {
        const call = pending.get(m.id);
        if (!call) return;
        pending.delete(m.id);
        if (m.ok) call.resolve(m.value); else call.reject(m.error);
        break;
      }
      case 'dom-event':
        if (PAGE_EVENTS.has(m.name)) window.dispatchEvent(new Event(m.name));
        break;
      case 'hash':
        // In place, as a new section of the same page: no history entry, which would keep
        // the window from closing itself later.
        if (typeof m.hash === 'string') location.replace('#' + m.hash);
        break;
      case 'draw':
        if (!Number.isSafeInteger(m.id)) return;
        if (drawHandler || loaded) draw(m.id); else drawsAsked.push(m.id);
        break;
      case 'focus':
        window.focus();
        break;
      case 'close':
        window.close();
        break;
      default:
        // Framework events ("phase"): no page listens for them.
        break;
    }
  });

  function draw(id) {
    Promise.resolve().then(() => (drawHandler ? drawHandler() : undefined)).catch(() => {}).then(() => {
      if (socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify({ type: 'drawn', id }));
    });
  }

  // The page's handler for a coming show: its window goes on screen once the handler's
  // promise settles. A page without one is answered at once after its load.
  function beforeShow(handler) {
    if (typeof handler !== 'function') throw new TypeError('beforeShow needs a function');
    drawHandler = handler;
    for (const id of drawsAsked.splice(0)) draw(id);
  }
  window.addEventListener('load', () => {
    loaded = true;
    for (const id of drawsAsked.splice(0)) draw(id);
  });

  function invoke(cmd, args = {}) {
    return new Promise((resolve, reject) => {
      if (lost) { reject(LOST); return; }
      const id = nextId++;
      let text;
      try {
        text = JSON.stringify({ type: 'invoke', id, cmd: String(cmd), args });
      } catch (e) {
        reject(String(e));
        return;
      }
      pending.set(id, { resolve, reject });
      if (socket.readyState === WebSocket.OPEN) socket.send(text); else waiting.push(text);
    });
  }

  Object.defineProperty(window, '__QUILLFEN__', {
    value: Object.freeze({ core: Object.freeze({ invoke, beforeShow }) }),
    enumerable: false, configurable: false, writable: false,
  });
})();
)js";
    return SCRIPT;
}

}  // namespace qf
