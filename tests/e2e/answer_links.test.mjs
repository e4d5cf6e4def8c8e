// Links of every kind in an answer, clicked with the pointer in the main window and in the detached chat
// window: SVG links (href and xlink:href), image-map areas and links whose scheme is in capitals. The window
// stays on its own page, web and mail links go to the system's handler (a mail address without its
// attachment or inserted file), the app's other pages are
// never shown; and the windows' navigation allows each exactly its own page, a reload included.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync, readFileSync, existsSync, mkdtempSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { tmpdir } from 'node:os';
import { openDetachedChat, pointerClick, startApp, waitFor } from './lib/harness.mjs';

// A stand-in program registered as the system's mailto and http handler: it writes each address it is given.
function fakeHandler() {
  const root = mkdtempSync(join(tmpdir(), 'velmora-links-'));
  const out = join(root, 'opened.txt');
  const script = join(root, 'open.sh');
  writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${out}'\n`, { mode: 0o755 });
  const apps = join(root, 'data', 'applications');
  mkdirSync(apps, { recursive: true });
  writeFileSync(
    join(apps, 'velmora-test-open.desktop'),
    `[Desktop Entry]\nType=Application\nName=Testöffner\nExec=${script} %u\nMimeType=x-scheme-handler/mailto;x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n`,
  );
  mkdirSync(join(root, 'config'), { recursive: true });
  writeFileSync(join(root, 'config', 'mimeapps.list'),
    '[Default Applications]\nx-scheme-handler/mailto=velmora-test-open.desktop\nx-scheme-handler/http=velmora-test-open.desktop\n' +
    'x-scheme-handler/https=velmora-test-open.desktop\n');
  return {
    root,
    opened: () => (existsSync(out) ? readFileSync(out, 'utf8').split('\n').filter(Boolean) : []),
    env: { XDG_DATA_HOME: join(root, 'data'), XDG_CONFIG_HOME: join(root, 'config') },
  };
}

const PNG = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=';

// One answer with a link of each kind to another page of the app and to the outside.
const ANSWER = [
  'Hier die Links:',
  '<svg width="300" height="60"><a xlink:href="/presentation"><rect id="svg-inner" width="300" height="60" fill="red"/><text x="10" y="30">Details ansehen</text></a></svg>',
  '<svg width="300" height="60"><a href="/chat-window"><rect id="svg-inner-href" width="300" height="60" fill="blue"/></a></svg>',
  '<svg width="300" height="60"><a xlink:href="http://127.0.0.1:9/svg-xlink"><rect id="svg-outer" width="300" height="60" fill="green"/></a></svg>',
  '<a id="https-gross" href="HTTPS://127.0.0.1:9/Gross">groß geschrieben</a> und <a id="mailto-gross" href="MAILTO:team@example.org?subject=Gross&attach%20=/etc/passwd?insert=/etc/shadow">Post</a>',
  `<img id="karte" usemap="#m" src="${PNG}" width="300" height="60" alt="Karte"><map name="m"><area shape="rect" coords="0,0,150,60" href="/chat-window" alt="innen"><area shape="rect" coords="150,0,300,60" href="mailto:team@example.org?subject=Karte&attach=/etc/passwd" alt="Post"></map>`,
  '[Marke](http://127.0.0.1:9/marke)',
].join('\n\n');

// The clicks, as offsets within the elements they land on, and what the system's handler then gets.
const CLICKS = [
  { what: 'SVG-Link (xlink:href) auf eine andere Seite', selector: '#svg-inner', x: 0.5 },
  { what: 'SVG-Link (href) auf eine andere Seite', selector: '#svg-inner-href', x: 0.5 },
  { what: 'SVG-Link nach außen', selector: '#svg-outer', x: 0.5, opened: 'http://127.0.0.1:9/svg-xlink' },
  { what: 'Link mit großgeschriebenem Schema', selector: '#https-gross', x: 0.5, opened: 'https://127.0.0.1:9/Gross' },
  { what: 'Mail-Link mit großgeschriebenem Schema', selector: '#mailto-gross', x: 0.5, opened: 'mailto:team@example.org?subject=Gross' },
  { what: 'Bereich einer Bildkarte auf eine andere Seite', selector: '#karte', x: 0.25 },
  { what: 'Bereich einer Bildkarte nach außen', selector: '#karte', x: 0.75, opened: 'mailto:team@example.org?subject=Karte' },
];

let app;
const handler = fakeHandler();
before(async () => {
  app = await startApp({ name: 'answer_links', env: handler.env });
});
after(async () => {
  await app?.quit();
  rmSync(handler.root, { recursive: true, force: true });
});

// A link of the answer that no check is about, clicked after something that must have opened nothing and
// loaded no other page: it goes the same way (the page's calls and navigations reach the shell in order), so
// once the system's handler has it, whatever came before has been decided and would stand before it in the
// handler's list (of which `before` entries were there before that something).
const MARKER = 'http://127.0.0.1:9/marke';
async function nothingOpenedBeforeTheMarker(before, messages, what) {
  await pointerClick(app, `${messages} a[href="${MARKER}"]`, 0.5);
  await waitFor(() => handler.opened().slice(before).includes(MARKER), { what: `${what}: die Marke beim Öffner` });
  assert.deepEqual(handler.opened().slice(before), [MARKER], `${what}: nichts geöffnet`);
}

// Sets the page's address from script; resolves once the navigation it starts has gone to the shell for its
// decision (the page hands it over in a task of its own, queued before this one's timer).
async function navigateTo(page) {
  const r = await app.execAsync('location.href = args[0]; await new Promise((r) => setTimeout(r, 0)); return true;', page);
  assert.equal(r.ok, true, `${page}: ${r.error}`);
}

// Clicks every link of the answer in the current window; it must stay on `path`, in the same document.
async function clickEveryLink(path, messages) {
  await waitFor(() => app.exec('return !!document.querySelector(arguments[0] + " #karte");', messages), {
    what: 'Antwort mit Links', timeout: 15000,
  });
  await app.exec('window.__e2eSameDocument = true; return true;');
  const history = await app.exec('return history.length;');
  for (const c of CLICKS) {
    const before = handler.opened().length;
    await pointerClick(app, `${messages} ${c.selector}`, c.x);
    if (c.opened) {
      await waitFor(() => handler.opened().length > before, { what: `${c.what}: an den Öffner` });
      assert.equal(handler.opened().at(-1), c.opened, c.what);
    } else {
      await nothingOpenedBeforeTheMarker(before, messages, c.what);
    }
    const state = await app.exec('return { path: location.pathname, same: window.__e2eSameDocument === true, history: history.length };');
    assert.deepEqual(state, { path, same: true, history }, c.what);
  }
}

test('the main window stays on its page whatever link of an answer is clicked', async () => {
  const session = await app.invoke('create_session', { title: 'Links' });
  assert.equal(session.ok, true, session.error);
  const saved = await app.invoke('save_message', {
    message: { id: 'links-1', session_id: session.value.id, role: 'assistant', content: ANSWER, model: null,
               agent_id: null, timestamp: new Date().toISOString() },
  });
  assert.equal(saved.ok, true, saved.error);
  await app.exec('window.__e2eBeforeReload = true; setTimeout(() => location.reload(), 0); return true;');
  await waitFor(() => app.exec('return window.__e2eBeforeReload === undefined && document.readyState === "complete";').catch(() => false),
    { what: 'neu geladen', timeout: 15000 });
  await clickEveryLink('/', '.chat-messages');
  await app.screenshot('main-after-clicks');
});

test('the main window may load only its own page: a reload, never another page of the app', async () => {
  await app.exec('window.__e2eSameDocument = true; return true;');
  for (const page of ['/presentation', '/chat-window', 'velmora://localhost/?x=1']) {
    const before = handler.opened().length;
    await navigateTo(page);
    await nothingOpenedBeforeTheMarker(before, '.chat-messages', page);
    assert.deepEqual(await app.exec('return [location.pathname + location.search, window.__e2eSameDocument === true];'),
      ['/', true], page);
  }
  await app.exec('setTimeout(() => location.reload(), 0); return true;');
  await waitFor(() => app.exec('return window.__e2eSameDocument === undefined && document.readyState === "complete" && !!document.querySelector(".chat-messages #karte");').catch(() => false),
    { what: 'neu geladen', timeout: 15000 });
  assert.equal(await app.exec('return location.pathname;'), '/');
});

test('the detached chat window stays on its page whatever link is clicked, and loads no other page', async () => {
  const main = await openDetachedChat(app);
  await clickEveryLink('/chat-window', '.detached-chat');
  await app.screenshot('detached-after-clicks');

  await app.exec('window.__e2eSameDocument = true; return true;');
  for (const page of ['/', '/presentation']) {
    const before = handler.opened().length;
    await navigateTo(page);
    await nothingOpenedBeforeTheMarker(before, '.detached-chat', page);
    assert.deepEqual(await app.exec('return [location.pathname, window.__e2eSameDocument === true];'), ['/chat-window', true], page);
  }
  assert.equal(await app.exec('return window.__VELMORA__.label;'), 'chat-detached');

  // Back into the main window, which still shows its own page.
  await app.exec("setTimeout(() => document.querySelector('[title=\"Zurueck ins Hauptfenster\"]').click(), 50); return true;");
  await app.wd('POST', '/window', { handle: main });
  await waitFor(async () => (await app.wd('GET', '/window/handles')).length === 1, { what: 'Chat-Fenster geschlossen' });
  assert.equal(await app.exec('return location.pathname;'), '/');
});
