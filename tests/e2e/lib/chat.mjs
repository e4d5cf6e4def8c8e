// What the chat scenarios do as a user: type and press Enter, wait for "Arbeitet..." and "Bereit", make and open
// sessions in the sidebar, and read what the store and the bridge's record hold.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { waitFor, clickElement } from './harness.mjs';

// A home that outlives one app, so a restart finds what the first run stored, in the users' environment (an
// hour ahead of UTC in winter, German number and date forms), with the bridge recording what it receives.
// The stand-in streams a piece every `delayMs`. Gives { root, record, env }; the caller removes root.
export function usersHome(name, delayMs) {
  const root = mkdtempSync(join(tmpdir(), `velmora-${name}-e2e-`));
  const record = join(root, 'received.jsonl');
  const env = {
    HOME: join(root, 'home'),
    XDG_DATA_HOME: join(root, 'data'),
    XDG_CONFIG_HOME: join(root, 'config'),
    XDG_CACHE_HOME: join(root, 'cache'),
    TZ: 'Europe/Berlin',
    LANG: 'de_DE.UTF-8',
    LC_ALL: '',
    RIROVA_BRIDGE_RECORD: record,
    RIROVA_STANDIN_DELAY_MS: String(delayMs),
  };
  mkdirSync(env.HOME, { recursive: true });
  return { root, record, env };
}

// Types into the chat input and presses Enter, in one go in the page (as fast as a user typing ahead).
export const typeAndEnter = (app, ...texts) =>
  app.exec(
    `const el = document.querySelector('.chat-input textarea');
     for (const t of arguments[0]) {
       el.value = t;
       el.dispatchEvent(new Event('input', { bubbles: true }));
       el.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
     }
     return true;`,
    texts,
  );

export const setInput = (app, text) =>
  app.exec(
    "const el = document.querySelector('.chat-input textarea'); el.value = arguments[0]; el.dispatchEvent(new Event('input', { bubbles: true })); return true;",
    text,
  );

export const inputValue = (app) => app.exec("return document.querySelector('.chat-input textarea').value;");

export const idle = (app, what, timeout = 60000) =>
  waitFor(() => app.exec("return !!document.querySelector('.status-dot.idle') && !document.querySelector('.queued-pill');"), {
    timeout,
    what,
  });

export const working = (app) =>
  waitFor(() => app.exec("return !!document.querySelector('.status-dot.active');"), { what: 'Arbeitet...' });

export const queued = (app) => waitFor(() => app.exec("return !!document.querySelector('.queued-pill');"), { what: 'Queue' });

const selectedIs = (app, title) =>
  app.exec("return document.querySelector('.session-item.selected .session-title')?.textContent.trim() === arguments[0];", title);

export async function selectSession(app, title) {
  assert.ok(await clickElement(app, '.session-item .session-title', title), `Session ${title} in der Seitenleiste`);
  await waitFor(() => selectedIs(app, title), { what: `${title} ausgewählt` });
}

export async function newSession(app, title) {
  assert.ok(await clickElement(app, '.new-session'));
  await app.exec(
    `const el = document.querySelector('input[placeholder="Session-Titel (optional)"]'); el.value = arguments[0];
     el.dispatchEvent(new Event('input', { bubbles: true })); return true;`,
    title,
  );
  assert.ok(await clickElement(app, '.session-form button', 'Erstellen'));
  await waitFor(() => selectedIs(app, title), { what: `neue Session ${title}` });
}

export async function call(app, cmd, args) {
  const r = await app.invoke(cmd, args);
  if (!r.ok) throw new Error(`${cmd}: ${r.error}`);
  return r.value;
}

export const sessionByTitle = async (app, title) => (await call(app, 'list_sessions', { limit: 50 })).find((s) => s.title === title);
export const stored = async (app, title) => call(app, 'load_messages', { sessionId: (await sessionByTitle(app, title)).id });

// The lines the bridge received (RIROVA_BRIDGE_RECORD).
export function recorded(file) {
  return existsSync(file) ? readFileSync(file, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)) : [];
}
export const sentMessages = (file) => recorded(file).filter((l) => l.command === 'message');
