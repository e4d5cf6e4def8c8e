// A user who does not wait for the answer: a new session, another session, the detached chat window, a stop
// after a queue and the slash palette, a reload, a deleted session and quitting, each while an answer streams.
// Every question, answer, total and agent conversation stays with the session it was asked in.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { startApp, waitFor, sleep, waitForStartup, clickElement } from './lib/harness.mjs';
import * as chat from './lib/chat.mjs';

// One home for both runs, so the restart finds what the first run stored. An answer takes a few seconds:
// long enough to move on while it streams.
const { root, record, env } = chat.usersHome('turns', 300);

let app;
before(async () => {
  app = await startApp({ name: 'turns', env });
  await waitForStartup(app);
});
after(async () => {
  await app?.quit();
  rmSync(root, { recursive: true, force: true });
});

const call = (cmd, args) => chat.call(app, cmd, args);
const sent = () => chat.sentMessages(record);
const lineOf = (text) => sent().find((l) => l.message === text);
const session = (title) => chat.sessionByTitle(app, title);
const stored = (title) => chat.stored(app, title);
const answers = async (title) => (await stored(title)).filter((m) => m.role === 'assistant');
const answerStarted = () =>
  waitFor(() => app.exec("const m = [...document.querySelectorAll('.chat-messages .message.assistant')].at(-1); return !!m && m.textContent.includes('Stand-in-Agent');"), {
    what: 'Antwort beginnt',
  });
const waitForAnswers = (title, n) =>
  waitFor(async () => (await answers(title)).length >= n, { timeout: 30000, what: `${n} Antworten in ${title}` });
const escape = () =>
  app.exec(
    "document.querySelector('.chat-input textarea').dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true })); return true;",
  );

test('a new session made, and another one opened, while an answer streams borrow nothing of it', async () => {
  await chat.newSession(app, 'A');
  await chat.typeAndEnter(app, 'Frage eins in A');
  await chat.working(app);
  await chat.newSession(app, 'B');
  await waitForAnswers('A', 1);
  await chat.idle(app, 'Antwort in A fertig');
  let a = await session('A');
  let b = await session('B');
  assert.ok(a.rirova_session_id, 'A has its conversation');
  assert.equal(a.message_count, 1);
  assert.ok(a.cost_usd > 0);
  assert.deepEqual([b.rirova_session_id, b.message_count, b.cost_usd], [null, 0, 0]);
  assert.deepEqual((await stored('B')).map((m) => m.role), []);
  assert.deepEqual((await stored('A')).map((m) => m.role), ['user', 'assistant']);

  // B's first message starts a conversation of its own
  await chat.typeAndEnter(app, 'B eins');
  await chat.idle(app, 'Antwort in B');
  assert.equal(lineOf('B eins').resumeSessionId, undefined);
  b = await session('B');
  assert.ok(b.rirova_session_id && b.rirova_session_id !== a.rirova_session_id);

  // A's next message resumes A's conversation; B, opened while it streams, keeps its own
  await chat.selectSession(app, 'A');
  await chat.typeAndEnter(app, 'A zwei');
  await chat.working(app);
  await chat.selectSession(app, 'B');
  await waitForAnswers('A', 2);
  await chat.idle(app, 'Antwort auf A zwei');
  assert.equal(lineOf('A zwei').resumeSessionId, a.rirova_session_id);
  const a2 = await session('A');
  const b2 = await session('B');
  assert.deepEqual([a2.rirova_session_id, a2.message_count], [a.rirova_session_id, 2]);
  assert.deepEqual([b2.rirova_session_id, b2.message_count, b2.cost_usd], [b.rirova_session_id, 1, b.cost_usd]);
  assert.deepEqual((await stored('B')).map((m) => m.content.slice(0, 6)), ['B eins', 'Stand-']);
  await chat.typeAndEnter(app, 'B zwei');
  await chat.idle(app, 'Antwort auf B zwei');
  assert.equal(lineOf('B zwei').resumeSessionId, b.rirova_session_id);
});

test('a stop after a queue in another session, the slash palette and a queue in this one sends nothing queued (three times)', async () => {
  for (let run = 1; run <= 3; run++) {
    const q = (t) => `Lauf ${run}: ${t}`;
    await chat.selectSession(app, 'A');
    await chat.typeAndEnter(app, q('Frage in A'));
    await chat.working(app);
    // B while A answers: what is typed there waits for the agent
    await chat.selectSession(app, 'B');
    await chat.typeAndEnter(app, q('wartet in B'));
    await chat.queued(app);
    await chat.selectSession(app, 'A');
    await chat.setInput(app, '/he');
    await waitFor(() => app.exec("return !!document.querySelector('.command-palette');"), { what: 'Slash-Palette' });
    await escape();
    await waitFor(() => app.exec("return !document.querySelector('.command-palette');"), { what: 'Palette zu' });
    await chat.setInput(app, '');
    await chat.idle(app, 'Antwort in A');
    await chat.typeAndEnter(app, q('zweite in A'));
    await answerStarted();
    await chat.typeAndEnter(app, q('nicht senden'));
    await chat.queued(app);
    await escape();
    await waitFor(() => app.exec("return !!document.querySelector('.status-dot.idle');"), { what: 'gestoppt' });
    await sleep(2500);
    for (const text of [q('nicht senden'), q('wartet in B')])
      assert.ok(!lineOf(text), `${text} did not reach the bridge (${sent().map((l) => l.message).join(' | ')})`);
    const inA = await stored('A');
    assert.ok(!inA.some((m) => m.content === q('nicht senden')));
    assert.match(inA.at(-1).content, /Antwort gestoppt/);
    assert.ok(!(await stored('B')).some((m) => m.content === q('wartet in B')));
  }
  // what waited in B is back in B's input
  await chat.selectSession(app, 'B');
  await waitFor(async () => (await chat.inputValue(app)).includes('Lauf 3: wartet in B'), { what: 'Text zurück in B' });
  await chat.setInput(app, '');
});

test('a reload during an answer shows it running, keeps it, and queues the message typed right after', async () => {
  await chat.selectSession(app, 'A');
  const before = await session('A');
  const answersBefore = (await answers('A')).length;
  const first = 'Vor dem Neuladen: bitte nutze ein Werkzeug und erkläre ausführlich, was es getan hat';
  await chat.typeAndEnter(app, first);
  await answerStarted();
  await app.wd('POST', '/refresh', {});
  await waitForStartup(app);
  await waitFor(() => app.exec("return !!document.querySelector('[aria-label=\"Aktive Agents stoppen\"]');"), { what: 'Stopp nach dem Neuladen' });
  await chat.typeAndEnter(app, 'Gleich nach dem Neuladen');
  await chat.queued(app);
  await waitForAnswers('A', answersBefore + 2);
  await chat.idle(app, 'beide Antworten');
  const list = await stored('A');
  const tail = list.slice(-4).map((m) => [m.role, m.content.slice(0, 24)]);
  assert.deepEqual(tail.map(([r]) => r), ['user', 'assistant', 'user', 'assistant']);
  assert.equal(list.at(-4).content, first);
  assert.match(list.at(-3).content, /Vor dem Neuladen/);
  assert.doesNotMatch(list.at(-3).content, /Antwort gestoppt/);
  assert.equal(list.at(-2).content, 'Gleich nach dem Neuladen');
  assert.match(list.at(-1).content, /Gleich nach dem Neuladen/);
  assert.equal((await session('A')).message_count, before.message_count + 2);
});

test('the detached window keeps question and answer in the session it shows, and knows a running answer when opened again', async () => {
  const main = await app.wd('GET', '/window');
  await chat.selectSession(app, 'A');
  const a = await session('A');
  const b = await session('B');
  const answersBefore = (await answers('A')).length;
  assert.ok(await clickElement(app, '.detach-btn'));
  const handles = await waitFor(async () => {
    const h = await app.wd('GET', '/window/handles');
    return h.length === 2 ? h : null;
  }, { what: 'Chat-Fenster' });
  const detached = handles.find((h) => h !== main);
  await app.wd('POST', '/window', { handle: detached });
  await waitForStartup(app);
  await waitFor(() => app.exec("return [...document.querySelectorAll('.detached-chat .message')].some((m) => m.textContent.includes('Frage eins in A'));"), {
    what: 'A im Chat-Fenster',
  });
  // the main window moves on to B
  await app.wd('POST', '/window', { handle: main });
  await chat.selectSession(app, 'B');
  await app.wd('POST', '/window', { handle: detached });
  await chat.typeAndEnter(app, 'Aus dem Chat-Fenster');
  await waitForAnswers('A', answersBefore + 1);
  await chat.idle(app, 'Antwort im Chat-Fenster');
  const inA = await stored('A');
  assert.deepEqual(inA.slice(-2).map((m) => m.role), ['user', 'assistant']);
  assert.equal(inA.at(-2).content, 'Aus dem Chat-Fenster');
  assert.match(inA.at(-1).content, /Aus dem Chat-Fenster/);
  assert.equal(lineOf('Aus dem Chat-Fenster').resumeSessionId, a.rirova_session_id);
  assert.equal((await session('B')).message_count, b.message_count);
  assert.ok(!(await stored('B')).some((m) => m.content.includes('Aus dem Chat-Fenster')));

  // closed while an answer runs and opened again: the new window shows it running and queues what is typed
  await chat.typeAndEnter(app, 'Lange Frage im Fenster, bitte ausführlich und mit Werkzeug');
  await chat.working(app);
  await app.wd('POST', '/window', { handle: main });
  assert.ok((await app.invoke('chat_window_close')).ok);
  await waitFor(async () => (await app.wd('GET', '/window/handles')).length === 1, { what: 'Chat-Fenster zu' });
  assert.ok((await app.invoke('chat_window_open')).ok);
  const again = await waitFor(async () => {
    const h = await app.wd('GET', '/window/handles');
    return h.length === 2 ? h.find((x) => x !== main) : null;
  }, { what: 'Chat-Fenster wieder offen' });
  await app.wd('POST', '/window', { handle: again });
  await waitForStartup(app);
  await waitFor(() => app.exec("return !!document.querySelector('[aria-label=\"Aktive Agents stoppen\"]');"), { what: 'Stopp im neuen Fenster' });
  const shownTitle = (await call('get_active_session')).title;
  await chat.typeAndEnter(app, 'Im neuen Fenster getippt');
  await chat.queued(app);
  assert.ok(!lineOf('Im neuen Fenster getippt'), 'queued, not sent while the answer runs');
  await chat.idle(app, 'beide Antworten im Fenster');
  await waitFor(async () => (await stored(shownTitle)).some((m) => m.content === 'Im neuen Fenster getippt'), { what: 'gespeichert' });
  await app.exec("setTimeout(() => document.querySelector('[title=\"Zurueck ins Hauptfenster\"]').click(), 50); return true;");
  await app.wd('POST', '/window', { handle: main });
  await waitFor(async () => (await app.wd('GET', '/window/handles')).length === 1, { what: 'Chat-Fenster geschlossen' });
});

test('deleting the session of a running answer stops it quietly', async () => {
  await chat.newSession(app, 'C');
  await chat.typeAndEnter(app, 'Wird gleich gelöscht, bitte ausführlich antworten');
  await answerStarted();
  const stops = chat.recorded(record).filter((l) => l.command === 'stop').length;
  const c = await session('C');
  assert.ok(await app.exec(
    "const item = [...document.querySelectorAll('.session-item')].find((e) => e.querySelector('.session-title')?.textContent.trim() === 'C'); item?.querySelector('.session-delete')?.click(); return !!item;",
  ));
  await waitFor(async () => !(await session('C')), { what: 'C gelöscht' });
  await waitFor(() => chat.recorded(record).filter((l) => l.command === 'stop').length > stops, { what: 'Stopp an die Bridge' });
  await waitFor(() => app.exec("return !!document.querySelector('.status-dot.idle');"), { what: 'Bereit' });
  assert.ok(app.logs().some((l) => l.startsWith('⏹️ Session gelöscht: ihre laufende Antwort wird gestoppt')));
  await sleep(1000);
  assert.ok(!app.logs().some((l) => l.includes('FOREIGN KEY')), 'nothing is stored into the deleted session');
  assert.deepEqual(await call('load_messages', { sessionId: c.id }), []);
});

test('quitting during an answer stops it and keeps what arrived, marked, for the next start', async () => {
  await chat.selectSession(app, 'B');
  const stops = chat.recorded(record).filter((l) => l.command === 'stop').length;
  await chat.typeAndEnter(app, 'Beim Beenden unterbrochen, bitte ausführlich und mit Werkzeug');
  await waitFor(() => app.exec("const m = [...document.querySelectorAll('.chat-messages .message.assistant')].at(-1); return !!m && m.textContent.includes('Beim Beenden');"), {
    what: 'Antwort läuft',
  });
  const t0 = Date.now();
  await app.quit();
  assert.ok(Date.now() - t0 < 8000, `the exit stays prompt (${Date.now() - t0} ms)`);
  assert.ok(app.logs().some((l) => l.startsWith('💾 Angefangene Antwort gespeichert: Session ')));
  await waitFor(() => chat.recorded(record).filter((l) => l.command === 'stop').length > stops, { what: 'the agent was stopped' });

  app = await startApp({ name: 'turns-restart', env });
  await waitForStartup(app);
  await chat.selectSession(app, 'B');
  const last = (await stored('B')).at(-1);
  assert.equal(last.role, 'assistant');
  assert.match(last.content, /Beim Beenden unterbrochen/);
  assert.match(last.content, /Antwort gestoppt/);
  await waitFor(
    () => app.exec("const m = [...document.querySelectorAll('.chat-messages .message.assistant')].at(-1); return !!m && m.textContent.includes('Antwort gestoppt');"),
    { what: 'angefangene Antwort nach dem Neustart' },
  );
});
