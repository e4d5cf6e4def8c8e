// The chat as a user meets it: a project and a session from the sidebar, a message whose answer streams in
// with a tool call, the chat detached into its own window and brought back, and after a restart the same
// conversation and the same pane layout.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { tmpdir } from 'node:os';
import { startApp, waitFor, sleep, waitForStartup, clickElement } from './lib/harness.mjs';

// One home for both runs, so the second start finds what the first one stored.
const root = mkdtempSync(join(tmpdir(), 'velmora-chat-e2e-'));
const env = {
  HOME: join(root, 'home'),
  XDG_DATA_HOME: join(root, 'data'),
  XDG_CONFIG_HOME: join(root, 'config'),
  XDG_CACHE_HOME: join(root, 'cache'),
  RIROVA_STANDIN_DELAY_MS: '20',
};
mkdirSync(env.HOME, { recursive: true });
const projectDir = join(root, 'projekt');
mkdirSync(projectDir, { recursive: true });

let app;
before(async () => {
  app = await startApp({ name: 'chat', env });
  await waitForStartup(app);
});
after(async () => {
  await app?.quit();
  rmSync(root, { recursive: true, force: true });
});


const click = clickElement;
const fill = (a, selector, value) =>
  a.exec(
    `const el = document.querySelector(arguments[0]); el.value = arguments[1];
     el.dispatchEvent(new Event('input', { bubbles: true })); return true;`,
    selector,
    value,
  );
const messages = (a) =>
  a.exec(`return [...document.querySelectorAll('.chat-messages .message')].map((m) => ({
      role: m.classList.contains('user') ? 'user' : m.classList.contains('assistant') ? 'assistant' : 'system',
      text: m.querySelector('.message-content').textContent.trim() }));`);
const paneSizes = (a) =>
  a.exec(`return [...document.querySelectorAll('.main-page [data-pane]')].map((p) => Math.round(p.getBoundingClientRect().width));`);

let layoutBefore;
// the streamed answer as it was drawn at its end
let answerHtml;

test('a project and a session from the sidebar', async () => {
  assert.ok(await click(app, '.project-current'));
  assert.ok(await click(app, '.project-add'));
  await fill(app, 'input[placeholder="Projektname"]', 'Testprojekt');
  await fill(app, 'input[placeholder="Verzeichnis (/mnt/...)"]', projectDir);
  assert.ok(await click(app, '.project-form button', 'Anlegen'));
  await waitFor(() => app.exec("return document.querySelector('.project-current .project-name')?.textContent === 'Testprojekt';"), {
    what: 'aktuelles Projekt',
  });

  assert.ok(await click(app, '.new-session'));
  await fill(app, 'input[placeholder="Session-Titel (optional)"]', 'E2E-Gespräch');
  assert.ok(await click(app, '.session-form button', 'Erstellen'));
  await waitFor(() => app.exec("return document.querySelector('.session-item.selected .session-title')?.textContent === 'E2E-Gespräch';"), {
    what: 'neue Session ausgewählt',
  });
});

test('a message streams its answer and its tool call shows in the activity panel', async () => {
  // the edit button of the question is hidden while the agent works (the chat's style sheet)
  await app.exec(`window.__sawWorking = false; window.__editShownWhileWorking = false;
    new MutationObserver(() => {
      if (!document.querySelector('.status-dot.active')) return;
      window.__sawWorking = true;
      const edit = document.querySelector('.chat-messages .message.user [title="Bearbeiten"]');
      if (edit && getComputedStyle(edit).visibility !== 'hidden') window.__editShownWhileWorking = true;
    }).observe(document.querySelector('.titlebar'), { childList: true, subtree: true });`);
  await fill(app, '.chat-input textarea', 'Bitte nutze ein Werkzeug für die Dateien');
  await app.exec("document.querySelector('.chat-input textarea').dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));");
  // the status may pass "Arbeitet..." faster than a poll can see it; a page-side observer notes it
  await waitFor(() => app.exec("return document.querySelectorAll('.activity-panel .activity-row').length > 0;"), {
    what: 'Tool-Aufruf in der Aktivität',
  });
  await waitFor(() => app.exec("return !!document.querySelector('.status-dot.idle');"), { timeout: 20000, what: 'Bereit' });
  assert.equal(await app.exec('return window.__sawWorking;'), true, 'the title bar showed "Arbeitet..."');
  assert.equal(await app.exec('return window.__editShownWhileWorking;'), false, 'no edit button while the agent works');
  assert.equal(
    await app.exec(`return getComputedStyle(document.querySelector('.chat-messages .message.user [title="Bearbeiten"]')).visibility;`),
    'visible',
  );
  answerHtml = await app.exec(`return [...document.querySelectorAll('.chat-messages .message.assistant .markdown')].at(-1).innerHTML;`);
  const list = await messages(app);
  assert.equal(list.length, 2, JSON.stringify(list));
  assert.deepEqual(list[0], { role: 'user', text: 'Bitte nutze ein Werkzeug für die Dateien' });
  assert.equal(list[1].role, 'assistant');
  assert.ok(list[1].text.length > 0, 'the answer has text');
  const footer = await app.exec("return document.querySelector('.footer').textContent.replace(/\\s+/g, ' ');");
  assert.match(footer, /1 Antwort\b/);
  assert.doesNotMatch(footer, /Token: 0 in/);
  await app.screenshot('answer');

  // the answer and the totals are stored in this session
  const stored = await app.execAsync(`
    const s = await window.__VELMORA__.invoke('get_active_session');
    const m = await window.__VELMORA__.invoke('load_messages', { sessionId: s.id });
    return { title: s.title, count: s.message_count, tokens: s.token_input + s.token_output, roles: m.map((x) => x.role) };`);
  assert.equal(stored.value.title, 'E2E-Gespräch');
  assert.equal(stored.value.count, 1);
  assert.ok(stored.value.tokens > 0);
  assert.deepEqual(stored.value.roles, ['user', 'assistant']);
});

test('the chat detaches into its own window and comes back', async () => {
  const main = await app.wd('GET', '/window');
  assert.ok(await click(app, '.detach-btn'));
  await waitFor(() => app.exec("return document.querySelector('.main-page').textContent.includes('Chat ist herausgelöst');"), {
    what: 'Platzhalter',
  });
  const handles = await waitFor(async () => {
    const h = await app.wd('GET', '/window/handles');
    return h.length === 2 ? h : null;
  }, { what: 'Chat-Fenster' });
  await app.screenshot('detached-main');

  await app.wd('POST', '/window', { handle: handles.find((h) => h !== main) });
  await waitFor(() => app.exec("return location.pathname === '/chat-window' && document.querySelectorAll('.detached-chat .message').length === 2;"), {
    timeout: 15000,
    what: 'Nachrichten im Chat-Fenster',
  });
  assert.equal(await app.exec('return window.__VELMORA__.label;'), 'chat-detached');
  assert.equal(await app.exec('return document.documentElement.classList.contains("detached-window");'), true);
  await app.screenshot('detached-window');
  // the click closes this window: let the script return first
  await app.exec("setTimeout(() => document.querySelector('[title=\"Zurueck ins Hauptfenster\"]').click(), 50); return true;");

  await app.wd('POST', '/window', { handle: main });
  await waitFor(() => app.exec("return !!document.querySelector('.chat-panel') && document.querySelectorAll('.chat-messages .message').length === 2;"), {
    what: 'Chat zurück im Hauptfenster',
  });
  await waitFor(async () => (await app.wd('GET', '/window/handles')).length === 1, { what: 'Chat-Fenster geschlossen' });
});

test('after a restart the conversation and the pane layout are there again', async () => {
  // move the first divider a little with the keyboard, as a user may drag it
  const defaults = await paneSizes(app);
  await app.exec(`const r = document.querySelector('.resizer'); r.focus();
    for (let i = 0; i < 3; i++) r.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowRight', bubbles: true }));`);
  await sleep(500);
  layoutBefore = await paneSizes(app);
  assert.equal(layoutBefore.length, 4);
  assert.ok(layoutBefore[0] > defaults[0], `the sidebar grew: ${defaults} → ${layoutBefore}`);
  await app.quit();

  app = await startApp({ name: 'chat-restart', env });
  await waitForStartup(app);
  await waitFor(async () => (await messages(app)).length === 2, { timeout: 15000, what: 'gespeicherte Nachrichten' });
  const list = await messages(app);
  assert.deepEqual(list[0], { role: 'user', text: 'Bitte nutze ein Werkzeug für die Dateien' });
  assert.equal(list[1].role, 'assistant');
  // drawn from its stored text, it looks exactly as it did at the end of its stream
  assert.equal(await app.exec(`return document.querySelector('.chat-messages .message.assistant .markdown').innerHTML;`), answerHtml);
  assert.equal(await app.exec("return document.querySelector('.session-item.selected .session-title')?.textContent;"), 'E2E-Gespräch');
  const footer = await app.exec("return document.querySelector('.footer').textContent.replace(/\\s+/g, ' ');");
  assert.match(footer, /1 Antwort\b/);
  const layoutAfter = await paneSizes(app);
  assert.equal(layoutAfter.length, 4);
  layoutAfter.forEach((w, i) => assert.ok(Math.abs(w - layoutBefore[i]) <= 2, `pane ${i}: ${w} vs ${layoutBefore[i]}`));
  await app.screenshot('restarted');
});
