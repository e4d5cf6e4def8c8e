#include "shell/page_script.hpp"

#include "lib/json.hpp"

namespace velmora::shell {

namespace {
// Kept in one raw string; @KEY@ and @LABEL@ are replaced with JSON string literals.
constexpr const char* kScript = R"JS((() => {
  if (window.__VELMORA__) return;
  const KEY = @KEY@;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velmora;
  if (!handler) return;
  // Answers come as JSON text: handing a value across the process boundary would not keep the key order.
  const call = (kind, body) => handler.postMessage(Object.assign({ key: KEY, kind }, body)).then((t) => JSON.parse(t));
  const listeners = new Map();
  const dispatch = (event, payload) => {
    for (const [id, l] of Array.from(listeners)) {
      if (l.event !== event || !listeners.has(id)) continue;
      try { l.handler({ event, id, payload }); } catch (e) { console.error(e); }
    }
  };
  Object.defineProperty(window, '__VELMORA_EVENT__', { value: dispatch });
  const api = {
    label: @LABEL@,
    invoke(cmd, args = {}) {
      return call('invoke', { cmd: String(cmd), args: args === undefined ? {} : args });
    },
    async listen(event, handler) {
      if (typeof handler !== 'function') throw new TypeError('handler must be a function');
      const name = String(event);
      const id = await call('listen', { event: name });
      listeners.set(id, { event: name, handler });
      return id;
    },
    async unlisten(id) {
      const l = listeners.get(id);
      if (!l) return;
      listeners.delete(id);
      await call('unlisten', { event: l.event, id });
    },
    // The page's listeners are in place: a window that holds events for its page hands them over now.
    ready() {
      return call('ready', {});
    },
    emit(event, payload = null) {
      return call('emit', { event: String(event), payload: payload === undefined ? null : payload });
    },
    openUrl(url) {
      return call('open', { url: String(url) });
    },
  };
  Object.defineProperty(window, '__VELMORA__', { value: Object.freeze(api), enumerable: true });

  // Links with target "_blank" to the web, mail or phone go to the system's handler.
  const install = () => {
    document.body.addEventListener('click', (e) => {
      let el = e.target;
      while (el && !(el instanceof HTMLAnchorElement)) el = el.parentElement;
      if (!el) return;
      const href = el.href;
      if (!href || el.target !== '_blank') return;
      if (!/^(https?:\/\/|mailto:|tel:)/.test(href)) return;
      e.preventDefault();
      api.openUrl(href).catch((err) => console.warn('Link konnte nicht geöffnet werden:', err));
    });
  };
  if (document.readyState === 'interactive' || document.readyState === 'complete') install();
  else document.addEventListener('DOMContentLoaded', install);
})();
)JS";

void replace_all(std::string& s, const std::string& from, const std::string& to) {
    for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
        s.replace(pos, from.size(), to);
}
} // namespace

std::string page_script(const std::string& key, const std::string& label) {
    std::string s = kScript;
    replace_all(s, "@KEY@", json(key).dump());
    replace_all(s, "@LABEL@", json(label).dump());
    return s;
}

} // namespace velmora::shell
