// The shell as a user meets it: the main window, the command bridge, events, links, permissions.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync, readFileSync, existsSync, mkdtempSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { tmpdir } from 'node:os';
import { createServer } from 'node:http';
import { startApp, waitFor, sleep } from './lib/harness.mjs';

// A stand-in mail and web program registered as the system's mailto and http handler: it writes the address it
// was given.
function fakeMailHandler() {
  const root = mkdtempSync(join(tmpdir(), 'velmora-mailto-'));
  const out = join(root, 'opened.txt');
  const script = join(root, 'mail.sh');
  writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${out}'\n`, { mode: 0o755 });
  const apps = join(root, 'data', 'applications');
  mkdirSync(apps, { recursive: true });
  writeFileSync(
    join(apps, 'velmora-test-mail.desktop'),
    `[Desktop Entry]\nType=Application\nName=Testpost\nExec=${script} %u\nMimeType=x-scheme-handler/mailto;x-scheme-handler/http;\nNoDisplay=true\n`,
  );
  mkdirSync(join(root, 'config'), { recursive: true });
  writeFileSync(join(root, 'config', 'mimeapps.list'),
    '[Default Applications]\nx-scheme-handler/mailto=velmora-test-mail.desktop\nx-scheme-handler/http=velmora-test-mail.desktop\n');
  return { out, env: { XDG_DATA_HOME: join(root, 'data'), XDG_CONFIG_HOME: join(root, 'config') } };
}

let app;
const mail = fakeMailHandler();
before(async () => {
  app = await startApp({ name: 'shell', env: mail.env });
});
after(async () => {
  await app?.quit();
});

test('main window: title, size, minimum size, start route', async () => {
  assert.equal(await app.title(), 'Velmora');
  // The route is mounted into the start page's "display: contents" div (the placeholder page has one too).
  await waitFor(() => app.exec(`const root = document.querySelector('body > div[style*="contents"]');
    return !!root && [...root.children].some((c) => c.tagName !== 'SCRIPT');`), { what: 'route "/" mounted' });
  const page = await app.exec('return { path: location.pathname, origin: location.origin, w: innerWidth, h: innerHeight, lang: document.documentElement.lang, mounted: document.body.innerText.trim().length > 0, label: window.__VELMORA__.label };');
  assert.equal(page.path, '/');
  assert.equal(page.origin, 'velmora://localhost');
  assert.deepEqual([page.w, page.h], [1400, 900]);
  assert.equal(page.label, 'main');
  assert.ok(page.mounted, 'the start page shows content');
  await app.screenshot('start');

  await app.setWindowRect({ width: 640, height: 480 });
  await sleep(300);
  const small = await app.exec('return [innerWidth, innerHeight];');
  assert.ok(small[0] >= 800 && small[1] >= 600, `not below 800x600, got ${small}`);
  await app.setWindowRect({ width: 1400, height: 900 });
});

test('pages: routes get the start page, files their own type, a missing file 404; the configured policy holds', async () => {
  const r = await app.execAsync(`
    const get = async (path) => {
      const res = await fetch(path, { cache: 'no-store' });
      return { status: res.status, type: res.headers.get('content-type'), start: (await res.text()).slice(0, 15) };
    };
    const css = document.querySelector('link[rel="stylesheet"]').getAttribute('href');
    return {
      env: await get('/_app/env.js'),
      module: await get('/_app/immutable/nodes/999.nicht-da.js'),
      presentation: await get('/presentation'),
      chat: await get('/chat-window/'),
      version: await get('/_app/version.json'),
      css: await get(css),
      policy: document.querySelector('meta[http-equiv="content-security-policy"]')?.content ?? null,
    };`);
  assert.equal(r.ok, true, r.error);
  const v = r.value;
  // the build has no env.js: nothing, rather than the start page as a script
  assert.deepEqual([v.env.status, v.env.start], [404, '']);
  assert.deepEqual([v.module.status, v.module.start], [404, '']);
  for (const page of [v.presentation, v.chat]) {
    assert.equal(page.status, 200);
    assert.match(page.type, /^text\/html/);
    assert.equal(page.start, '<!doctype html>');
  }
  assert.deepEqual([v.version.status, v.version.type], [200, 'application/json']);
  assert.equal(v.css.status, 200);
  assert.match(v.css.type, /^text\/css/);

  // the policy of config/velmora.json, with the start script's hash that the build adds
  const directives = (text) => Object.fromEntries(text.split(';').map((d) => d.trim().split(/\s+/)).filter((d) => d[0])
    .map(([name, ...values]) => [name, values.filter((x) => !x.startsWith("'sha256-")).sort()]));
  const config = JSON.parse(readFileSync(new URL('../../config/velmora.json', import.meta.url), 'utf8'));
  assert.ok(v.policy, 'the start page carries a policy');
  assert.deepEqual(directives(v.policy), directives(config.security.csp));
  assert.match(v.policy, /script-src 'self' 'sha256-[A-Za-z0-9+/=]+'/);
});

test('commands: version on the main thread, unknown name, argument errors come back as text', async () => {
  assert.deepEqual(await app.invoke('get_current_version'), { ok: true, value: '20260421-1055' });
  assert.deepEqual(await app.invoke('get_current_versio'), { ok: false, error: 'Command get_current_versio not found' });
  assert.deepEqual(await app.invoke('Get_current_version '), { ok: false, error: 'Command Get_current_version  not found' });
  // Many invokes at once all settle, each with its own answer.
  const many = await app.execAsync(
    'return await Promise.all(Array.from({ length: 200 }, (_, i) => window.__VELMORA__.invoke(i % 2 ? "get_current_version" : "nope" + i).then((v) => v, (e) => e.message)));');
  assert.equal(many.value.length, 200);
  assert.equal(many.value[1], '20260421-1055');
  assert.equal(many.value[4], 'Command nope4 not found');
});

test('a large reply is fetched whole by the page that asked, once; its name is no way in afterwards', async () => {
  const r = await app.execAsync(`
    const api = window.__VELMORA__;
    // the addresses of the replies read as fetched bytes
    const fetched = [];
    const json = Response.prototype.json;
    Response.prototype.json = function () { fetched.push(this.url); return json.call(this); };
    const s = await api.invoke('create_session', { title: 'Groß', workingDir: null });
    const big = 'Zeile 🤖 \\u2028 </script> "zitiert"\\n'.repeat(8000);
    const message = (id, content) => ({ id, session_id: s.id, role: 'assistant', content, model: null, agent_id: null,
      timestamp: '2026-01-01T00:00:00.000Z' });
    await api.invoke('save_message', { message: message('klein', 'kurz') });
    const small = await api.invoke('load_messages', { sessionId: s.id });
    const fetchedSmall = fetched.length;
    await api.invoke('save_message', { message: message('gross', big) });
    const list = await api.invoke('load_messages', { sessionId: s.id });
    Response.prototype.json = json;
    const again = async (url) => { try { const res = await fetch(url); return res.status; } catch (e) { return 'abgelehnt'; } };
    return { keys: [Object.keys(small[0]), Object.keys(list[0])], n: list.length, same: list[1].content === big,
      size: big.length, fetchedSmall, fetched, second: fetched.length ? await again(fetched.at(-1)) : null,
      guessed: await again('velmora://localhost/.reply/' + '0'.repeat(32)) };`);
  assert.equal(r.ok, true, r.error);
  const v = r.value;
  assert.equal(v.n, 2);
  assert.ok(v.same, 'the large content arrives byte for byte');
  assert.deepEqual(v.keys[1], v.keys[0], 'the keys keep the order of a small reply');
  assert.equal(v.fetchedSmall, 0, 'a small reply comes as a value');
  assert.ok(v.fetched.length >= 1, 'the large reply was fetched');
  for (const url of v.fetched) assert.match(url, /^velmora:\/\/localhost\/\.reply\/[0-9a-f]{32}$/);
  assert.equal(v.second, 'abgelehnt', 'a second read of the same name');
  assert.equal(v.guessed, 'abgelehnt', 'a made-up name');
});

test('events: page emit reaches every listener, unlisten stops delivery, odd payloads arrive intact', async () => {
  await app.listen('e2e-ping');
  const payload = { text: 'Zeile\u2028zwei </script> 🤖', n: 1.5, list: [null, true] };
  assert.deepEqual(await app.execAsync('return await window.__VELMORA__.emit("e2e-ping", args[0]);', payload), { ok: true, value: null });
  const got = await app.waitForEvent('e2e-ping');
  assert.deepEqual(got[0], payload);

  const r = await app.execAsync(`
    const seen = [];
    const id = await window.__VELMORA__.listen('e2e-off', (e) => seen.push(e.payload));
    await window.__VELMORA__.emit('e2e-off', 1);
    await new Promise((r) => setTimeout(r, 50));
    await window.__VELMORA__.unlisten(id);
    await window.__VELMORA__.emit('e2e-off', 2);
    await new Promise((r) => setTimeout(r, 50));
    return seen;`);
  assert.deepEqual(r, { ok: true, value: [1] });
});

test('calls without this run\'s key are refused', async () => {
  const r = await app.execAsync(
    'return await window.webkit.messageHandlers.velmora.postMessage({ key: "guess", kind: "invoke", cmd: "get_current_version", args: {} });');
  assert.deepEqual(r, { ok: false, error: 'Aufruf abgelehnt' });
});

test('a window under another label may invoke commands but not use events', async () => {
  const main = await app.wd('GET', '/window');
  const { handle } = await app.wd('POST', '/window/new', { type: 'window' });
  await app.wd('POST', '/window', { handle });
  await waitFor(() => app.exec('return document.readyState === "complete" && !!window.__VELMORA__;'), { what: 'second window' });
  assert.match(await app.exec('return window.__VELMORA__.label;'), /^automation-/);
  assert.deepEqual(await app.invoke('get_current_version'), { ok: true, value: '20260421-1055' });
  const l = await app.execAsync('return await window.__VELMORA__.listen("x", () => {});');
  assert.equal(l.ok, false);
  assert.match(l.error, /event\.listen/);
  await app.wd('DELETE', '/window');
  await app.wd('POST', '/window', { handle: main });
  assert.equal(await app.exec('return window.__VELMORA__.label;'), 'main');
});

test('links: mailto goes to the system handler, other schemes are refused, the window never leaves the app', async () => {
  const bad = await app.execAsync('return await window.__VELMORA__.openUrl("file:///etc/passwd");');
  assert.equal(bad.ok, false);
  const js = await app.execAsync('return await window.__VELMORA__.openUrl("mailto:");');
  assert.equal(js.ok, false, 'mailto without an address does not match the pattern');

  assert.deepEqual(await app.execAsync('return await window.__VELMORA__.openUrl("mailto:team@example.org");'), { ok: true, value: null });
  await waitFor(() => existsSync(mail.out) && readFileSync(mail.out, 'utf8').includes('mailto:team@example.org'), { what: 'mail handler' });

  // A link with target _blank goes through the link opener; the page stays.
  await app.exec(`const a = document.createElement('a'); a.href = 'mailto:link@example.org'; a.target = '_blank';
    a.id = 'e2e-link'; a.textContent = 'Mail'; document.body.appendChild(a); a.click();`);
  await waitFor(() => readFileSync(mail.out, 'utf8').includes('mailto:link@example.org'), { what: 'link click' });

  // Navigating the window itself: to mail (handed over) and to a file (refused); the app's page stays.
  await app.exec('location.href = "mailto:nav@example.org";');
  await waitFor(() => readFileSync(mail.out, 'utf8').includes('mailto:nav@example.org'), { what: 'navigation handed over' });
  await app.exec('location.href = "file:///etc/hostname";');
  await sleep(300);
  await app.exec('location.href = "about:blank";');
  await sleep(300);
  assert.equal(await app.exec('return location.href;'), 'velmora://localhost/');
  assert.ok(await app.exec('return !!document.getElementById("e2e-link");'), 'the same document is still shown');
});

test('this build treats the development server as any web address: handed to the system, never shown or fetched', async () => {
  // A stand-in for Vite on its port, where the port is free: nothing may reach it.
  let requests = 0;
  const server = createServer((req, res) => {
    requests++;
    res.end('<!doctype html><title>Entwicklung</title>');
  });
  const served = await new Promise((r) => server.once('error', () => r(false)).listen(1420, '127.0.0.1', () => r(true)));
  try {
    await app.exec('location.href = "http://127.0.0.1:1420/";');
    await waitFor(() => existsSync(mail.out) && readFileSync(mail.out, 'utf8').includes('http://127.0.0.1:1420/'),
      { what: 'handed to the system' });
    await sleep(300);
    assert.equal(await app.exec('return location.href;'), 'velmora://localhost/');
    const fetched = await app.execAsync(
      'try { await fetch("http://127.0.0.1:1420/x"); return "geladen"; } catch { return "abgelehnt"; }');
    assert.deepEqual(fetched, { ok: true, value: 'abgelehnt' });
    assert.equal(requests, 0);
  } finally {
    if (served) server.close();
  }
});

// WebKit decides capture requests of pages under automation itself, so the permission handler is checked by
// the permission probe (tests/e2e/permission_probe.cpp) on a view that is not driven by WebDriver.
test('the folders of the app and of its web view are the user\'s alone', async () => {
  const data = mail.env.XDG_DATA_HOME; // this run's data folder (the mail handler's is registered there)
  for (const path of [join(data, 'dev.velmora.velmora'), join(data, 'velmora'), join(app.home, 'cache', 'velmora')]) {
    assert.ok(existsSync(path), path);
    assert.equal((statSync(path).mode & 0o777).toString(8), '700', path);
  }
});

test('the permission handler is installed on the main window', async () => {
  assert.ok(app.logs().includes('🎤 WebKit Permission-Handler registriert'));
});
