// Messages stay in their session, in the users' own time zone and locale: fast presses on an empty app, the
// agent conversation each session continues, the sidebar's order, a queue across a session switch and a
// stop, an Escape that only closes the slash palette, and a stopped answer after a restart.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { startApp, waitFor, sleep, waitForStartup, clickElement } from './lib/harness.mjs';
import * as chat from './lib/chat.mjs';

// One home for both runs, so the restart finds what the first run stored. Slow enough for a text to be queued,
// a stop to cut an answer, and an Escape to come mid-answer.
const { root, record, env } = chat.usersHome('sessions', 250);

const received = () => chat.recorded(record);
const sentMessages = () => chat.sentMessages(record);

let app;
before(async () => {
  app = await startApp({ name: 'sessions', env });
  await waitForStartup(app);
});
after(async () => {
  await app?.quit();
  rmSync(root, { recursive: true, force: true });
});

const call = (cmd, args) => chat.call(app, cmd, args);
const click = (selector, text) => clickElement(app, selector, text);
const typeAndEnter = (...texts) => chat.typeAndEnter(app, ...texts);
const inputValue = () => chat.inputValue(app);
const idle = (what) => chat.idle(app, what);
const working = () => chat.working(app);
const shownTitles = () => app.exec("return [...document.querySelectorAll('.session-item .session-title')].map((e) => e.textContent.trim());");
const selectSession = (title) => chat.selectSession(app, title);
const newSession = (title) => chat.newSession(app, title);
const sessionByTitle = (title) => chat.sessionByTitle(app, title);
const stored = (title) => chat.stored(app, title);

let titleA; // the session the first message made, under its automatic title
const FAST = ['Schnell eins', 'Schnell zwei', 'Schnell drei', 'Schnell vier', 'Schnell fünf'];

test('five quick Enter presses on an empty app make one session holding the five messages in order', async () => {
  assert.deepEqual(await call('list_sessions', { limit: 50 }), []);
  await typeAndEnter(...FAST);
  assert.equal(await inputValue(), '');
  const sessions = await waitFor(async () => {
    const all = await call('list_sessions', { limit: 50 });
    if (all.length === 0) return null;
    if (all.length > 1) return all;
    const answers = (await call('load_messages', { sessionId: all[0].id })).filter((m) => m.role === 'assistant');
    return answers.length === 5 ? all : null;
  }, { timeout: 60000, what: 'fünf gespeicherte Antworten' });
  await idle('Bereit');
  assert.equal(sessions.length, 1, JSON.stringify(sessions.map((s) => s.title)));
  const list = await call('load_messages', { sessionId: sessions[0].id });
  assert.deepEqual(list.filter((m) => m.role === 'user').map((m) => m.content), FAST);
  assert.equal(list.filter((m) => m.role === 'assistant').length, 5);
  assert.deepEqual(sentMessages().map((l) => l.message), FAST);
  // stored times are UTC, whatever the zone
  assert.match(sessions[0].updated_at, /\+00:00$/);
  assert.match(sessions[0].created_at, /\+00:00$/);
  titleA = sessions[0].title;
});

test('the second message of B resumes B\'s agent conversation, and the sidebar lists B first', async () => {
  await newSession('B');
  await typeAndEnter('B eins');
  await idle('Antwort in B');
  await selectSession(titleA);
  await typeAndEnter('A noch eins');
  await idle('Antwort in A');
  // a session created after both: its local-time stamp used to sort above answers of the last hour
  await newSession('C');
  await selectSession('B');
  const b = await sessionByTitle('B');
  assert.ok(b.rirova_session_id, 'B has an agent conversation');
  const a = await sessionByTitle(titleA);
  assert.notEqual(a.rirova_session_id, b.rirova_session_id);
  const before = sentMessages().length;
  await typeAndEnter('B zwei');
  await waitFor(() => sentMessages().length > before, { what: 'Zeile an die Bridge' });
  const line = sentMessages().at(-1);
  assert.equal(line.message, 'B zwei');
  assert.equal(line.resumeSessionId, b.rirova_session_id);
  await idle('Antwort auf B zwei');
  assert.deepEqual((await call('list_sessions', { limit: 50 })).map((s) => s.title), ['B', 'C', titleA]);
  // the sidebar reads the list when the page loads
  await app.wd('POST', '/refresh', {});
  await waitForStartup(app);
  await waitFor(async () => (await shownTitles()).length === 3, { what: 'Seitenleiste' });
  assert.deepEqual(await shownTitles(), ['B', 'C', titleA]);
  assert.equal(await app.exec("return document.querySelector('.session-item.selected .session-title')?.textContent.trim();"), 'B');
});

test('a queued text followed by a session switch is answered in its own session, never in the other one', async () => {
  await typeAndEnter('B lange Frage');
  await working();
  await typeAndEnter('wartet auf B');
  await waitFor(() => app.exec("return !!document.querySelector('.queued-pill');"), { what: 'Queue' });
  await selectSession(titleA);
  // the answer in B ends meanwhile; then the text goes out in B, whose conversation it continues
  await waitFor(async () => (await stored('B')).some((m) => m.role === 'assistant' && m.content.includes('wartet auf B')), {
    timeout: 30000,
    what: 'Antwort auf den wartenden Text in B',
  });
  const line = sentMessages().find((l) => l.message === 'wartet auf B');
  assert.equal(line.resumeSessionId, (await sessionByTitle('B')).rirova_session_id);
  for (const title of [titleA, 'C']) {
    assert.ok(!(await stored(title)).some((m) => m.content.includes('wartet auf B')), `not stored in ${title}`);
  }
  const inB = (await stored('B')).slice(-4);
  assert.deepEqual(inB.map((m) => m.role), ['user', 'assistant', 'user', 'assistant']);
  assert.equal(inB[2].content, 'wartet auf B');
  assert.equal(await inputValue(), '');
  await selectSession('B');
  await idle('Bereit in B');
  assert.equal(await inputValue(), '');
});

test('Escape in the slash palette leaves the agent working', async () => {
  await idle('Bereit');
  const stops = () => received().filter((l) => l.command === 'stop').length;
  const stopsBefore = stops();
  await typeAndEnter('B mit Palette');
  await working();
  await app.exec(
    "const el = document.querySelector('.chat-input textarea'); el.value = '/he'; el.dispatchEvent(new Event('input', { bubbles: true })); return true;",
  );
  await waitFor(() => app.exec("return !!document.querySelector('.command-palette');"), { what: 'Slash-Palette' });
  await app.exec(
    "document.querySelector('.chat-input textarea').dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true })); return true;",
  );
  await waitFor(() => app.exec("return !document.querySelector('.command-palette');"), { what: 'Palette zu' });
  assert.equal(await app.exec("return !!document.querySelector('.status-dot.active');"), true, 'still working');
  await app.exec(
    "const el = document.querySelector('.chat-input textarea'); el.value = ''; el.dispatchEvent(new Event('input', { bubbles: true })); return true;",
  );
  await idle('Antwort fertig');
  assert.equal(stops(), stopsBefore, 'no stop was sent');
  const last = (await stored('B')).at(-1);
  assert.equal(last.role, 'assistant');
  assert.match(last.content, /Fertig\./);
  assert.doesNotMatch(last.content, /Antwort gestoppt/);
});

test('a queued text followed by ⏹ is not sent, and the stopped answer is still there after a restart', async () => {
  await typeAndEnter('B wird gestoppt');
  await waitFor(
    () => app.exec("const m = [...document.querySelectorAll('.chat-messages .message.assistant')].at(-1); return !!m && m.textContent.includes('„B wird gestoppt“');"),
    { what: 'Antwort beginnt' },
  );
  await typeAndEnter('nach dem Stopp nicht senden');
  await waitFor(() => app.exec("return !!document.querySelector('.queued-pill');"), { what: 'Queue' });
  assert.ok(await click('[aria-label="Aktive Agents stoppen"]'));
  await waitFor(() => app.exec("return !!document.querySelector('.status-dot.idle');"), { what: 'gestoppt' });
  await sleep(3000);
  assert.ok(!sentMessages().some((l) => l.message === 'nach dem Stopp nicht senden'), 'the queued text was not sent');
  const list = await stored('B');
  assert.ok(!list.some((m) => m.content === 'nach dem Stopp nicht senden'));
  const last = list.at(-1);
  assert.equal(last.role, 'assistant');
  assert.match(last.content, /Nachricht erhalten: „B wird gestoppt“/);
  assert.match(last.content, /Antwort gestoppt/);
  assert.deepEqual(Object.keys(last), ['id', 'session_id', 'role', 'content', 'model', 'agent_id', 'timestamp']);

  await app.quit();
  app = await startApp({ name: 'sessions-restart', env });
  await waitForStartup(app);
  await waitFor(
    () => app.exec("const m = [...document.querySelectorAll('.chat-messages .message.assistant')].at(-1); return !!m && m.textContent.includes('Antwort gestoppt');"),
    { timeout: 15000, what: 'gestoppte Antwort nach dem Neustart' },
  );
  assert.equal(await app.exec("return document.querySelector('.session-item.selected .session-title')?.textContent.trim();"), 'B');
  await app.screenshot('stopped-after-restart');
});
