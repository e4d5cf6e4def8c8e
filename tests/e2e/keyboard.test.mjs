// The window with the keyboard alone, on a 1,024×700 screen of its own: the window opens inside the screen;
// two sessions made from "+ Neu" by typing their titles at once, switched between from their rows; the tab
// strip by its arrow keys; each dialog and both palettes opened and closed with Escape, the focus back where
// it was. Only real key presses (WebDriver actions) move the focus; the page is read, never clicked.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { tmpdir } from 'node:os';
import { startApp, waitFor, waitForStartup } from './lib/harness.mjs';

const SCREEN = { width: 1024, height: 700 };
const KEY = {
  Tab: '\uE004',
  Enter: '\uE007',
  Escape: '\uE00C',
  Shift: '\uE008',
  Control: '\uE009',
  Space: ' ',
  ArrowLeft: '\uE012',
  ArrowRight: '\uE014',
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

test('the palettes close on Escape from any element inside and give the focus back', async () => {
  await tabTo('.chat-input textarea');
  await chord('Control', 'k');
  await waitShown('.qa-dialog', 'Quick-Actions');
  assert.ok(await focusMatches('.qa-dialog input'));
  // Tab stays inside the palette, round its end
  for (let i = 0; i < 40; i++) {
    await press('Tab');
    assert.ok(await focusInside('.qa-dialog'), `Fokus verließ die Palette: ${await focused()}`);
  }
  assert.ok(!(await focusMatches('.qa-dialog input')), 'Fokus auf einem Eintrag');
  await press('Escape');
  await waitGone('.qa-dialog', 'Quick-Actions');
  assert.ok(await focusMatches('.chat-input textarea'), await focused());

  await type('/');
  await waitShown('.command-palette', 'Slash-Palette');
  await press('Escape');
  await waitGone('.command-palette', 'Slash-Palette');
  assert.ok(await focusMatches('.chat-input textarea'));
  await press('\uE003'); // Backspace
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

async function dialogByKeys(opener, openerText, what) {
  await tabTo(opener, openerText);
  await press('Enter');
  await waitShown('[role="dialog"]', what);
  assert.ok(await focusInside('[role="dialog"]'), `${what}: Fokus nicht im Dialog (${await focused()})`);
  for (let i = 0; i < 12; i++) {
    await press('Tab');
    assert.ok(await focusInside('[role="dialog"]'), `${what}: Fokus verließ den Dialog (${await focused()})`);
  }
  await press('Escape');
  await waitGone('[role="dialog"]', what);
  assert.ok(await focusMatches(opener, openerText), `${what}: Fokus nicht zurück (${await focused()})`);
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

  // a message's "Das merken": the chat's own dialog
  await tabTo('.chat-input textarea');
  await type('Hallo');
  await press('Enter');
  await waitShown('.message .action-btn[title="Das merken"]', 'Antwort mit 💡');
  await waitFor(() => app.exec("return !!document.querySelector('.status-dot.idle');"), { timeout: 20000, what: 'Bereit' });
  await dialogByKeys('.action-btn[title="Das merken"]', null, 'Das-merken-Dialog');

  await openRightTab('settings');
  await tabTo('button.category', 'ℹ️ Über');
  await press('Enter');
  await dialogByKeys('button', '🔄 Nach Updates suchen', 'Update-Dialog');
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
