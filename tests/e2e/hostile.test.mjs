// Hostile input through the real page: every call settles with a German reason, NUL survives the whole way,
// rendered answers load nothing from other hosts, the data files are private, the tray's left click shows the
// window, a crashed web process is reloaded, and nothing is left behind after the exit.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { mkdtempSync, readdirSync, statSync, rmSync, readFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { spawn } from 'node:child_process';
import { startApp, waitFor, sleep, BIN } from './lib/harness.mjs';

// Runs body in the page; every call it makes must settle within the time-out.
async function settled(app, body, ...args) {
  const r = await app.execAsync(
    `const settle = (p) => Promise.race([Promise.resolve(p).then((v) => ({ ok: true, v }), (e) => ({ ok: false, e: e && e.message !== undefined ? e.message : String(e) })),
       new Promise((r) => setTimeout(() => r({ pending: true }), 10000))]);
     ${body}`,
    ...args,
  );
  assert.equal(r.ok, true, r.error);
  return r.value;
}

test('hostile calls settle, NUL survives, remote content stays out, files are private, the tray shows the window', async () => {
  // A host that counts every request the page might make.
  let requests = 0;
  const server = createServer((req, res) => {
    requests++;
    res.writeHead(200, { 'content-type': 'image/png' }).end();
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const origin = `http://127.0.0.1:${server.address().port}`;
  const runtime = mkdtempSync(join(tmpdir(), 'velmora-e2e-run-'));

  const app = await startApp({ name: 'hostile', env: { XDG_RUNTIME_DIR: runtime } });
  let pid;
  try {
    pid = (await app.waitForLog(/Lock-Datei erstellt: .* \(PID \d+\)/)).match(/PID (\d+)/)[1];

    // 1. What the page cannot send is refused at once, with the reason.
    const refusals = await settled(
      app,
      `const inv = (a) => settle(window.__VELMORA__.invoke('get_setting', a));
       const cyclic = { key: 'k' }; cyclic.self = cyclic;
       let deep = 'x'; for (let i = 0; i < 200; i++) deep = [deep];
       return {
         fn: await inv({ key: () => 1 }),
         symbol: await inv({ key: Symbol('s') }),
         bigint: await inv({ key: 10n }),
         surrogate: await inv({ key: 'a\\ud800b' }),
         surrogateKey: await inv({ ['\\udc00']: 1, key: 'k' }),
         cyclic: await inv(cyclic),
         deep: await inv({ key: deep }),
         emitFn: await settle(window.__VELMORA__.emit('x', { f: () => 1 })),
       };`,
    );
    const want = {
      fn: /args\.key ist eine Funktion/,
      symbol: /args\.key ist ein Symbol/,
      bigint: /args\.key ist eine BigInt-Zahl/,
      surrogate: /args\.key enthält ein einzelnes Surrogat/,
      surrogateKey: /Schlüssel mit einem einzelnen Surrogat/,
      cyclic: /args\.self verweist auf sich selbst/,
      deep: /args\.key.* ist zu tief verschachtelt \(mehr als 128 Ebenen\)/,
      emitFn: /Ungültige Nutzdaten für x: payload\.f ist eine Funktion/,
    };
    for (const [k, re] of Object.entries(want)) {
      assert.equal(refusals[k].ok, false, `${k}: ${JSON.stringify(refusals[k])}`);
      assert.match(refusals[k].e, re, k);
    }

    // 2. A short run of hostile values through the real bridge: every call settles.
    const run = await settled(
      app,
      `const values = [undefined, null, true, -1, 2 ** 63, 1e308, '', 'a\\u0000b', "'; DROP TABLE sessions; --",
         '../../etc/passwd', 'x'.repeat(1 << 16), [], {}, [1, 'a'], { a: { b: [] } }];
       const cmds = ['get_setting', 'set_setting', 'get_session', 'load_messages', 'list_sessions', 'set_agent_mode',
         'check_action', 'add_audit_entry', 'save_message', 'set_sticky_context', 'get_audit_log', 'no_such_command'];
       const keys = ['key', 'value', 'id', 'sessionId', 'limit', 'mode', 'tool', 'command', 'category', 'message'];
       let pending = 0, answered = 0;
       for (const c of cmds) for (const k of keys) {
         const rs = await Promise.all(values.map((v) => settle(window.__VELMORA__.invoke(c, { [k]: v }))));
         for (const r of rs) if (r.pending) pending++; else answered++;
       }
       return { pending, answered };`,
    );
    assert.equal(run.pending, 0);
    assert.ok(run.answered >= 1500, `${run.answered} calls`);

    // 3. NUL the whole way: stored, read back, and in an error text.
    const nul = await settled(
      app,
      `const t = 'vor\\u0000nach';
       const s = await window.__VELMORA__.invoke('create_session', { title: t });
       const listed = await window.__VELMORA__.invoke('list_sessions', {});
       const err = await settle(window.__VELMORA__.invoke('set_agent_mode', { mode: t }));
       return { same: listed.some((x) => x.id === s.id && x.title === t), err: err.e };`,
    );
    assert.equal(nul.same, true);
    assert.equal(nul.err, 'Ungültiger Modus: vor\u0000nach. Verfügbar: solo, handlanger, experten, auto');

    // 4. An answer with remote images, a srcset and a CSS url(): shown as links, no request goes out.
    const md = [
      `![Logo](${origin}/md.png)`,
      `<img src="${origin}/img.png" alt="roh">`,
      `<img src="data:image/png;base64,iVBORw0KGgo=" srcset="${origin}/srcset.png 2x">`,
      `<span style="background:url(${origin}/style.png)">Stil</span>`,
    ].join('\n\n');
    const sid = (await app.invoke('create_session', { title: 'Bilder' })).value.id;
    const saved = await app.invoke('save_message', {
      message: { id: 'bild-1', session_id: sid, role: 'assistant', content: md, model: null, agent_id: null,
                 timestamp: new Date().toISOString() },
    });
    assert.equal(saved.ok, true, saved.error);
    await app.exec('setTimeout(() => location.reload(), 0);');
    await waitFor(() => app.exec('return !!document.querySelector("a.remote-image-link");').catch(() => false), {
      what: 'Bild als Link', timeout: 15000,
    });
    // The policy itself: an image, a style sheet and a fetch that bypass the renderer are blocked too.
    await app.exec(
      `const i = new Image(); i.src = arguments[0] + '/direct.png'; document.body.appendChild(i);
       const l = document.createElement('link'); l.rel = 'stylesheet'; l.href = arguments[0] + '/sheet.css'; document.head.appendChild(l);
       fetch(arguments[0] + '/fetch').catch(() => {});`,
      origin,
    );
    await sleep(1500);
    assert.equal(requests, 0, 'no request reached the local host');

    // 5. The data folder and the database files are the user's alone.
    const dbPath = (await app.waitForLog(/📦 Datenbank: /)).replace('📦 Datenbank: ', '');
    assert.equal(statSync(dirname(dbPath)).mode & 0o777, 0o700);
    for (const f of [dbPath, `${dbPath}-wal`, `${dbPath}-shm`]) assert.equal(statSync(f).mode & 0o777, 0o600, f);

    // 6. The tray: tooltip, icon folder in the runtime directory, left click shows and focuses the window.
    await app.trayRegistered();
    const props = await app.tray('props');
    assert.match(props, /'Velmora', 'Active', '\/MenuBar', 'Velmora'/);
    assert.ok(props.includes(join(runtime, `velmora-tray-${pid}`)), props);
    const visible = () => app.exec('return document.visibilityState;');
    await app.tray('click Minimieren');
    await waitFor(async () => (await visible()) === 'hidden', { what: 'Fenster verborgen' });
    await app.tray('activate');
    await waitFor(async () => (await visible()) === 'visible', { what: 'Fenster nach Linksklick sichtbar' });

    await app.tray('click Beenden');
    await app.waitForLog('🔒 Lock-Datei aufgeräumt, App beendet.');
    await waitFor(() => !existsSync(`/proc/${pid}`), { what: 'Prozess beendet' });
  } finally {
    await app.stop();
    server.close();
  }
  // 8. Nothing of the tray is left behind, neither in the runtime directory nor in /tmp.
  assert.deepEqual(readdirSync(runtime).filter((n) => n.startsWith('velmora-tray-')), []);
  assert.equal(existsSync(join(tmpdir(), `velmora-tray-${pid}`)), false);
  rmSync(runtime, { recursive: true, force: true });
});

// A page that WebDriver drives is not reloaded by WebKit's automation after a crash, so this one runs the app
// on its own (no --automation) and watches its log.
test('a crashed web process is logged and the page loads once more', async () => {
  const home = mkdtempSync(join(tmpdir(), 'velmora-e2e-crash-'));
  const env = { ...process.env, HOME: home, XDG_DATA_HOME: join(home, 'data'), XDG_CACHE_HOME: join(home, 'cache'),
                XDG_CONFIG_HOME: join(home, 'config'), XDG_RUNTIME_DIR: home, NO_AT_BRIDGE: '1' };
  // A process group of its own, so that the end takes the web process and the bus along.
  const child = spawn('dbus-run-session', ['--', BIN], { env, stdio: ['ignore', 'pipe', 'pipe'], detached: true });
  const lines = [];
  for (const stream of [child.stdout, child.stderr]) {
    stream.setEncoding('utf8');
    let buf = '';
    stream.on('data', (c) => {
      buf += c;
      let i;
      while ((i = buf.indexOf('\n')) >= 0) {
        lines.push(buf.slice(0, i));
        buf = buf.slice(i + 1);
      }
    });
  }
  const starts = () => lines.filter((l) => l === '📌 Initialisiere Sticky Context...').length;
  let pid;
  try {
    await waitFor(() => starts() >= 1, { what: 'Start der Seite', timeout: 30000 });
    pid = lines.find((l) => /Lock-Datei erstellt: .* \(PID \d+\)/.test(l)).match(/PID (\d+)/)[1];
    const parentOf = (p) => {
      try {
        return readFileSync(`/proc/${p}/stat`, 'utf8').split(') ')[1].split(' ')[1];
      } catch {
        return null;
      }
    };
    const web = readdirSync('/proc').find((d) => {
      try {
        if (!readFileSync(`/proc/${d}/stat`, 'utf8').includes('(WebKitWebProces')) return false;
      } catch {
        return false;
      }
      for (let p = parentOf(d), i = 0; p && i < 3; p = parentOf(p), i++) if (p === pid) return true;
      return false;
    });
    assert.ok(web, 'web process of the app');
    process.kill(Number(web), 'SIGKILL');
    await waitFor(() => lines.some((l) => l.includes('Web-Prozess des Fensters main beendet (abgestürzt) — Seite wird neu geladen')),
      { what: 'Log-Zeile zum Absturz', timeout: 15000 });
    await waitFor(() => starts() >= 2, { what: 'Seite nach dem Neuladen', timeout: 30000 });
  } finally {
    // The app itself ends (its bus goes with it); the bus runner alone would wait for it.
    try {
      if (pid) process.kill(Number(pid), 'SIGTERM');
    } catch {
      /* gone already */
    }
    await Promise.race([new Promise((r) => (child.exitCode !== null ? r() : child.once('exit', r))), sleep(5000)]);
    try {
      process.kill(-child.pid, 'SIGKILL');
    } catch {
      /* the group is gone */
    }
    child.stdout.destroy();
    child.stderr.destroy();
    rmSync(home, { recursive: true, force: true });
  }
  const report = lines.findIndex((l) => /ERROR: (Address|Leak)Sanitizer|runtime error: /.test(l));
  assert.equal(report, -1, lines.slice(report, report + 40).join('\n'));
});
