// The knowledge base in the real app against the private MariaDB server of the test run (tests/kb): the
// panel connects and finds a fixture entry, a saved entry is found, the first message of a knowledge session
// carries hints to the agent and the second does not, a long session is offered compaction, a message is
// remembered from the chat, a starting tool brings up its hints, a repeated tool error becomes a pattern,
// and with the server gone messages still go out. The password (and an update token) reach none of the
// app's processes: neither the app's own environment nor WebKit's, the bridge's or a helper's holds them.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer, connect } from 'node:net';
import { join } from 'node:path';
import { tmpdir } from 'node:os';
import { startApp, waitFor, waitForStartup, clickElement } from './lib/harness.mjs';

const serverEnvFile = process.env.VELMORA_KB_SERVER;
if (!serverEnvFile || !existsSync(serverEnvFile)) {
  throw new Error('VELMORA_KB_SERVER fehlt: das Szenario über ctest starten (Fixture kb_server)');
}
const kb = Object.fromEntries(
  readFileSync(serverEnvFile, 'utf8')
    .split('\n')
    .filter((l) => l.includes('='))
    .map((l) => [l.slice(0, l.indexOf('=')), l.slice(l.indexOf('=') + 1)]),
);

// Stands between the app and the server, so the test can make the server vanish mid-session.
function tcpProxy(targetPort) {
  const sockets = new Set();
  const server = createServer((client) => {
    const upstream = connect(Number(targetPort), '127.0.0.1');
    for (const s of [client, upstream]) sockets.add(s);
    client.pipe(upstream);
    upstream.pipe(client);
    const done = () => {
      client.destroy();
      upstream.destroy();
      sockets.delete(client);
      sockets.delete(upstream);
    };
    for (const s of [client, upstream]) {
      s.on('error', done);
      s.on('close', done);
    }
  });
  return new Promise((resolve) =>
    server.listen(0, '127.0.0.1', () =>
      resolve({
        port: server.address().port,
        close: () => {
          server.close();
          for (const s of sockets) s.destroy();
        },
      }),
    ),
  );
}

const root = mkdtempSync(join(tmpdir(), 'velmora-knowledge-e2e-'));
const record = join(root, 'received.jsonl');
const received = () =>
  existsSync(record) ? readFileSync(record, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)) : [];
const sentMessages = () => received().filter((l) => l.command === 'message');
// A stand-in dbus-send that prints its own environment, as the app started it.
const bin = join(root, 'bin');
mkdirSync(bin);
writeFileSync(join(bin, 'dbus-send'), "#!/bin/sh\ntr '\\0' '\\n' < /proc/$$/environ\n");
chmodSync(join(bin, 'dbus-send'), 0o755);
const TOKEN = 'e2e-token-3b8e51f0c7';

let app;
let proxy;
before(async () => {
  proxy = await tcpProxy(kb.KB_PORT);
  app = await startApp({
    name: 'knowledge',
    env: {
      RIROVA_MYSQL_HOST: '127.0.0.1',
      RIROVA_MYSQL_PORT: String(proxy.port),
      RIROVA_MYSQL_USER: kb.KB_USER,
      RIROVA_MYSQL_PASS: kb.KB_PASS,
      RIROVA_MYSQL_DB: kb.KB_E2E_DB,
      RIROVA_BRIDGE_RECORD: record,
      RIROVA_STANDIN_DELAY_MS: '0',
      VELMORA_UPDATE_TOKEN: TOKEN,
      PATH: `${bin}:${process.env.PATH}`,
    },
  });
  await waitForStartup(app);
});
after(async () => {
  await app?.quit();
  proxy?.close();
  rmSync(root, { recursive: true, force: true });
});

const click = (selector, text) => clickElement(app, selector, text);
const fill = (selector, value) =>
  app.exec(
    `const el = document.querySelector(arguments[0]); if (!el) return false; el.value = arguments[1];
     el.dispatchEvent(new Event('input', { bubbles: true })); return true;`,
    selector,
    value,
  );
const resultTitles = () => app.exec("return [...document.querySelectorAll('.result-title')].map((e) => e.textContent);");
const search = async (text) => {
  assert.ok(await fill('input[placeholder="Wissensbasis durchsuchen..."]', text));
  assert.ok(await click('.search-btn'));
};
const idle = () => waitFor(() => app.exec("return !!document.querySelector('.status-dot.idle');"), { timeout: 20000, what: 'Bereit' });
// Sends a chat message and waits until the bridge has it and the answer is over.
const send = async (text) => {
  const before = sentMessages().length;
  assert.ok(await fill('.chat-input textarea', text));
  await app.exec("document.querySelector('.chat-input textarea').dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));");
  await waitFor(() => sentMessages().length > before, { timeout: 15000, what: `"${text}" an der Bridge` });
  await idle();
};

test('the knowledge panel connects, finds a fixture entry and saves a new one', async () => {
  assert.ok(await click('.panel-tabs button', '📚 Wissen'));
  await waitFor(() => app.exec("return document.querySelector('.conn-badge')?.textContent === 'Verbunden';"), {
    timeout: 15000,
    what: 'Verbunden',
  });
  await waitFor(async () => (await resultTitles()).length === 5, { what: 'neueste Einträge' });
  await search('kolibri');
  await waitFor(async () => JSON.stringify(await resultTitles()) === JSON.stringify(['Kolibri-Server einrichten']), {
    what: 'Treffer für kolibri',
  });
  await app.screenshot('knowledge-search');

  assert.ok(await click('.remember'));
  assert.ok(await fill('input[placeholder="Kurzer, prägnanter Titel"]', 'Seepferdchen füttern'));
  assert.ok(await fill('textarea[placeholder="Beschreibung, Code-Snippets, Erkenntnisse..."]', 'Das Seepferdchen frisst Plankton.'));
  assert.ok(await click('.save-dialog .save'));
  await waitFor(() => app.exec("return !document.querySelector('.save-dialog');"), { what: 'Dialog geschlossen' });
  await search('seepferdchen');
  await waitFor(async () => JSON.stringify(await resultTitles()) === JSON.stringify(['Seepferdchen füttern']), {
    what: 'gespeicherter Eintrag gefunden',
  });
  await app.waitForLog(/💾 Wissen gespeichert: Seepferdchen füttern \(ID: \d+\)/);
});

// The process and its descendants, by the parent ids in /proc.
function processTree(root) {
  const parent = new Map();
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      parent.set(d, readFileSync(`/proc/${d}/stat`, 'utf8').split(') ')[1].split(' ')[1]);
    } catch {
      /* gone meanwhile */
    }
  }
  const tree = [String(root)];
  for (let i = 0; i < tree.length; i++) for (const [p, pp] of parent) if (pp === tree[i]) tree.push(p);
  return tree;
}

test('the password and the token are in no environment of the app or of what it started', async () => {
  const pid = /PID (\d+)/.exec(await app.waitForLog(/Lock-Datei erstellt: .* \(PID \d+\)/))[1];
  const secrets = [kb.KB_PASS, TOKEN];
  const helper = await app.invoke('dbus_call', { service: 'org.velmora.Probe', path: '/', method: 'Ping' });
  assert.equal(helper.ok, true, helper.error);
  assert.match(helper.value.stdout, /^HOME=/m);
  for (const s of secrets) assert.ok(!helper.value.stdout.includes(s), 'the helper holds a secret');

  const tree = processTree(pid);
  const names = tree.map((p) => {
    try {
      return readFileSync(`/proc/${p}/comm`, 'utf8').trim();
    } catch {
      return '';
    }
  });
  for (const want of ['WebKitWebProces', 'WebKitNetworkP'])
    assert.ok(names.some((n) => n.startsWith(want)), `${want} under the app: ${names.join(', ')}`);
  // The bridge by its script: Node names its main thread after its version ("node", Node 24 "MainThread").
  const bridge = tree.some((p) => {
    try {
      return readFileSync(`/proc/${p}/cmdline`, 'utf8').includes('rirova-bridge.js');
    } catch {
      return false;
    }
  });
  assert.ok(bridge, `the bridge under the app: ${names.join(', ')}`);
  for (const p of tree) {
    let environ;
    try {
      environ = readFileSync(`/proc/${p}/environ`, 'latin1');
    } catch (e) {
      // The app itself is not dumpable: only a reader with the right to trace it gets its file at all.
      if ((e.code === 'EACCES' && p === pid) || e.code === 'ENOENT' || e.code === 'ESRCH') continue;
      throw e;
    }
    for (const s of secrets) assert.ok(!environ.includes(s), `process ${p} (${names[tree.indexOf(p)]}) holds a secret`);
  }
});

test('the first message of a knowledge session carries hints to the agent, the second does not', async () => {
  await send('Wie pflege ich das Zertifikat vom kolibri');
  await send('und sonst');
  // the start's sticky-context message carried the session hints
  const start = received().find((l) => l.command === 'set-context');
  assert.match(start?.context ?? '', /<knowledge-hints>[\s\S]*Zitronenfalter-Fehler beim Start/);
  const [first, second] = sentMessages();
  assert.match(first.context ?? '', /<knowledge-hints>\nRelevante KB-Einträge \(\d Treffer\):/);
  assert.match(first.context, /\*\*#1\*\* \[setup\] Kolibri-Server einrichten/);
  assert.ok(!(second.context ?? '').includes('<knowledge-hints>'), JSON.stringify(second));
  await app.waitForLog(/💡 KB-Hints an Context angehängt \(~\d+ Bytes\)/);
});

test('a long session is offered compaction, and a message is remembered from the chat', async () => {
  const created = await app.execAsync(`
    const s = await window.__VELMORA__.invoke('create_session', { title: 'Lange Sitzung' });
    for (let i = 0; i < 40; i++) {
      await window.__VELMORA__.invoke('save_message', { message: {
        id: crypto.randomUUID(), session_id: s.id, role: i % 2 ? 'assistant' : 'user',
        content: 'Abschnitt ' + i + ' ' + 'lang '.repeat(880), model: null, agent_id: null,
        timestamp: new Date(Date.UTC(2026, 0, 1, 0, 0, i)).toISOString() } });
    }
    await window.__VELMORA__.emit('session-created', { id: s.id });
    return s.id;`);
  assert.equal(created.ok, true, created.error);
  await waitFor(() => app.exec(
    `const item = [...document.querySelectorAll('.session-item')].find((e) => e.textContent.includes('Lange Sitzung'));
     if (!item) return false; item.click(); return true;`), { what: 'Session in der Liste' });
  await waitFor(() => app.exec("return !!document.querySelector('.compact-dialog');"), { timeout: 15000, what: 'Compacting-Angebot' });
  assert.match(await app.exec("return document.querySelector('.compact-dialog').textContent;"), /~44k Token/);
  await app.screenshot('compaction-offer');
  assert.ok(await click('.compact-dialog .btn-primary', '📦 Jetzt kompaktieren'));
  await waitFor(() => app.exec(
    "return [...document.querySelectorAll('.chat-messages .message')].some((m) => m.textContent.includes('📦 Compacting: 10 ältere Nachrichten wurden zusammengefasst. Die letzten 30 bleiben erhalten. Kritischer Kontext wurde archiviert.'));"),
    { what: 'Compacting-Hinweis' });
  await app.waitForLog(/📦 Kontext extrahiert: \d+ Entscheidungen/);

  // "Das merken" on the first message the chat draws (it draws only the last ones of a long list)
  const section = await app.exec(`const m = [...document.querySelectorAll('.chat-messages .message')]
      .find((e) => e.querySelector('[title="Das merken"]'));
    m.querySelector('[title="Das merken"]').click();
    return m.querySelector('.message-content').textContent.trim().split(' ').slice(0, 2).join(' ');`);
  assert.match(section, /^Abschnitt \d+$/);
  await waitFor(() => app.exec("return !!document.querySelector('#rem-title');"), { what: 'Merken-Dialog' });
  assert.ok((await app.exec("return document.querySelector('#rem-content').value;")).startsWith(`${section} lang`));
  assert.ok(await fill('#rem-title', 'Albatros-Notiz'));
  await app.screenshot('remember-dialog');
  assert.ok(await click('.remember-dialog .btn-primary', 'In Wissensbasis speichern'));
  await waitFor(() => app.exec("return !document.querySelector('#rem-title');"), { what: 'Merken-Dialog geschlossen' });
  await search('albatros');
  await waitFor(async () => JSON.stringify(await resultTitles()) === JSON.stringify(['Albatros-Notiz']), {
    what: 'gemerkter Eintrag gefunden',
  });
});

test('a starting tool brings up its hints, and an error seen three times becomes a pattern', async () => {
  const saved = await app.execAsync(`return await window.__VELMORA__.invoke('save_knowledge',
    { entry: { category: 'setup', title: 'Bash-Tipps', content: 'Mit set -e bricht bash beim ersten Fehler ab.' } });`);
  assert.equal(saved.ok, true, saved.error);
  for (let i = 0; i < 3; i++) await send(`Werkzeug mit fehler, Versuch ${i + 1}`); // messages 3 to 5
  await waitFor(() => app.exec("return [...document.querySelectorAll('.hints strong')].some((e) => e.textContent === 'Bash-Tipps');"), {
    what: 'aktive Hints im Wissens-Panel',
  });
  await app.waitForLog(/💡 1 Wissens-Hints geladen für Tool 'Bash': \["Bash-Tipps"\]/);
  const line = await app.waitForLog(/🆕 Neues Fehler-Pattern in KB gespeichert: #\d+ \(3x Bash\)/);
  const id = Number(/#(\d+)/.exec(line)[1]);
  const pattern = await app.execAsync(`return await window.__VELMORA__.invoke('get_knowledge', { id: ${id} });`);
  assert.equal(pattern.value.category, 'fehler');
  assert.match(pattern.value.tags, /^auto-pattern,fehler,bash,err_[0-9a-z]+$/);
  await app.screenshot('tool-hints');
});

test('with the server gone the chat still sends', async () => {
  proxy.close();
  await send('sechste Nachricht');
  await send('siebte Nachricht kolibri'); // message 7 of the knowledge session: hints are due
  await app.waitForLog(/⚠️ KB-Hints: DB-Verbindung fehlgeschlagen: /);
  assert.equal(sentMessages().length, 7);
  const seventh = sentMessages()[6];
  assert.equal(seventh.message, 'siebte Nachricht kolibri');
  assert.ok(!(seventh.context ?? '').includes('<knowledge-hints>'));
  const last = await app.exec("const m = [...document.querySelectorAll('.chat-messages .message')].at(-1); return m.classList.contains('assistant') && m.textContent.trim().length > 0;");
  assert.equal(last, true, 'the agent answered');
});
