/*
 * Fills a script template with one window's values and returns the JavaScript that gives a page
 * its window.__VELMORA__ object. A value passed to invoke or emit is first walked for things JSON
 * cannot carry, then copied through JSON and posted with the key to the native handler. The first
 * character of the answer picks its path: "!" throws, "#" fetches a waiting reply, anything else
 * is parsed, which works because JSON text starts with neither sign. Handlers given to listen are
 * filed under the id the native side returns, and the two event properties look them up there. The
 * native message handler must exist before the script runs, or the script returns without defining
 * anything.
 */
#include "shell/page_script.hpp"

#include "lib/json.hpp"
#include "lib/links.hpp"
#include "lib/reply_slots.hpp"
#include "lib/strict_json.hpp"

namespace velmora::shell {

namespace {
// Kept in one raw string; @KEY@, @LABEL@ and @REPLY_PATH@ are replaced with JSON string literals, @MAX_DEPTH@
// with the nesting limit of the back end's readers.
constexpr const char* kScript = R"JS((() => {
  if (window.__VELMORA__) return;
  const KEY = @KEY@;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velmora;
  if (!handler) return;
  const MAX_DEPTH = @MAX_DEPTH@;
  const REPLY_PATH = @REPLY_PATH@;
  const loneSurrogate = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/;
  const badText = (s) => (typeof s.isWellFormed === 'function' ? !s.isWellFormed() : loneSurrogate.test(s));
  // What cannot cross to the back end as JSON, named in German; null when the value can. Walks without
  // recursion, so no value can overflow the stack here.
  const problem = (root, rootName, rootDepth) => {
    const todo = [[root, rootName, rootDepth, null]];
    while (todo.length) {
      const [v, where, depth, parents] = todo.pop();
      const t = typeof v;
      if (t === 'function') return `${where} ist eine Funktion`;
      if (t === 'symbol') return `${where} ist ein Symbol`;
      if (t === 'bigint') return `${where} ist eine BigInt-Zahl`;
      if (t === 'string') {
        if (badText(v)) return `${where} enthält ein einzelnes Surrogat (kein gültiges Unicode)`;
        continue;
      }
      if (t !== 'object' || v === null) continue;
      if (depth > MAX_DEPTH) return `${where} ist zu tief verschachtelt (mehr als ${MAX_DEPTH} Ebenen)`;
      if (parents && parents.has(v)) return `${where} verweist auf sich selbst`;
      const inner = new Set(parents || []);
      inner.add(v);
      if (Array.isArray(v)) {
        for (let i = v.length - 1; i >= 0; i--) todo.push([v[i], `${where}[${i}]`, depth + 1, inner]);
      } else if (typeof v.toJSON !== 'function') {
        for (const k of Object.keys(v)) {
          if (badText(k)) return `${where} hat einen Schlüssel mit einem einzelnen Surrogat (kein gültiges Unicode)`;
          todo.push([v[k], `${where}.${k}`, depth + 1, inner]);
        }
      }
    }
    return null;
  };
  // Every call settles: what cannot be sent is refused here with the reason, and what is sent goes as plain
  // JSON data. Answers come as JSON text (handing a value across the process boundary would not keep the
  // key order); a command's error comes as "!" and its text as a JSON string, so a NUL in it survives.
  const call = async (kind, body, checked) => {
    if (checked) {
      // depth: the level of the value's own brackets (the arguments object itself does not count)
      const [value, name, depth, what] = checked;
      let p;
      try {
        p = problem(value, name, depth);
        if (!p) body[name] = JSON.parse(JSON.stringify(value === undefined ? null : value));
      } catch (e) {
        p = `${name} kann nicht übertragen werden (${e && e.message})`;
      }
      if (p) throw new TypeError(`${what}: ${p}`);
    }
    const t = await handler.postMessage(Object.assign({ key: KEY, kind }, body));
    if (typeof t === 'string' && t.charAt(0) === '!') throw new Error(JSON.parse(t.slice(1)));
    if (typeof t === 'string' && t.charAt(0) === '#') return fetchReply(t.slice(1));
    return JSON.parse(t);
  };
  // A large answer waits in the shell under a one-time name and is fetched as bytes from our own origin,
  // much cheaper than a script value of megabytes; its keys keep their order as with JSON.parse.
  const fetchOwn = window.fetch.bind(window);
  const fetchReply = async (name) => {
    let r;
    try {
      r = await fetchOwn(REPLY_PATH + name, { cache: 'no-store' });
    } catch (e) {
      throw new Error(`Antwort konnte nicht abgeholt werden (${e && e.message})`);
    }
    if (!r.ok) throw new Error(`Antwort konnte nicht abgeholt werden (Status ${r.status})`);
    return r.json();
  };
  // id → { event, handler }, and each event's handlers by id (in the order they listened)
  const listeners = new Map();
  const byEvent = new Map();
  const dispatch = (event, payload) => {
    const own = byEvent.get(event);
    if (!own) return;
    for (const [id, handler] of Array.from(own)) {
      if (!own.has(id)) continue;
      try { handler({ event, id, payload }); } catch (e) { console.error(e); }
    }
  };
  Object.defineProperty(window, '__VELMORA_EVENT__', { value: dispatch });
  // The shell hands over the events of one turn as a list of [event, payload], in order.
  Object.defineProperty(window, '__VELMORA_EVENTS__', {
    value: (list) => {
      for (let i = 0; i < list.length; i++) dispatch(list[i][0], list[i][1]);
    },
  });
  const api = {
    label: @LABEL@,
    invoke(cmd, args = {}) {
      const name = String(cmd);
      return call('invoke', { cmd: name }, [args === undefined ? {} : args, 'args', 0, `Ungültige Argumente für ${name}`]);
    },
    async listen(event, handler) {
      if (typeof handler !== 'function') throw new TypeError('handler must be a function');
      const name = String(event);
      const id = await call('listen', { event: name });
      listeners.set(id, { event: name, handler });
      if (!byEvent.has(name)) byEvent.set(name, new Map());
      byEvent.get(name).set(id, handler);
      return id;
    },
    async unlisten(id) {
      const l = listeners.get(id);
      if (!l) return;
      listeners.delete(id);
      const own = byEvent.get(l.event);
      own.delete(id);
      if (own.size === 0) byEvent.delete(l.event);
      await call('unlisten', { event: l.event, id });
    },
    // The page's listeners are in place: a window that holds events for its page hands them over now.
    ready() {
      return call('ready', {});
    },
    emit(event, payload = null) {
      const name = String(event);
      return call('emit', { event: name }, [payload, 'payload', 1, `Ungültige Nutzdaten für ${name}`]);
    },
    openUrl(url) {
      return call('open', { url: String(url) });
    },
  };
  Object.defineProperty(window, '__VELMORA__', { value: Object.freeze(api), enumerable: true });

  // Links with target "_blank" that the opener's rule takes (web, mail and phone, the scheme in any case) go
  // to the system's handler: HTML and SVG links and the areas of image maps alike.
  const OPENABLE = new RegExp(@OPENABLE@, 'i');
  const isLink = (el) => el instanceof HTMLAnchorElement || el instanceof HTMLAreaElement || el instanceof SVGAElement;
  const install = () => {
    document.body.addEventListener('click', (e) => {
      let el = e.target;
      while (el && !isLink(el)) el = el.parentElement;
      if (!el) return;
      let href = el.href, target = el.target;
      if (el instanceof SVGAElement) {
        const raw = el.getAttribute('href') ?? el.getAttributeNS('http://www.w3.org/1999/xlink', 'href');
        try { href = raw === null ? '' : new URL(raw, document.baseURI).href; } catch { href = ''; }
        target = el.target.baseVal;
      }
      if (!href || target !== '_blank') return;
      if (!OPENABLE.test(href)) return;
      e.preventDefault();
      api.openUrl(href).catch((err) => console.warn('Link konnte nicht geöffnet werden:', err));
    });
  };
  if (document.readyState === 'interactive' || document.readyState === 'complete') install();
  else document.addEventListener('DOMContentLoaded', install);
})();
)JS";

// Changes s in place, from left to right. `from` must not be empty: an empty pattern is found at
// every position, so the loop would not end.
void replace_all(std::string& s, const std::string& from, const std::string& to) {
    // The search resumes behind the inserted text, so a replacement that contains its own token is
    // not expanded again. With s = `a@KEY@b` and to = `"k"`, the token is found at 1, s becomes
    // `a"k"b`, and the next search starts at 4, on the b.
    for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
        s.replace(pos, from.size(), to);
}
} // namespace

// Each pass below scans the whole text, including what earlier passes put in, so key and label
// must not contain a token that is replaced later. In the finished script, dispatch walks a copy
// of an event's handlers: one added during the event waits for the next, one removed meanwhile is
// skipped. unlisten drops its handler before it tells the native side, so no event reaches it
// during that round trip.
std::string page_script(const std::string& key, const std::string& label) {
    // Works on a fresh copy, since the template is shared by all calls and the label differs
    // between windows.
    std::string s = kScript;
    // dump() adds the quotes and the escapes, so the token stands bare in the template and a quote
    // or backslash in the value cannot end the literal early: `a"b` arrives as `"a\"b"`. The key
    // stays a constant inside the script's function; it goes out with each message but is not put
    // on the page's API object.
    replace_all(s, "@KEY@", json(key).dump());
    // The page reads this as window.__VELMORA__.label. The object is frozen, so page code cannot
    // assign another label to it.
    replace_all(s, "@LABEL@", json(label).dump());
    // The pattern passes through two parsers, first as a JavaScript string, then in new RegExp.
    // dump() doubles its backslashes, so a `\.` in the pattern is written `\\.` and RegExp gets
    // `\.` again. The click handler tests the resolved absolute address, and cancels the page's
    // own navigation only when the pattern matches.
    replace_all(s, "@OPENABLE@", json(std::string(kOpenableLinkPattern)).dump());
    // Put in without quotes, as the script compares it as a number. invoke starts its arguments
    // object at depth 0, emit starts its payload at 1. With a limit of 2, the arguments {a:
    // [[[]]]} reach depth 3 at args.a[0][0] and are refused, and so is the payload [[[]]], whose
    // innermost array is also at 3.
    replace_all(s, "@MAX_DEPTH@", std::to_string(strict_json::kMaxDepth));
    // Origin and path are joined before quoting, so they form one literal. The script appends the
    // name behind "#": the answer `#n7` fetches this address followed by `n7`. Being absolute, it
    // does not depend on the base address of the page.
    replace_all(s, "@REPLY_PATH@", json(std::string(kAppOrigin) + std::string(kReplyPathPrefix)).dump());
    // A token added to the template needs its own pass above. Left in place where code is
    // expected, it is a syntax error, and then none of the script runs and the page has no
    // window.__VELMORA__.
    return s;
}

} // namespace velmora::shell
