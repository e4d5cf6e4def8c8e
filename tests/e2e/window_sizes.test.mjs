// The window at the sizes users have (800×600, 1,400×900, 1,920×1,200), with a session of realistic content:
// every tab of both tab bars, the settings categories, both palettes and the dialogs are opened at each size,
// and each view fails on text cut without a title, an element that scrolls sideways or sticks out of the
// window, a character drawn as the missing-glyph box (or as a colour emoji where text was meant), and any
// uncaught error in the page. Odd events sent before leave every panel working. Every view is saved as a
// screenshot in the artefacts folder; with VELMORA_README_SHOTS set, three of them are also copied there.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync, existsSync, mkdirSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startApp, waitFor, sleep, waitForStartup } from './lib/harness.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const AUDIT = readFileSync(join(here, 'lib', 'layout_audit.js'), 'utf8');
// Meant to scroll sideways: the tab strips (their names stay whole) and code in answers.
const SIDEWAYS = ['.panel-tabs', 'pre', 'pre *', '.code-block-wrapper', '.markdown table'];
const SIZES = [
  [800, 600],
  [1400, 900],
  [1920, 1200],
];
const README_SHOTS = process.env.VELMORA_README_SHOTS;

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

let app;
before(async () => {
  app = await startApp({
    name: 'window',
    env: {
      RIROVA_MYSQL_HOST: '127.0.0.1',
      RIROVA_MYSQL_PORT: kb.KB_PORT,
      RIROVA_MYSQL_USER: kb.KB_USER,
      RIROVA_MYSQL_PASS: kb.KB_PASS,
      RIROVA_MYSQL_DB: kb.KB_E2E_DB,
      // slow enough to look at the window while an answer streams
      RIROVA_STANDIN_DELAY_MS: '400',
    },
  });
  await started();
});
after(async () => {
  await app?.quit();
});

const started = () => waitForStartup(app);
const idle = () =>
  waitFor(() => app.exec("return !!document.querySelector('.status-dot.idle');"), { timeout: 20000, what: 'Bereit' });

async function call(cmd, args = {}) {
  const r = await app.invoke(cmd, args);
  assert.equal(r.ok, true, `${cmd}: ${r.error}`);
  return r.value;
}

// Clicks the first element of the selector (whose trimmed text is `text`, when given).
async function click(selector, text) {
  const ok = await app.exec(
    `const els = [...document.querySelectorAll(arguments[0])];
     const el = arguments[1] === null ? els[0] : els.find((e) => e.textContent.trim() === arguments[1]);
     if (!el) return false; el.scrollIntoView({ block: 'nearest', inline: 'nearest' }); el.click(); return true;`,
    selector,
    text ?? null,
  );
  assert.ok(ok, `nichts zum Klicken: ${selector} ${text ?? ''}`);
}
const present = (selector) => app.exec('return !!document.querySelector(arguments[0]);', selector);
const waitFor$ = (selector, what = selector) => waitFor(() => present(selector), { timeout: 10000, what });
async function fill(selector, value) {
  const ok = await app.exec(
    `const el = document.querySelector(arguments[0]); if (!el) return false; el.value = arguments[1];
     el.dispatchEvent(new Event('input', { bubbles: true })); return true;`,
    selector,
    value,
  );
  assert.ok(ok, `kein Feld ${selector}`);
}
async function openSession(title) {
  const ok = await app.exec(
    `const row = [...document.querySelectorAll('.session-item')].find((e) => e.querySelector('.session-title').textContent === arguments[0]);
     if (row) row.click(); return !!row;`,
    title,
  );
  assert.ok(ok, `keine Session ${title}`);
  await waitFor(
    () => app.exec("return document.querySelector('.session-item.selected .session-title')?.textContent === arguments[0];", title),
    { what: `Session ${title} ausgewählt` },
  );
}
const key = (k, opts = {}) =>
  app.exec(`window.dispatchEvent(new KeyboardEvent('keydown', { key: arguments[0], bubbles: true, ...arguments[1] }));`, k, opts);

// ---- content of a working day -------------------------------------------------------------------------

const ANSWER = `## Umstellung der Speicherschicht

Die Sessions liegen jetzt in **SQLite**; die alte JSON-Datei wird beim ersten Start übernommen.

\`\`\`ts
export async function loadSessions(limit = 50): Promise<Session[]> {
  return invoke<Session[]>('list_sessions', { limit });
}
\`\`\`

| Schritt | Stand | Dauer |
|:--|:-:|--:|
| Schema anlegen | ✅ | 12 ms |
| Daten übernehmen | ✅ | 340 ms |
| Alte Datei löschen | offen | – |

- [x] Migration geschrieben
- [x] Tests grün
- [ ] Alte Datei nach einer Woche entfernen

Siehe auch \`src/db/migrate.cpp\` und die [SQLite-Doku](https://sqlite.org/lang.html).`;

async function seed() {
  const now = new Date().toISOString();
  const projectId = '6f1c2a4e-1b7d-4c55-9a0e-2f3b4c5d6e7f';
  // a project's folder must exist: one in the app's own home
  const projectDir = join(app.home, 'home', 'projekte', 'velmora-app');
  mkdirSync(projectDir, { recursive: true });
  await call('save_project', {
    project: {
      id: projectId,
      name: 'velmora-app',
      working_dir: projectDir,
      rirova_md_path: null,
      description: null,
      last_used: now,
      created_at: now,
      session_count: 0,
    },
  });
  await call('switch_project', { projectId });
  // A long pasted log in a session of its own: opening it offers the compaction.
  const long = (await call('create_session', { title: 'Build-Log analysieren', workingDir: null })).id;
  const log = Array.from({ length: 3000 }, (_, i) => `[${String(i).padStart(5, '0')}] cmake --build build: Kompiliere src/module_${i % 37}.cpp … ok`).join('\n');
  await call('save_message', {
    message: { id: crypto.randomUUID(), session_id: long, role: 'user', content: log, model: null, agent_id: null, timestamp: now },
  });
  const sessions = { long };
  for (const title of [
    'Release 0.1 vorbereiten und den Changelog für alle Änderungen seit März schreiben',
    'Fehlersuche im Update-Dialog',
    'Guard-Rails für npm und git',
    'Speicherschicht auf SQLite umstellen',
  ]) {
    sessions[title] = (await call('create_session', { title, workingDir: '/home/anna/projekte/velmora-app' })).id;
  }
  const main = sessions['Speicherschicht auf SQLite umstellen'];
  await call('set_rirova_session_id', { sessionId: sessions['Guard-Rails für npm und git'], rirovaSessionId: 'agent-older' });
  await call('update_session_stats', { sessionId: sessions['Fehlersuche im Update-Dialog'], tokenInput: 48210, tokenOutput: 6120, costUsd: 0.4213, messageCount: 7 });
  let t = Date.now() - 30 * 60_000;
  const say = (role, content, model = null) =>
    call('save_message', {
      message: { id: crypto.randomUUID(), session_id: main, role, content, model, agent_id: null, timestamp: new Date((t += 60_000)).toISOString() },
    });
  await say('user', 'Stell bitte die Sessions von der JSON-Datei auf SQLite um und übernimm die alten Daten.');
  await say('assistant', ANSWER, 'rirova-orion-4-5-20250929');
  await say('user', 'Danke! Laufen die Tests der Guard-Rails noch?');
  await say('assistant', 'Ja, alle **42 Tests** laufen durch. Nur `guard_rails_test` brauchte eine neue Regel für `npm ci`.', 'rirova-orion-4-5-20250929');
  await say('system', 'Fehler: Konnte keine Verbindung zur Wissensbasis aufbauen - Zeitüberschreitung nach 3 s');
  await call('update_session_stats', { sessionId: main, tokenInput: 18340, tokenOutput: 2410, costUsd: 0.1874, messageCount: 2 });
  await call('resume_session', { id: main });


  await call('set_sticky_context', { key: 'user_info', value: 'Anna, Entwicklerin im Team Velmora, schreibt am liebsten kurze Commits', priority: 1 });
  await call('set_sticky_context', { key: 'rule:keine-force-push', value: 'Niemals git push --force auf main oder release/*', priority: 1 });
  await call('set_sticky_context', {
    key: 'cred:staging-db',
    value: JSON.stringify({ name: 'staging-db', host: 'db.staging.intern', db_or_path: 'velmora_staging', inject_pattern: null }),
    priority: 2,
  });
  await call('add_permission', { pattern: 'npm install *', tool: 'Bash', pathPattern: null, permissionType: 'permanent', action: 'allow' });
  await call('add_permission', { pattern: 'git push --force origin main', tool: 'Bash', pathPattern: null, permissionType: 'session', action: 'deny' });
  await call('add_audit_entry', { category: 'guard_rail', action: 'create', itemId: 'perm-1', itemName: 'npm install * erlaubt', reason: 'Vom Nutzer bei der ersten Nutzung bestätigt', autoCorrected: false });
  await call('add_audit_entry', { category: 'setting', action: 'update', itemId: 'agent_mode', itemName: 'Agent-Modus', oldValue: 'solo', newValue: 'handlanger', autoCorrected: false });
  await call('add_audit_entry', { category: 'hook', action: 'disable', itemId: 'hook-lint', itemName: 'Lint vor jedem Commit (dauerte über 30 Sekunden und blockierte den Agenten)', reason: 'Dreimal hintereinander in die Zeitüberschreitung gelaufen', autoCorrected: true });
  await call('add_audit_entry', { category: 'pattern', action: 'create', itemId: 'pat-7', itemName: 'Wiederholter Build-Fehler', autoCorrected: true });
  for (const [category, k, sticky] of [
    ['Critical', 'deploy-ziel', true],
    ['Preference', 'sprache', false],
    ['Skill', 'sqlite-migration', false],
  ]) {
    await call('save_memory_entry', {
      entry: { id: crypto.randomUUID(), category, key: k, value: { text: k }, sticky, auto_load: true, last_used: null, use_count: 1 },
    });
  }
  return sessions;
}

// Events that do not fit what the page reads, as the agent could send them through the bridge.
const ODD_EVENTS = [
  ['monitor', { type: 404, summary: 'Typ als Zahl' }],
  ['monitor', { type: 'api' }],
  ['monitor', 'kein Objekt'],
  ['agent-started', { id: 7, type: ['main'], task: { text: 'x' }, model: 12 }],
  ['agent-stopped', { id: 7 }],
  ['subagent-started', { id: 's', parentAgentId: 3, type: false, task: 9 }],
  ['tool-start', { id: 1, tool: 2, input: 'ls' }],
  // arguments that String() cannot turn into text, shown in the activity list while the agent above is active
  ['tool-start', { id: 'odd-args', tool: 'Read', input: { file_path: { toString: 1 }, command: ['ls', '-l'] } }],
  ['tool-end', { id: 1, tool: null, success: 'ja', output: { n: 1 } }],
  ['rirova-text', { text: 5 }],
  ['rirova-result', { cost: 'viel', tokens: { input: 'x' }, model: 3, session_id: 4 }],
  ['mode-changed', { mode: 99 }],
  ['all-stopped', [1, 2]],
  ['navigate-tab', { panel: 'right', tab: 12 }],
  ['update-progress', { downloaded: 'x', total: null, percent: {} }],
  ['hook-fired', 'x'],
];

// ---- the views of the window ----------------------------------------------------------------------------

async function tabs(panel) {
  return app.exec(
    `return [...document.querySelectorAll('.panel-tabs')][arguments[0]].querySelectorAll('button').length;`,
    panel === 'middle' ? 0 : 1,
  );
}
async function selectTab(panel, index) {
  const label = await app.exec(
    `const b = [...document.querySelectorAll('.panel-tabs')][arguments[0]].querySelectorAll('button')[arguments[1]];
     b.click(); return b.getAttribute('data-tab');`,
    panel === 'middle' ? 0 : 1,
    index,
  );
  // the panel is in place once the loading note is gone
  await waitFor(
    () =>
      app.exec(
        `const c = [...document.querySelectorAll('.panel-content')][arguments[0]];
         return !!c && !c.querySelector('.panel-loading') && c.children.length > 0;`,
        panel === 'middle' ? 0 : 1,
      ),
    { what: `Tab ${label}` },
  );
  return label;
}

// Gives the layout a moment: panels load their data, fonts and frames settle.
const settle = () => app.execAsync('await new Promise((r) => setTimeout(r, 150)); await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));');

// The panel's JSON export ends as a file in the user's download folder (the webview's own choice).
async function exportsAFile(id) {
  const [title, name, list] =
    id === 'monitor' ? ['Als JSON exportieren', 'monitor-log.json', 'events'] : ['Die angezeigten Einträge als JSON-Datei speichern', 'audit-log.json', 'entries'];
  const shown = await app.exec(`return document.querySelectorAll(arguments[0]).length;`, id === 'monitor' ? '.monitor-event' : '[data-testid="audit-entry"]');
  await click(`button[title="${title}"]`);
  const home = join(app.home, 'home');
  const file = await waitFor(() => [join(home, name), join(home, 'Downloads', name)].find((f) => existsSync(f)), {
    what: `Datei ${name}`,
  });
  const saved = await waitFor(() => {
    try {
      return JSON.parse(readFileSync(file, 'utf8'));
    } catch {
      return null;
    }
  }, { what: `Inhalt von ${name}` });
  assert.equal(saved[list].length, shown, `${name} enthält, was das Panel zeigt`);
}

const problems = [];
const shots = [];
const spent = { audit: 0, screenshot: 0 };
// The webview writes every uncaught error and unhandled rejection of the page as "CONSOLE JS ERROR".
let logRead = 0;
function pageErrors(view) {
  const lines = app.logs();
  for (const l of lines.slice(logRead)) if (l.includes('CONSOLE JS ERROR')) problems.push(`${view}: Seitenfehler ${l}`);
  logRead = lines.length;
}
async function check(view) {
  await settle();
  let t = Date.now();
  const findings = await app.exec(AUDIT, SIDEWAYS);
  for (const f of findings) problems.push(`${view}: ${f.kind} ${f.element} (${f.detail})`);
  // a panel that trips over its data shows the notice of its tab instead
  const failed = await app.exec("return [...document.querySelectorAll('.panel-failed')].map((e) => e.textContent.trim());");
  for (const f of failed) problems.push(`${view}: Panel ausgefallen: ${f}`);
  pageErrors(view);
  spent.audit += Date.now() - t;
  t = Date.now();
  shots.push(await app.screenshot(view));
  spent.screenshot += Date.now() - t;
}

// The check itself must see each kind of fault: a probe with one of each, then gone again.
async function auditFindsFaults() {
  await app.exec(`const probe = document.createElement('div');
    probe.id = 'audit-probe';
    probe.style.cssText = 'position:fixed;left:10px;top:40px;width:80px;z-index:99999;background:#000;color:#fff';
    probe.innerHTML =
      '<div style="width:30px;overflow:hidden;white-space:nowrap">abgeschnittener Text</div>' +
      '<div style="width:30px;overflow-x:auto;white-space:nowrap">seitlich scrollender Text</div>' +
      '<span>\\u{10FFFC}</span>' +
      '<span style="font-family:&quot;Noto Color Emoji&quot;">\\u23F9</span>' +
      '<div style="position:fixed;top:0;left:' + (innerWidth - 5) + 'px;width:40px">x</div>';
    document.body.appendChild(probe);`);
  try {
    return await app.exec(AUDIT, []);
  } finally {
    await app.exec("document.getElementById('audit-probe').remove();");
  }
}

async function views(size) {
  // the main window: chat, sidebar, both start tabs; the chat shows its latest message, as after sending
  await app.exec("const l = document.querySelector('.chat-messages'); l.scrollTop = l.scrollHeight;");
  await check(`${size}-start`);
  for (const panel of ['middle', 'right']) {
    const n = await tabs(panel);
    for (let i = 0; i < n; i++) {
      const id = await selectTab(panel, i);
      if (id === 'knowledge') {
        await waitFor(() => app.exec("return document.querySelector('.conn-badge')?.textContent === 'Verbunden';"), {
          timeout: 15000,
          what: 'Wissensbasis verbunden',
        });
        await waitFor$('.result-title', 'Wissenseinträge');
      }
      if (id === 'monitor') {
        // what came after the odd events is listed: the stand-in's entry of the answer
        await waitFor$('.monitor-event', 'Monitor-Einträge');
      }
      await check(`${size}-${panel}-${id}`);
      if (size === '1400x900' && (id === 'monitor' || id === 'audit')) await exportsAFile(id);
      if (id === 'knowledge') {
        await click('.result-title');
        await waitFor$('[role="dialog"]', 'Eintrag geöffnet');
        await check(`${size}-knowledge-entry`);
        await key('Escape');
        await click('button', '💡 Das merken');
        await waitFor$('[role="dialog"]', 'Speicherdialog');
        await check(`${size}-knowledge-save`);
        await key('Escape');
      }
      if (id === 'context') {
        await click('button', '+ Eintrag hinzufügen');
        await waitFor$('[role="dialog"]', 'Context-Dialog');
        await check(`${size}-context-dialog`);
        await click('[role="dialog"] button', 'Abbrechen');
      }
      if (id === 'guards') {
        await click('button', '+ Regel');
        await check(`${size}-guards-form`);
        await click('button', '✕');
      }
      if (id === 'settings') {
        const categories = await app.exec("return document.querySelectorAll('.settings-panel .category').length;");
        for (let c = 1; c < categories; c++) {
          const label = await app.exec(
            "const b = document.querySelectorAll('.settings-panel .category')[arguments[0]]; b.click(); return b.textContent.trim();",
            c,
          );
          await check(`${size}-settings-${c}-${label.replace(/[^A-Za-zÄÖÜäöüß]/g, '')}`);
        }
        await click('button', '🔄 Nach Updates suchen');
        await waitFor$('.update-dialog, [role="dialog"]', 'Update-Dialog');
        await check(`${size}-update-dialog`);
        await click('button', 'Schliessen');
        await click('.settings-panel .category');
      }
    }
    await selectTab(panel, 0);
  }
  // the palettes
  await key('k', { ctrlKey: true });
  await waitFor$('.qa-dialog', 'Quick-Actions');
  await check(`${size}-quick-actions`);
  await key('k', { ctrlKey: true });
  await fill('.chat-input textarea', '/');
  await waitFor$('.command-palette', 'Slash-Commands');
  await check(`${size}-slash-commands`);
  await fill('.chat-input textarea', '');
  // the remember dialog of an answer
  await click('.message.assistant .action-btn[title="Das merken"]');
  await waitFor$('[role="dialog"]', 'Merken-Dialog');
  await check(`${size}-remember-dialog`);
  await click('[role="dialog"] button', 'Abbrechen');
}

test('every view at every size is readable, stays inside the window and draws every glyph', async () => {
  const begin = Date.now();
  await seed();
  // the sidebar and the chat show what was stored
  // the old page is marked, so its badge is not taken for the new one; a script sent while the page is
  // being replaced fails and is tried again
  await app.exec('window.__velmoraOldPage = true; location.reload();');
  await waitFor(
    () => app.exec("return !window.__velmoraOldPage && !!document.querySelector('.version-badge');").catch(() => false),
    { timeout: 20000, what: 'neu geladene Seite' },
  );
  await waitFor$('.session-item.selected', 'ausgewählte Session');
  await waitFor(() => app.exec("return document.querySelectorAll('.chat-messages .message').length >= 5;"), {
    what: 'gespeicherte Nachrichten',
  });
  // the project from the sidebar's list, as a user picks it
  await click('.project-current');
  await click('.project-select');
  await waitFor(() => app.exec("return document.querySelector('.project-current .project-name')?.textContent === 'velmora-app';"), {
    what: 'aktuelles Projekt',
  });
  const kinds = new Set((await auditFindsFaults()).map((f) => f.kind));
  assert.deepEqual([...kinds].sort(), ['box', 'colour', 'cut', 'outside', 'sideways'], 'die Prüfung erkennt jede Art Fehler');
  // and an uncaught error reaches the log as the check reads it
  pageErrors('Start');
  await app.exec("setTimeout(() => { throw new Error('Probe der Fehlerprüfung'); }, 0);");
  await app.waitForLog(/CONSOLE JS ERROR .*Probe der Fehlerprüfung/);
  logRead = app.logs().length;

  // odd events first: nothing may break because of them
  const emitted = await app.execAsync(
    'for (const [event, payload] of args[0]) await window.__VELMORA__.emit(event, payload); return args[0].length;',
    ODD_EVENTS,
  );
  assert.equal(emitted.ok, true, emitted.error);
  // opening the session again drops the empty answer and the agents that the odd events made
  await openSession('Fehlersuche im Update-Dialog');
  await openSession('Speicherschicht auf SQLite umstellen');
  await waitFor(() => app.exec("return document.querySelectorAll('.chat-messages .message').length === 5;"), {
    what: 'die fünf gespeicherten Nachrichten',
  });

  // a message whose answer streams in with a tool call and a sub-agent; once while it streams
  await fill('.chat-input textarea', 'Bitte führe die Tests mit einem tool aus und lass einen subagent die Umgebung prüfen');
  await app.exec(
    "document.querySelector('.chat-input textarea').dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));",
  );
  await waitFor$('.stop-button', 'Stopp-Knopf');
  await waitFor(() => app.exec("return document.querySelectorAll('.chat-messages .message.assistant').length >= 3;"), {
    what: 'Antwort',
  });
  await check('1400x900-streaming');
  await idle();
  await waitFor(() => app.exec("return document.querySelectorAll('.chat-messages .message').length === 7;"), {
    what: 'Antwort im Chat',
  });

  for (const [w, h] of SIZES) {
    await app.setWindowRect({ width: w, height: h });
    await waitFor(() => app.exec('return innerWidth === arguments[0] && innerHeight === arguments[1];', w, h), {
      what: `Fenster ${w}×${h}`,
    });
    await views(`${w}x${h}`);
  }

  // the compaction offer of a long session, at the default size
  await app.setWindowRect({ width: 1400, height: 900 });
  await openSession('Build-Log analysieren');
  await waitFor$('[role="dialog"]', 'Angebot zum Komprimieren');
  await check('1400x900-compact-dialog');
  await sleep(200);
  pageErrors('Ende');

  console.log(
    `${shots.length} Ansichten in ${Math.round((Date.now() - begin) / 1000)} s ` +
      `(Prüfung ${Math.round(spent.audit / 1000)} s, Bildschirmfotos ${Math.round(spent.screenshot / 1000)} s)`,
  );
  if (README_SHOTS) {
    mkdirSync(README_SHOTS, { recursive: true });
    for (const [view, name] of [
      ['1400x900-middle-activity', 'chat.png'],
      ['1400x900-middle-knowledge', 'knowledge.png'],
      ['1400x900-right-settings', 'settings.png'],
    ]) {
      copyFileSync(shots.find((f) => f.endsWith(`-${view}.png`)), join(README_SHOTS, name));
    }
  }
  assert.deepEqual(problems, []);
});
