// The window with the keyboard alone, on a 1,024×700 screen of its own: the window opens inside the screen;
// two sessions made from "+ Neu" by typing their titles at once, switched between from their rows; the tab
// strip by its arrow keys; each dialog and both palettes opened and closed with Escape, the focus back where
// it was; the message list as one Tab stop with the arrows inside, the skip links to the regions; the focus
// on the replacement of each button that gives way (✏️ and its editor, the chat taken out and back, a save
// that failed) and in the guard rails' form. Only real key presses (WebDriver actions) move the focus; the
// page is read, never clicked, except by the last pass, which opens every view to check the names a screen
// reader hears.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { tmpdir } from 'node:os';
import { startApp, waitFor, waitForStartup } from './lib/harness.mjs';
import { auditNames } from './lib/names_audit.mjs';

const SCREEN = { width: 1024, height: 700 };
const KEY = {
  Tab: '\uE004',
  Enter: '\uE007',
  Escape: '\uE00C',
  Shift: '\uE008',
  Control: '\uE009',
  Alt: '\uE00A',
  Backspace: '\uE003',
  Space: ' ',
  ArrowLeft: '\uE012',
  ArrowRight: '\uE014',
  ArrowUp: '\uE013',
  ArrowDown: '\uE015',
  Home: '\uE011',
  End: '\uE010',
};

// An X server of the screen's size; its number comes back on the descriptor given to -displayfd.
let xvfb;
async function startScreen() {
  xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${SCREEN.width}x${SCREEN.height}x24`, '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
  });
  let text = '';
  xvfb.stdio[3].setEncoding('utf8');
  xvfb.stdio[3].on('data', (d) => (text += d));
  await waitFor(() => text.includes('\n'), { timeout: 15000, what: 'Xvfb' });
  return `:${text.trim()}`;
}

let app;
let display;
before(async () => {
  display = await startScreen();
  app = await startApp({ name: 'keyboard', env: { DISPLAY: display } });
  await waitForStartup(app);
});
after(async () => {
  await app?.quit();
  xvfb?.kill();
});

// ---- real keys ----
async function press(...names) {
  const actions = [];
  for (const n of names) {
    const v = KEY[n] ?? n;
    actions.push({ type: 'keyDown', value: v }, { type: 'keyUp', value: v });
  }
  await app.wd('POST', '/actions', { actions: [{ type: 'key', id: 'kb', actions }] });
}
async function chord(modifier, key) {
  const m = KEY[modifier];
  const k = KEY[key] ?? key;
  await app.wd('POST', '/actions', {
    actions: [{ type: 'key', id: 'kb', actions: [{ type: 'keyDown', value: m }, { type: 'keyDown', value: k }, { type: 'keyUp', value: k }, { type: 'keyUp', value: m }] }],
  });
}
const type = (text) => press(...[...text]);

// What has the focus, as a short description the checks compare.
const focused = () =>
  app.exec(`const e = document.activeElement;
    if (!e || e === document.body) return 'body';
    return [e.tagName.toLowerCase(), e.getAttribute('placeholder') || e.getAttribute('aria-label') || e.getAttribute('title') || e.textContent.trim().slice(0, 40)].join(' ');`);
const focusMatches = (selector, text = null) =>
  app.exec(
    `const e = document.activeElement;
     return !!e && e.matches(arguments[0]) && (arguments[1] === null || e.textContent.replace(/\\s+/g, ' ').trim() === arguments[1] || e.getAttribute('aria-label') === arguments[1]);`,
    selector,
    text,
  );

// Tabs forward until the element has the focus; the number of presses is bounded by the window's controls.
async function tabTo(selector, text = null, { back = false } = {}) {
  const seen = [];
  for (let i = 0; i < 120; i++) {
    if (await focusMatches(selector, text)) return;
    seen.push(await focused());
    if (back) await chord('Shift', 'Tab');
    else await press('Tab');
  }
  assert.fail(`mit Tab nicht erreicht: ${selector} ${text ?? ''} (zuletzt ${seen.slice(0, 30).join(" | ")})`);
}
const waitShown = (selector, what = selector) =>
  waitFor(() => app.exec('return !!document.querySelector(arguments[0]);', selector), { what });
const waitGone = (selector, what = selector) =>
  waitFor(() => app.exec('return !document.querySelector(arguments[0]);', selector), { what: `${what} geschlossen` });
const focusInside = (selector) => app.exec('return !!document.activeElement?.closest(arguments[0]);', selector);
const selectedTitle = () => app.exec("return document.querySelector('.session-item.selected .session-title')?.textContent.trim() ?? null;");

async function newSessionByKeys(title) {
  await tabTo('button.new-session', '+ Neu');
  await press('Enter');
  assert.equal(await focused(), 'input Session-Titel (optional)');
  // the blank in the title goes into the field, not to the toggle behind it
  await type(title);
  await press('Enter');
  await waitFor(async () => (await selectedTitle()) === title, { what: `Session ${title} gewählt` });
  await waitFor(() => focusMatches('.chat-input textarea'), { what: 'Fokus im Chat-Eingabefeld' });
}

test('the window opens inside a 1,024×700 screen', async () => {
  const rect = await app.windowRect();
  assert.ok(rect.x >= 0 && rect.y >= 0, JSON.stringify(rect));
  assert.ok(rect.x + rect.width <= SCREEN.width && rect.y + rect.height <= SCREEN.height, JSON.stringify(rect));
  // the chat's input and the send button are in sight
  const inView = await app.exec(`return ['.chat-input textarea', '.send-button'].every((s) => {
    const r = document.querySelector(s).getBoundingClientRect();
    return r.bottom <= innerHeight && r.right <= innerWidth && r.top >= 0;
  });`);
  assert.ok(inView);
  await app.screenshot('1024x700');
});

test('two sessions from "+ Neu" by typing, switched between from their rows with Enter and Space', async () => {
  await newSessionByKeys('Erste Sitzung');
  await newSessionByKeys('Zweite Sitzung');

  await tabTo('.session-item', null);
  await tabTo('.session-item[aria-label="Erste Sitzung"]');
  await press('Enter');
  await waitFor(async () => (await selectedTitle()) === 'Erste Sitzung', { what: 'Erste Sitzung gewählt' });
  // the row keeps the focus (once its messages are loaded); its delete button comes right after it
  await waitFor(() => focusMatches('.session-item[aria-label="Erste Sitzung"]'), { what: 'Fokus auf der Zeile' });
  await app.screenshot('row-focus');
  await press('Tab');
  assert.ok(await focusMatches('.session-item[aria-label="Erste Sitzung"] .session-delete'));
  await chord('Shift', 'Tab');
  await chord('Shift', 'Tab');
  assert.ok(await focusMatches('.session-item[aria-label="Zweite Sitzung"] .session-delete'), await focused());
  await chord('Shift', 'Tab');
  await press('Space');
  await waitFor(async () => (await selectedTitle()) === 'Zweite Sitzung', { what: 'Zweite Sitzung gewählt' });
  await waitFor(() => focusMatches('.session-item[aria-label="Zweite Sitzung"]'), { what: 'Fokus auf der Zeile' });
  const sessions = await app.invoke('list_sessions', { limit: 50 });
  assert.deepEqual(sessions.value.map((s) => s.title).sort(), ['Erste Sitzung', 'Zweite Sitzung']);
});

test('a project from its form by typing: a folder that is not there is refused, an existing one is taken', async () => {
  await tabTo('button.project-current');
  await press('Enter');
  await tabTo('button.project-add', '+ Projekt hinzufügen');
  await press('Enter');
  assert.equal(await focused(), 'input Projektname');
  await type('Demo');
  await press('Tab');
  await type('/gibt/es/nicht');
  await press('Enter');
  await waitShown('.project-form .form-error', 'Fehler im Projektformular');
  assert.equal(
    await app.exec("return document.querySelector('.project-form .form-error').textContent;"),
    'Projektverzeichnis "/gibt/es/nicht" existiert nicht',
  );
  for (let i = 0; i < '/gibt/es/nicht'.length; i++) await press('\uE003'); // Backspace
  await type(tmpdir());
  await press('Enter');
  await waitFor(() => app.exec("return document.querySelector('.project-current .project-name')?.textContent === 'Demo';"), {
    what: 'Projekt Demo gewählt',
  });
  await waitFor(() => focusMatches('.chat-input textarea'), { what: 'Fokus im Chat-Eingabefeld' });
});

test('the palettes close on Escape and give the focus back; Ctrl+K has one highlighted entry, and its Alt+letters run', async () => {
  await tabTo('.chat-input textarea');
  await chord('Control', 'k');
  await waitShown('.qa-dialog', 'Quick-Actions');
  assert.ok(await focusMatches('.qa-dialog input'));
  // the arrows move the highlight, which the field names as its active entry; Tab goes to that entry, and
  // the arrows there move the focus with the highlight
  const highlight = () =>
    app.exec(`return { shown: document.querySelector('.qa-item.selected')?.id ?? null,
      named: document.querySelector('.qa-dialog input').getAttribute('aria-activedescendant'),
      focus: document.activeElement.id || document.activeElement.tagName.toLowerCase() };`);
  await press('ArrowDown', 'ArrowDown');
  assert.deepEqual(await highlight(), { shown: 'quick-action-2', named: 'quick-action-2', focus: 'input' });
  await press('Tab');
  assert.deepEqual(await highlight(), { shown: 'quick-action-2', named: 'quick-action-2', focus: 'quick-action-2' });
  await press('ArrowDown');
  assert.deepEqual(await highlight(), { shown: 'quick-action-3', named: 'quick-action-3', focus: 'quick-action-3' });
  // the field and the highlighted entry are the palette's stops; Tab goes round them
  await press('Tab');
  assert.ok(await focusMatches('.qa-dialog input'), await focused());
  await chord('Shift', 'Tab');
  assert.equal((await highlight()).focus, 'quick-action-3');
  await press('Escape');
  await waitGone('.qa-dialog', 'Quick-Actions');
  assert.ok(await focusMatches('.chat-input textarea'), await focused());

  // Alt+N, shown beside "Neue Session", makes one
  const count = async () => (await app.invoke('list_sessions', { limit: 50 })).value.length;
  const before = await count();
  await chord('Control', 'k');
  await waitShown('.qa-dialog', 'Quick-Actions');
  assert.equal(await app.exec("return [...document.querySelectorAll('.qa-item')].find((e) => e.textContent.includes('Neue Session'))?.querySelector('kbd')?.textContent;"), 'Alt+N');
  await chord('Alt', 'n');
  await waitGone('.qa-dialog', 'Quick-Actions');
  await waitFor(async () => (await count()) === before + 1, { what: 'neue Session von Alt+N' });
  assert.ok(await focusMatches('.chat-input textarea'), await focused());

  // the slash palette is a list; the input names its highlighted entry
  await type('/');
  await waitShown('.command-palette', 'Slash-Palette');
  const slash = () =>
    app.exec(`const id = document.activeElement.getAttribute('aria-activedescendant');
      const el = id && document.getElementById(id);
      return el ? [id, el.getAttribute('role'), el.closest('[role="listbox"]')?.id, el.classList.contains('selected')] : null;`);
  assert.deepEqual(await slash(), ['slash-command-0', 'option', 'slash-commands', true]);
  await press('ArrowDown');
  assert.deepEqual(await slash(), ['slash-command-1', 'option', 'slash-commands', true]);
  await press('Escape');
  await waitGone('.command-palette', 'Slash-Palette');
  assert.ok(await focusMatches('.chat-input textarea'));
  await press('Backspace');
});

// Opens a tab of the right strip by its keys: Tab to the selected tab, then the arrows.
async function openRightTab(id) {
  await tabTo('.panel-tabs:has([data-tab="agents"]) [role="tab"][aria-selected="true"]');
  await app.screenshot('tab-focus');
  for (let i = 0; i < 12; i++) {
    const at = await app.exec('return document.activeElement?.dataset.tab ?? null;');
    if (at === id) break;
    await press('ArrowRight');
  }
  assert.equal(await app.exec('return document.activeElement?.dataset.tab ?? null;'), id);
  assert.equal(await app.exec(`return document.querySelector('[data-tab="${id}"]').getAttribute('aria-selected');`), 'true');
}

// Opens a dialog from its opener (reached by `reach`, Tab by default), checks that the focus stays inside
// while Tab goes round, runs `inside` in it, closes it with Escape and checks the focus is back on the opener.
async function dialogByKeys(opener, openerText, what, { reach = () => tabTo(opener, openerText), inside = null } = {}) {
  await reach();
  await press('Enter');
  await waitShown('[role="dialog"]', what);
  assert.ok(await focusInside('[role="dialog"]'), `${what}: Fokus nicht im Dialog (${await focused()})`);
  for (let i = 0; i < 12; i++) {
    await press('Tab');
    assert.ok(await focusInside('[role="dialog"]'), `${what}: Fokus verließ den Dialog (${await focused()})`);
  }
  await inside?.();
  await press('Escape');
  await waitGone('[role="dialog"]', what);
  assert.ok(await focusMatches(opener, openerText), `${what}: Fokus nicht zurück (${await focused()})`);
}

// The message list is one Tab stop before the input: Shift+Tab from the input reaches it; the arrows go
// from there to the message and control wanted.
const messages = () => app.exec("return [...document.querySelectorAll('.chat-list > .message:not(.typing-msg)')].length;");
async function toMessage(role) {
  await tabTo('.chat-input textarea');
  await chord('Shift', 'Tab');
  assert.ok(await focusMatches('.chat-list > .message'), `Shift+Tab von der Eingabe: ${await focused()}`);
  for (let i = 0; i < 40 && !(await focusMatches(`.chat-list > .message.${role}`)); i++) await press('ArrowUp');
  assert.ok(await focusMatches(`.chat-list > .message.${role}`), await focused());
}
async function toMessageControl(role, name) {
  await toMessage(role);
  for (let i = 0; i < 8 && !(await focusMatches('button', name)); i++) await press('ArrowRight');
  assert.ok(await focusMatches('.chat-list > .message button', name), `${name}: ${await focused()}`);
}
const waitIdle = () => waitFor(() => app.exec("return !!document.querySelector('.status-dot.idle');"), { timeout: 20000, what: 'Bereit' });
async function ask(text) {
  const before = await messages();
  await tabTo('.chat-input textarea');
  await type(text);
  await press('Enter');
  await waitFor(async () => (await messages()) >= before + 2, { timeout: 20000, what: `Antwort auf ${text}` });
  await waitIdle();
}

test('each dialog takes the focus, keeps it, closes on Escape and gives it back to its opener', async () => {
  // the tab strip's keys: Home and End reach both ends
  await openRightTab('context');
  await press('End');
  assert.equal(await app.exec('return document.activeElement?.dataset.tab ?? null;'), 'settings');
  await press('Home');
  assert.equal(await app.exec('return document.activeElement?.dataset.tab ?? null;'), 'agents');

  await openRightTab('context');
  await dialogByKeys('button.add', '+ Eintrag hinzufügen', 'Sticky-Context-Dialog');

  // a message's "Das merken": the chat's own dialog; a save that fails (no knowledge base here) leaves the
  // focus on its button
  await ask('Hallo');
  await waitShown('.message .action-btn[title="Das merken"]', 'Antwort mit 💡');
  await dialogByKeys('.action-btn[title="Das merken"]', null, 'Das-merken-Dialog', {
    reach: () => toMessageControl('assistant', 'Das merken'),
    inside: async () => {
      await tabTo('#rem-title');
      await type('Gruss');
      await tabTo('.remember-dialog .btn-primary', 'In Wissensbasis speichern');
      await press('Enter');
      await waitShown('.remember-dialog .form-error', 'Fehler beim Speichern');
      await waitFor(() => focusMatches('.remember-dialog .btn-primary', 'In Wissensbasis speichern'), {
        what: 'Fokus nach dem Fehlschlag auf dem Knopf',
      });
    },
  });

  await openRightTab('settings');
  await tabTo('button.category', 'ℹ️ Über');
  await press('Enter');
  await dialogByKeys('button', '🔄 Nach Updates suchen', 'Update-Dialog', {
    inside: async () => {
      // what went wrong, as a sentence, without the machine's folders
      const text = await waitFor(() => app.exec("return document.querySelector('.update-error')?.textContent ?? null;"), { what: 'Update-Fehler' });
      assert.match(text, /^Es ist kein Update-Server eingerichtet\. /);
      assert.doesNotMatch(text, /\/\w/);
    },
  });
});

// Tab presses from the focused element until `done`; the count, or null when not reached.
async function tabsUntil(done, { back = false, limit = 150 } = {}) {
  for (let i = 1; i <= limit; i++) {
    if (back) await chord('Shift', 'Tab');
    else await press('Tab');
    if (await done()) return i;
  }
  return null;
}

test('the message list costs one Tab stop, however long; the arrows go through it; the skip links reach each region', async () => {
  await ask('Zweite Frage');
  // the whole round of the window's Tab stops, from the input back to it
  const round = () => tabsUntil(() => focusMatches('.chat-input textarea'));
  await tabTo('.chat-input textarea');
  const stops = await round();
  assert.ok(stops !== null, 'Tab-Runde zurück zur Eingabe');
  await ask('Dritte Frage');
  assert.ok((await messages()) >= 6);
  await tabTo('.chat-input textarea');
  assert.equal(await round(), stops, 'zwei Nachrichten mehr, gleich viele Tab-Stopps');

  // from the input: one Shift+Tab to the newest message, one more to the chat's header; the middle pane's
  // tab strip a few Tabs on
  await tabTo('.chat-input textarea');
  assert.equal(await tabsUntil(() => focusMatches('.chat-list > .message:last-of-type'), { back: true, limit: 1 }), 1);
  assert.equal(await tabsUntil(() => focusMatches('.detach-btn'), { back: true, limit: 1 }), 1, await focused());
  await tabTo('.chat-input textarea');
  const middle = 'section[aria-label="Mittlerer Bereich"] [role="tab"][aria-selected="true"]';
  const toMiddle = await tabsUntil(() => focusMatches(middle), { limit: 6 });
  assert.ok(toMiddle !== null && toMiddle <= 4, `Tabs zum mittleren Bereich: ${toMiddle}`);

  // the arrows: up and down through the messages, Home and End to the ends, right and left through a
  // message's controls and back to it
  await toMessage('assistant');
  const at = () => app.exec("const e = document.activeElement; return [...e.parentElement.children].indexOf(e);");
  const newest = await at();
  await press('ArrowUp');
  assert.equal(await at(), newest - 1);
  assert.ok(await focusMatches('.chat-list > .message.user[aria-label^="Du, "]'), await focused());
  await press('Home');
  assert.equal(await at(), 0);
  await press('End');
  assert.equal(await at(), newest);
  await press('ArrowRight');
  assert.ok(await focusMatches('.chat-list > .message:last-of-type button'), await focused());
  // the control reached is the list's Tab stop now: Tab leaves the list, Shift+Tab comes back to it
  await press('Tab');
  assert.ok(await focusMatches('.chat-input textarea'), await focused());
  await chord('Shift', 'Tab');
  assert.ok(await focusMatches('.chat-list > .message:last-of-type button'), await focused());
  await press('ArrowLeft');
  assert.ok(await focusMatches('.chat-list > .message:last-of-type'), await focused());
  await app.screenshot('message-focus');

  // the skip links are the window's first stops, before the title bar's button
  const regions = [
    ['Zur Eingabe', '.chat-input textarea'],
    ['Zu den Sessions', 'aside.session-sidebar *'],
    ['Zum mittleren Bereich', middle],
    ['Zum rechten Bereich', 'section[aria-label="Rechter Bereich"] [role="tab"][aria-selected="true"]'],
  ];
  for (const [label, where] of regions) {
    await tabTo('.skip-links button', label, { back: true });
    await app.screenshot('skip-link');
    await press('Enter');
    assert.ok(await focusMatches(where), `${label}: ${await focused()}`);
  }
  await tabTo('.presentation-btn', null, { back: true });
  await chord('Shift', 'Tab');
  assert.ok(await focusMatches('.skip-links button', 'Zum rechten Bereich'), await focused());

  // a pane border is a named separator with its value; the arrows move it
  await tabTo('[role="separator"][aria-label="Breite zwischen Chat und Mittlerer Bereich"]');
  const share = () => app.exec('return Number(document.activeElement.getAttribute("aria-valuenow"));');
  const was = await share();
  await press('ArrowRight');
  await waitFor(async () => (await share()) > was, { what: 'Rand nach rechts' });
  await press('ArrowLeft');
  await waitFor(async () => (await share()) <= was, { what: 'Rand zurück' });
});

test('✏️ puts the focus in the edit box, Escape there cancels and gives it back to the ✏️', async () => {
  await toMessageControl('user', 'Bearbeiten');
  const text = await app.exec('return document.activeElement.closest(".message").querySelector(".plain").textContent;');
  await press('Enter');
  await waitFor(() => focusMatches('.message .edit-box textarea'), { what: 'Fokus im Bearbeiten-Feld' });
  await type(' geändert');
  await press('Escape');
  await waitGone('.message .edit-box', 'Bearbeiten');
  assert.ok(await focusMatches('.chat-list > .message button', 'Bearbeiten'), await focused());
  assert.equal(await app.exec('return document.activeElement.closest(".message").querySelector(".plain").textContent;'), text);
});

test('a button that gives way hands the focus to its counterpart: the chat taken out and brought back', async () => {
  await tabTo('.detach-btn');
  await press('Enter');
  await waitShown('.chat-placeholder .reattach', 'Zurückholen');
  await waitFor(() => focusMatches('.reattach'), { what: 'Fokus auf Zurückholen' });
  await press('Enter');
  await waitShown('.chat-input textarea', 'Chat zurück');
  await waitFor(() => focusMatches('.detach-btn'), { what: 'Fokus auf ⧉' });
  await waitFor(async () => (await app.wd('GET', '/window/handles')).length === 1, { what: 'Chat-Fenster geschlossen' });
});

test('"+ Regel" works like the sidebar\'s forms: its first field takes the focus and the keys, Escape gives it back', async () => {
  await openRightTab('guards');
  await tabTo('button.toggle', '+ Regel');
  await press('Enter');
  await waitFor(() => focusMatches('input[aria-label="Pattern"]'), { what: 'Fokus im Pattern-Feld' });
  // the blanks go into the field, not to the button that opened the form
  await type('npm install *');
  assert.equal(await app.exec('return document.activeElement.value;'), 'npm install *');
  assert.ok(await app.exec("return !!document.querySelector('.form input[aria-label=\"Pattern\"]');"), 'Formular offen');
  await press('Tab');
  assert.ok(await focusMatches('input[aria-label="Tool"]'), await focused());
  await press('Escape');
  await waitGone('input[aria-label="Pattern"]', 'Regel-Formular');
  assert.ok(await focusMatches('button.toggle', '+ Regel'), await focused());
});

// Every tab of both strips, the sections and categories inside them, the forms and palettes.
test('every control in sight has a name in words, every field a label, every tab its panel', async () => {
  const found = [];
  const pass = async (view) => found.push(...(await auditNames(app)).map((f) => ({ view, ...f })));
  const click = (selector, text = null) =>
    app.exec(
      `const el = [...document.querySelectorAll(arguments[0])].find((e) => arguments[1] === null || e.textContent.trim() === arguments[1]);
       el?.click(); return !!el;`,
      selector,
      text,
    );
  const loaded = () => waitFor(() => app.exec("return !document.querySelector('.panel-loading');"), { what: 'Panel geladen' });
  await pass('Start');
  const tabs = await app.exec("return [...document.querySelectorAll('[role=\"tab\"][data-tab]')].map((t) => t.dataset.tab);");
  for (const id of tabs) {
    await click(`[data-tab="${id}"]`);
    await loaded();
    await pass(id);
    if (id === 'programs') {
      for (const section of ['playwright', 'dbus', 'xvfb', 'ide']) {
        await click(`button[data-section="${section}"]`);
        await pass(`programs/${section}`);
      }
    }
    if (id === 'settings') {
      const categories = await app.exec("return [...document.querySelectorAll('button.category')].map((b) => b.textContent.trim());");
      for (const c of categories) {
        await click('button.category', c);
        await pass(`settings/${c}`);
      }
    }
    if (id === 'guards') {
      await click('button.toggle', '+ Regel');
      await pass('guards/Formular');
    }
    if (id === 'context') {
      await click('button.add', '+ Eintrag hinzufügen');
      await waitShown('[role="dialog"]', 'Sticky-Context-Dialog');
      await pass('context/Dialog');
      await press('Escape');
      await waitGone('[role="dialog"]', 'Sticky-Context-Dialog');
    }
  }
  await click('button.project-current');
  await click('button.project-add');
  await pass('Projekte');
  await click('button.new-session', '+ Neu');
  await pass('Session-Formular');
  await click('.message .action-btn[title="Das merken"]');
  await waitShown('[role="dialog"]', 'Das-merken-Dialog');
  await pass('Das merken');
  await press('Escape');
  await waitGone('[role="dialog"]', 'Das-merken-Dialog');
  await click('.message .action-btn[title="Bearbeiten"]');
  await pass('Bearbeiten');
  await press('Escape');
  await tabTo('.chat-input textarea');
  await chord('Control', 'k');
  await waitShown('.qa-dialog', 'Quick-Actions');
  await pass('Quick-Actions');
  await press('Escape');
  await type('/');
  await waitShown('.command-palette', 'Slash-Palette');
  await pass('Slash-Palette');
  await press('Escape', 'Backspace');
  assert.deepEqual(found, []);
});

test('the window class is the one the desktop entry names', async () => {
  const found = await new Promise((resolve) => {
    const p = spawn('xdotool', ['search', '--class', '^Velmora$'], { env: { ...process.env, DISPLAY: display } });
    let out = '';
    p.stdout.on('data', (d) => (out += d));
    p.on('close', () => resolve(out.trim()));
    p.on('error', () => resolve(''));
  });
  assert.notEqual(found, '', 'kein Fenster der Klasse Velmora');
});
