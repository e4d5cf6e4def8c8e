// The programs panel in the real app: it starts Xvfb and shows a screenshot of it, lists the services of the
// app's D-Bus session bus, and connects to the IDE extension's stand-in (tests/peers/ide_peer.mjs) and shows
// its editor state and the ping answer. Start/Stopp and Verbinden/Trennen are pressed with the keyboard: the
// focus stays on the button as it turns into its counterpart. Hostile stand-ins: one that pings without end
// (Trennen closes its socket and ends the waiting call at once), one that sends 60 MiB frames back to back
// (other commands answer in their idle times).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startApp, waitFor } from './lib/harness.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const PEER = resolve(here, '..', 'peers', 'ide_peer.mjs');

// Starts the WebSocket peer and resolves with its port once it listens.
function startPeer(args = []) {
  const child = spawn(process.execPath, [PEER, ...args], { stdio: ['pipe', 'pipe', 'inherit'] });
  const port = new Promise((res, rej) => {
    let buf = '';
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (d) => {
      buf += d;
      const m = /^PORT (\d+)$/m.exec(buf);
      if (m) res(Number(m[1]));
    });
    child.once('exit', (code) => rej(new Error(`IDE-Peer beendet (${code}); npm ci in tests/peers?`)));
  });
  return { child, port };
}

// A display number with neither an X server nor a lock file.
function freeDisplay() {
  for (let n = 400 + (process.pid % 400); ; n++)
    if (!existsSync(`/tmp/.X11-unix/X${n}`) && !existsSync(`/tmp/.X${n}-lock`)) return n;
}

let app;
let peer;
before(async () => {
  peer = startPeer();
  app = await startApp({ name: 'programs' });
  await waitFor(() => app.exec('return !!document.querySelector(\'[data-tab="programs"]\');'), { what: 'Programme-Tab' });
  await app.exec('document.querySelector(\'[data-tab="programs"]\').click();');
  await waitFor(() => app.exec('return !!document.querySelector(".programs .sections");'), { what: 'Programme-Panel' });
});
after(async () => {
  await app?.invoke('xvfb_stop');
  await app?.invoke('ide_disconnect');
  await app?.quit();
  peer?.child.stdin.end();
  peer?.child.kill();
});

const bodyText = () => app.exec('return document.body.innerText;');
const section = (id) => app.exec(`document.querySelector('button[data-section="${id}"]').click();`);
function clickButton(text) {
  return waitFor(
    () =>
      app.exec(
        `const b = [...document.querySelectorAll('.programs button')].find((x) => x.textContent.trim() === arguments[0]);
         if (!b || b.disabled) return false; b.click(); return true;`,
        text,
      ),
    { what: `Knopf ${text}` },
  );
}
// Focuses the button and presses Enter on it (a real key press), as a keyboard user would.
async function pressButton(text) {
  await waitFor(
    () =>
      app.exec(
        `const b = [...document.querySelectorAll('.programs button')].find((x) => x.textContent.trim() === arguments[0]);
         if (!b || b.disabled) return false; b.focus(); return document.activeElement === b;`,
        text,
      ),
    { what: `Knopf ${text}` },
  );
  await app.wd('POST', '/actions', {
    actions: [{ type: 'key', id: 'kb', actions: [{ type: 'keyDown', value: '\uE007' }, { type: 'keyUp', value: '\uE007' }] }],
  });
}
const focusedText = () =>
  app.exec("const e = document.activeElement; return e === document.body ? 'body' : e.textContent.trim();");
async function setInput(selector, value) {
  const found = await app.exec(
    `const i = document.querySelector(arguments[0]); if (!i) return false;
     i.value = arguments[1]; i.dispatchEvent(new Event('input', { bubbles: true })); return true;`,
    selector,
    String(value),
  );
  assert.ok(found, `field ${selector}`);
}

test('Xvfb starts from the panel, its screenshot is shown, and it stops again', async () => {
  const display = freeDisplay();
  await section('xvfb');
  await waitFor(async () => (await bodyText()).includes('⚠️ Nicht aktiv'), { what: 'Xvfb-Status' });
  await setInput('.programs .controls input[type="number"]', display);
  await setInput('.programs .controls input[type="text"]', '640x480x24');
  await pressButton('Start');
  await waitFor(async () => new RegExp(`✅ Läuft auf :${display} \\(PID \\d+\\)`).test(await bodyText()), {
    what: 'laufendes Xvfb',
  });
  assert.equal(await focusedText(), 'Stopp');
  await waitFor(() => existsSync(`/tmp/.X11-unix/X${display}`), { what: `Display :${display}` });

  await clickButton('📸 Screenshot');
  const shot = await waitFor(
    () =>
      app.exec(`const img = document.querySelector('img[alt="Xvfb Screenshot"]');
        return img && img.complete && img.naturalWidth > 0 ? [img.src.slice(0, 33), img.naturalWidth, img.naturalHeight] : null;`),
    { timeout: 20000, what: 'Screenshot im Panel' },
  );
  assert.deepEqual(shot, ['data:image/png;base64,iVBORw0KGgo', 640, 480]); // the PNG signature, decoded
  await app.screenshot('programs-xvfb');

  await pressButton('Stopp');
  await waitFor(async () => (await bodyText()).includes('⚠️ Nicht aktiv'), { what: 'gestopptes Xvfb' });
  assert.equal(await focusedText(), 'Start');
  assert.equal(await app.exec('return !!document.querySelector(\'img[alt="Xvfb Screenshot"]\');'), false);
  const status = await app.invoke('xvfb_status');
  assert.deepEqual(status.value, { running: false, display_num: display, pid: null, resolution: '640x480x24' });
});

test('the services of the session bus are listed', async () => {
  await section('dbus');
  await clickButton('Services laden');
  const names = await waitFor(
    async () => {
      const list = await app.exec('return [...document.querySelectorAll(".programs .services .service")].map((l) => l.textContent);');
      return list.length ? list : null;
    },
    { what: 'D-Bus-Liste' },
  );
  // The harness gives the app its own session bus, with the fake tray host on it.
  assert.ok(names.includes('org.freedesktop.DBus'), names.join(', '));
  assert.ok(names.includes('org.kde.StatusNotifierWatcher'), names.join(', '));
  assert.ok(names.every((n) => !n.startsWith(':')));
});

test('the IDE section connects to the extension, shows its editor and the ping answer', async () => {
  const port = await peer.port;
  await section('ide');
  await waitFor(async () => (await bodyText()).includes('⚠️ Nicht verbunden'), { what: 'IDE-Status' });
  await setInput('.ide-panel input[type="number"]', port);
  await pressButton('Verbinden');
  await waitFor(async () => (await bodyText()).includes(`✅ Verbunden auf Port ${port}`), { what: 'IDE verbunden' });
  assert.equal(await focusedText(), 'Trennen');
  const editor = await waitFor(
    () => app.exec('const e = document.querySelector(\'[data-testid="ide-editor"]\'); return e && e.innerText;'),
    { what: 'aktive Datei' },
  );
  assert.match(editor, /Aktive Datei:\s+\/home\/nutzer\/projekt\/main\.ts\s+Zeile:\s+42/);

  await app.exec('window.__alerts = []; window.alert = (m) => window.__alerts.push(m);');
  await clickButton('Ping-Test');
  const alerts = await waitFor(() => app.exec('return window.__alerts.length ? window.__alerts : null;'), {
    what: 'Ping-Antwort',
  });
  assert.deepEqual(alerts, ['Pong: "pong"']);
  await app.screenshot('programs-ide');

  await pressButton('Trennen');
  await waitFor(async () => (await bodyText()).includes('⚠️ Nicht verbunden'), { what: 'IDE getrennt' });
  assert.equal(await focusedText(), 'Verbinden');
  assert.deepEqual((await app.invoke('ide_status')).value, { connected: false, port, last_error: null });
});

// A call made in the page now, settled later: window.__calls[name] gets { ok, value, ms }.
const startCall = (name, cmd, args) =>
  app.exec(`window.__calls = window.__calls || {};
    const t0 = performance.now();
    window.__VELMORA__.invoke(arguments[1], arguments[2]).then(
      (value) => (window.__calls[arguments[0]] = { ok: true, value, ms: performance.now() - t0 }),
      (e) => (window.__calls[arguments[0]] = { ok: false, value: e?.message ?? String(e), ms: performance.now() - t0 }));
    return true;`, name, cmd, args);
const settled = (name) => waitFor(() => app.exec('return window.__calls?.[arguments[0]] ?? null;', name), { what: name });
let calls = 0;
async function timed(cmd, args = {}) {
  const name = `c${++calls}`;
  await startCall(name, cmd, args);
  return settled(name);
}

test('Trennen closes the socket of a peer that pings without end, and the waiting call ends at once', async () => {
  const pings = startPeer(['--mode=pings']);
  try {
    const port = await pings.port;
    for (let i = 0; i < 5; i++) {
      const connected = await app.invoke('ide_connect', { port });
      assert.equal(connected.value?.connected, true, JSON.stringify(connected));
      await startCall(`waiting${i}`, 'ide_call', { command: 'silence', args: null });
      await new Promise((r) => setTimeout(r, 300));
      const t0 = Date.now();
      assert.deepEqual(await app.invoke('ide_disconnect'), { ok: true, value: null });
      const waiting = await settled(`waiting${i}`);
      assert.deepEqual({ ok: waiting.ok, value: waiting.value }, { ok: false, value: 'IDE-Verbindung getrennt' });
      assert.ok(Date.now() - t0 < 1000, `der wartende Aufruf endete nach ${Date.now() - t0} ms`);
    }
    // The peer sees one connection: the new one; the five before were closed.
    await app.invoke('ide_connect', { port });
    assert.deepEqual(await app.invoke('ide_call', { command: 'connections', args: null }), { ok: true, value: 1 });
    await app.invoke('ide_disconnect');
  } finally {
    pings.child.stdin.end();
  }
});

test('60 MiB frames from the peer hold up no other command', async () => {
  const others = [
    ['dbus_list_services', {}],
    ['check_voice_availability', {}],
    ['list_sessions', {}],
    ['ide_status', {}],
  ];
  // Idle: the best of three of each.
  const idle = {};
  for (const [cmd, args] of others) {
    idle[cmd] = Infinity;
    for (let i = 0; i < 3; i++) idle[cmd] = Math.min(idle[cmd], (await timed(cmd, args)).ms);
  }
  const big = startPeer(['--mode=big', '--frame-mib=60']);
  try {
    const connected = await app.invoke('ide_connect', { port: await big.port });
    assert.equal(connected.value?.connected, true, JSON.stringify(connected));
    const slow = [];
    // Over a few seconds of frames: each command, again and again.
    const until = Date.now() + 4000;
    while (Date.now() < until) {
      for (const [cmd, args] of others) {
        const r = await timed(cmd, args);
        assert.ok(r.ok, `${cmd}: ${r.value}`);
        if (r.ms > Math.max(250, 4 * idle[cmd])) slow.push(`${cmd} ${Math.round(r.ms)} ms (ohne Last ${Math.round(idle[cmd])} ms)`);
      }
    }
    assert.deepEqual(slow, []);
    assert.equal((await app.invoke('ide_status')).value.connected, true);
  } finally {
    await app.invoke('ide_disconnect');
    big.child.stdin.end();
  }
});
