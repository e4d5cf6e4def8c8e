// A user who does not wait for the answer: a new session, another session, the detached chat window, a stop
// after a queue and the slash palette, a reload, a deleted session and quitting, each while an answer streams.
// Every question, answer, total and agent conversation stays with the session it was asked in.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, rmSync } from 'node:fs';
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
// A text queued after a stop goes out after whatever still waited: once the bridge has it, nothing that
// waited (or was on its way) before the stop can come any more. Its answer is awaited, so the chat is idle.
async function nothingLeftBefore(title, marker) {
  const s = await session(title);
  await call('queue_message', { sessionId: s.id, message: marker });
  await waitFor(() => !!lineOf(marker), { timeout: 20000, what: `Marke ${marker}` });
  await waitFor(async () => (await stored(title)).some((m) => m.role === 'assistant' && m.content.includes(marker)), {
    timeout: 30000,
    what: `Antwort auf ${marker}`,
  });
  await chat.idle(app, `nach ${marker}`);
}
// The chat's messages from the user's message `text` on: role, waiting or not, and the start of the text.
const shownFrom = (text) =>
  app.exec(
    `const list = [...document.querySelectorAll('.chat-messages .message:not(.typing-msg)')];
     const at = list.findLastIndex((m) => m.classList.contains('user') && m.querySelector('.message-content')?.textContent.trim() === arguments[0]);
     return at < 0 ? [] : list.slice(at).map((m) => [m.classList.contains('user') ? 'user' : m.classList.contains('assistant') ? 'assistant' : 'system',
       m.classList.contains('queued'), m.querySelector('.message-content')?.textContent.trim() ?? '']);`,
    text,
  );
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

test('leaving the session whose answer streams and coming back shows that answer, drawn on and after its end, before the text that waits', async () => {
  for (const waiting of [false, true]) {
    const q = `Rundgang ${waiting ? 'mit' : 'ohne'} wartendem Text`;
    const w = 'Wartet beim Rundgang';
    const expected = waiting ? [q, w] : [q];
    await chat.selectSession(app, 'A');
    const before = (await answers('A')).length;
    await chat.typeAndEnter(app, q);
    await waitFor(async () => (await shownFrom(q)).some(([role, , text]) => role === 'assistant' && text.startsWith('Stand-in-Agent')), { what: 'Antwort beginnt' });
    if (waiting) {
      await chat.typeAndEnter(app, w);
      await chat.queued(app);
    }
    await chat.selectSession(app, 'B');
    await chat.selectSession(app, 'A');
    // while it streams: what arrived, in its place, and it goes on growing there
    const [asked, answer, ...rest] = await waitFor(async () => {
      const l = await shownFrom(q);
      return l.length >= 2 ? l : null;
    }, { what: 'laufende Antwort nach dem Rundgang' });
    assert.deepEqual([asked[0], answer[0], answer[2].slice(0, 14)], ['user', 'assistant', 'Stand-in-Agent']);
    assert.deepEqual(rest.map(([role, queued, text]) => [role, queued, text]), waiting ? [['user', true, w]] : []);
    await waitFor(async () => ((await shownFrom(q))[1]?.[2].length ?? 0) > answer[2].length, { what: 'die Antwort wächst weiter' });
    assert.ok(!(await app.exec("return !!document.querySelector('.typing-msg');")), 'no second answer is awaited');
    await waitForAnswers('A', before + expected.length);
    await chat.idle(app, 'Rundgang fertig');
    // the end landed in the list shown: the list is the stored one
    const tail = (await stored('A')).slice(-2 * expected.length);
    const storedShape = tail.map((m) => [m.role, false, m.content.slice(0, 20)]);
    const shownShape = async () => (await shownFrom(q)).map(([role, queued, text]) => [role, queued, text.slice(0, 20)]);
    assert.deepEqual(tail.filter((m) => m.role === 'user').map((m) => m.content), expected);
    await waitFor(async () => JSON.stringify(await shownShape()) === JSON.stringify(storedShape), { what: 'gezeigt wie gespeichert' });
    // and after the end, the same walk shows the same
    await chat.selectSession(app, 'B');
    await chat.selectSession(app, 'A');
    await waitFor(async () => JSON.stringify(await shownShape()) === JSON.stringify(storedShape), { what: 'nach dem Ende wie gespeichert' });
  }
});

test('queued texts stay with the session they were typed in through A→B→A→B and are answered there one by one', async () => {
  await chat.selectSession(app, 'A');
  const aBefore = (await answers('A')).length;
  const bBefore = (await answers('B')).length;
  await chat.typeAndEnter(app, 'U1 Frage null, bitte ausführlich, mit tool und subagent');
  await chat.working(app);
  await chat.typeAndEnter(app, 'U1 Frage A', 'U1 Frage B');
  await chat.queued(app);
  const queuedShown = () => app.exec("return [...document.querySelectorAll('.chat-messages .message.queued')].map((m) => m.textContent.includes('U1 Frage A') ? 'A' : m.textContent.includes('U1 Frage B') ? 'B' : '?');");
  for (const title of ['B', 'A', 'B']) {
    await chat.selectSession(app, title);
    // the switch has loaded the session's own messages (and read its queue) once its first question shows
    const first = title === 'A' ? 'Frage eins in A' : 'B eins';
    await waitFor(() => app.exec("return [...document.querySelectorAll('.chat-messages .message.user')].some((m) => m.textContent.includes(arguments[0]));", first), {
      what: `${title} geladen`,
    });
    assert.equal(await chat.inputValue(app), '', `the input of ${title} holds nothing of the queue`);
    // (the first may have gone out meanwhile)
    if (title === 'A') await waitFor(async () => ['A,B', 'B'].includes((await queuedShown()).join()), { what: 'A zeigt seine Queue' });
    else assert.deepEqual(await queuedShown(), [], 'B shows no queue of A');
  }
  // typed in B while A's answers run: waits in B's own queue
  await chat.typeAndEnter(app, 'B wartet');
  await chat.queued(app);
  await waitForAnswers('A', aBefore + 3);
  await waitForAnswers('B', bBefore + 1);
  await chat.idle(app, 'alle Antworten');
  const inA = (await stored('A')).slice(-6);
  assert.deepEqual(inA.map((m) => m.role), ['user', 'assistant', 'user', 'assistant', 'user', 'assistant']);
  assert.deepEqual(inA.filter((m) => m.role === 'user').map((m) => m.content.slice(0, 13)), ['U1 Frage null', 'U1 Frage A', 'U1 Frage B']);
  assert.match(inA[3].content, /U1 Frage A/);
  assert.match(inA[5].content, /U1 Frage B/);
  const inB = (await stored('B')).slice(-2);
  assert.deepEqual(inB.map((m) => [m.role, m.content.slice(0, 8)]), [['user', 'B wartet'], ['assistant', 'Stand-in']]);
  assert.match(inB[1].content, /B wartet/);
  // one line each, none joined, none of A's in B's conversation
  const a = await session('A');
  for (const t of ['U1 Frage A', 'U1 Frage B']) assert.equal(lineOf(t).resumeSessionId, a.rirova_session_id);
  assert.ok(!sent().some((l) => l.message.includes('\n')), 'no texts joined into one message');
  assert.equal(await chat.inputValue(app), '');
  // the sidebar's counts followed each answer, also of the session not shown
  const countShown = (title) =>
    app.exec(
      "const item = [...document.querySelectorAll('.session-item')].find((e) => e.querySelector('.session-title')?.textContent.trim() === arguments[0]); const m = item?.textContent.match(/(\\d+)\\u00a0Nachrichten?/); return m ? Number(m[1]) : null;",
      title,
    );
  for (const title of ['A', 'B'])
    await waitFor(async () => (await countShown(title)) === (await session(title)).message_count, { what: `Zähler von ${title} in der Seitenleiste` });
});

test('a stop after the slash palette and a queue sends nothing queued (three times)', async () => {
  for (let run = 1; run <= 3; run++) {
    const q = (t) => `Lauf ${run}: ${t}`;
    await chat.selectSession(app, 'A');
    await chat.typeAndEnter(app, q('Frage in A'));
    await chat.working(app);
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
    await waitFor(async () => /Antwort gestoppt/.test((await stored('A')).at(-1).content), { what: 'angefangene Antwort gespeichert' });
    await nothingLeftBefore('A', q('Marke'));
    assert.ok(!lineOf(q('nicht senden')), `${q('nicht senden')} did not reach the bridge`);
    assert.ok(!(await stored('A')).some((m) => m.content === q('nicht senden')));
    assert.deepEqual((await call('get_message_queue', {})).texts, []);
  }
  // Escape a moment after Enter (while the page still saves the question) stops that question
  await chat.idle(app, 'Bereit vor Enter und Escape');
  await app.exec(
    `const el = document.querySelector('.chat-input textarea');
     el.value = 'Enter und gleich Escape'; el.dispatchEvent(new Event('input', { bubbles: true }));
     el.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
     setTimeout(() => el.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true })), 0);
     return true;`,
  );
  await waitFor(() => app.exec("return !!document.querySelector('.status-dot.idle');"), { what: 'gestoppt nach Enter' });
  await nothingLeftBefore('A', 'Marke nach Enter und Escape');
  assert.ok(!lineOf('Enter und gleich Escape'), 'the question did not reach the agent');
  assert.ok(!(await stored('A')).some((m) => m.role === 'assistant' && m.content.includes('Enter und gleich Escape')));
});

test('a reload during an answer shows it running, keeps it, and queues the message typed right after', async () => {
  await chat.selectSession(app, 'A');
  const before = await session('A');
  const answersBefore = (await answers('A')).length;
  const first = 'Vor dem Neuladen: bitte nutze ein Werkzeug und erkläre ausführlich, was es getan hat';
  await chat.typeAndEnter(app, first);
  await answerStarted();
  // two typed before the reload wait in A's queue, which the reloaded page shows again
  await chat.typeAndEnter(app, 'Gewartet eins', 'Gewartet zwei');
  await chat.queued(app);
  await app.wd('POST', '/refresh', {});
  await waitForStartup(app);
  await waitFor(() => app.exec("return !!document.querySelector('[aria-label=\"Aktive Agents stoppen\"]');"), { what: 'Stopp nach dem Neuladen' });
  await waitFor(() => app.exec("return document.querySelectorAll('.chat-messages .message.queued').length === 2;"), { what: 'Queue nach dem Neuladen' });
  await chat.typeAndEnter(app, 'Gleich nach dem Neuladen');
  await chat.queued(app);
  await waitForAnswers('A', answersBefore + 4);
  await chat.idle(app, 'alle Antworten');
  const list = await stored('A');
  const tail = list.slice(-8);
  assert.deepEqual(tail.map((m) => m.role), ['user', 'assistant', 'user', 'assistant', 'user', 'assistant', 'user', 'assistant']);
  assert.deepEqual(tail.filter((m) => m.role === 'user').map((m) => m.content), [first, 'Gewartet eins', 'Gewartet zwei', 'Gleich nach dem Neuladen']);
  assert.match(tail[1].content, /Vor dem Neuladen/);
  assert.doesNotMatch(tail[1].content, /Antwort gestoppt/);
  assert.match(tail[3].content, /Gewartet eins/);
  assert.match(tail[5].content, /Gewartet zwei/);
  assert.match(tail[7].content, /Gleich nach dem Neuladen/);
  assert.equal((await session('A')).message_count, before.message_count + 4);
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
  const lastInA = (await stored('A')).filter((m) => m.role === 'user').at(-1).content;
  await waitFor(() => app.exec("return [...document.querySelectorAll('.detached-chat .message')].some((m) => m.textContent.includes(arguments[0]));", lastInA), {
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

// The answers stored in a session: one row each, however the windows opened and closed meanwhile; the
// session's count of answers is the number of rows.
async function oneRowPerAnswer(title, questions) {
  const list = await stored(title);
  const rows = list.filter((m) => m.role === 'assistant');
  assert.deepEqual(list.filter((m) => m.role === 'user').map((m) => m.content), questions);
  assert.equal(rows.length, questions.length, `${rows.length} answers for ${questions.length} questions: ${rows.map((m) => m.content.slice(0, 40)).join(' | ')}`);
  assert.equal(new Set(rows.map((m) => m.content)).size, rows.length, 'no answer stored twice');
  const s = await session(title);
  assert.equal(s.message_count, questions.length);
  assert.ok(s.token_output > 0 && s.cost_usd > 0);
}

test('detaching, reopening or reloading the chat window during an answer stores it once; ⏹ in either window empties its queue', async () => {
  const main = await app.wd('GET', '/window');
  const handleOfDetached = () =>
    waitFor(async () => {
      const h = await app.wd('GET', '/window/handles');
      return h.length === 2 ? h.find((x) => x !== main) : null;
    }, { what: 'Chat-Fenster' });
  await chat.newSession(app, 'D');
  const questions = [];
  const ask = async (text) => {
    questions.push(text);
    await chat.typeAndEnter(app, text);
  };
  const settled = async (what) => {
    await waitForAnswers('D', questions.length);
    await chat.idle(app, what);
    await sleep(800);
    await oneRowPerAnswer('D', questions);
  };

  // 1. asked in the main window, detached while it streams
  await ask('D eins: ausführlich, mit tool und subagent');
  await answerStarted();
  assert.ok(await clickElement(app, '.detach-btn'));
  const detached = await handleOfDetached();
  await app.wd('POST', '/window', { handle: detached });
  await waitForStartup(app);
  await settled('Antwort nach dem Herauslösen');

  // the main window, reloaded meanwhile, knows the chat is detached: it shows no second input
  await app.wd('POST', '/window', { handle: main });
  await app.wd('POST', '/refresh', {});
  await waitForStartup(app);
  await waitFor(() => app.exec("return !!document.querySelector('.chat-placeholder') && !document.querySelector('.chat-input');"), {
    what: 'Platzhalter nach dem Neuladen',
  });

  // 2. asked in the detached window, which closes and opens again while it streams
  await app.wd('POST', '/window', { handle: detached });
  await ask('D zwei: ausführlich, mit tool und subagent');
  await answerStarted();
  await app.wd('POST', '/window', { handle: main });
  assert.ok((await app.invoke('chat_window_close')).ok);
  await waitFor(async () => (await app.wd('GET', '/window/handles')).length === 1, { what: 'Chat-Fenster zu' });
  assert.ok((await app.invoke('chat_window_open')).ok);
  let again = await handleOfDetached();
  await app.wd('POST', '/window', { handle: again });
  await waitForStartup(app);
  await settled('Antwort nach dem Wiederöffnen');

  // 3. F5 in the detached window while it streams
  await ask('D drei: ausführlich, mit tool und subagent');
  await answerStarted();
  await app.wd('POST', '/refresh', {});
  await waitForStartup(app);
  await settled('Antwort nach dem Neuladen des Fensters');

  // ⏹ (Escape) in the main window empties the queue typed in the detached one; then ⏹ in the detached one
  for (const where of ['main', 'detached']) {
    await ask(`D Stopp aus ${where}: ausführlich, mit tool und subagent`);
    await answerStarted();
    await chat.typeAndEnter(app, `D wartet 1 (${where})`, `D wartet 2 (${where})`);
    await chat.queued(app);
    if (where === 'main') {
      await app.wd('POST', '/window', { handle: main });
      await app.exec("window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true })); return true;");
      await app.wd('POST', '/window', { handle: again });
    } else {
      assert.ok(await clickElement(app, '[aria-label="Aktive Agents stoppen"]'));
    }
    await waitFor(() => app.exec("return !!document.querySelector('.status-dot.idle') && !document.querySelector('.queued-pill');"), { what: `gestoppt (${where})` });
    await waitFor(async () => /Antwort gestoppt/.test((await stored('D')).at(-1).content), { what: `angefangene Antwort gespeichert (${where})` });
    await nothingLeftBefore('D', `D Marke (${where})`);
    questions.push(`D Marke (${where})`);
    for (const t of [`D wartet 1 (${where})`, `D wartet 2 (${where})`]) assert.ok(!lineOf(t), `${t} was not sent`);
  }

  // texts waiting when the detached window goes back: sent and answered in their session all the same
  await ask('D vier, bitte ausführlich');
  await answerStarted();
  await chat.typeAndEnter(app, 'D nach dem Zurückholen');
  await chat.queued(app);
  await app.exec("setTimeout(() => document.querySelector('[title=\"Zurueck ins Hauptfenster\"]').click(), 50); return true;");
  await app.wd('POST', '/window', { handle: main });
  await waitFor(async () => (await app.wd('GET', '/window/handles')).length === 1, { what: 'Chat-Fenster geschlossen' });
  // the main chat shows the question asked in the detached window at once, with its answer running after it
  await waitFor(async () => {
    const l = await shownFrom('D vier, bitte ausführlich');
    return l.length >= 2 && l[1][0] === 'assistant' && (await app.exec("return !!document.querySelector('.status-dot.active');"));
  }, { timeout: 3000, what: 'Frage aus dem Chat-Fenster im Hauptfenster, während die Antwort läuft' });
  await waitFor(async () => (await stored('D')).some((m) => m.role === 'assistant' && m.content.includes('D nach dem Zurückholen')), {
    timeout: 30000,
    what: 'Antwort auf den wartenden Text',
  });
  const tail = (await stored('D')).slice(-4);
  assert.deepEqual(tail.map((m) => m.role), ['user', 'assistant', 'user', 'assistant']);
  assert.equal(tail[2].content, 'D nach dem Zurückholen');
  await chat.idle(app, 'D fertig');
});

test('a session deleted in the main window ends in the detached window: it says so, and what is typed there goes to a session of its own', async () => {
  const main = await app.wd('GET', '/window');
  await chat.newSession(app, 'E');
  await chat.typeAndEnter(app, 'E eins');
  await chat.idle(app, 'Antwort in E');
  assert.ok(await clickElement(app, '.detach-btn'));
  const detached = await waitFor(async () => {
    const h = await app.wd('GET', '/window/handles');
    return h.length === 2 ? h.find((x) => x !== main) : null;
  }, { what: 'Chat-Fenster' });
  await app.wd('POST', '/window', { handle: detached });
  await waitForStartup(app);
  await waitFor(() => app.exec("return [...document.querySelectorAll('.detached-chat .message')].some((m) => m.textContent.includes('E eins'));"), { what: 'E im Chat-Fenster' });
  const e = await session('E');
  await app.wd('POST', '/window', { handle: main });
  await chat.selectSession(app, 'B');
  assert.ok(await app.exec(
    "const item = [...document.querySelectorAll('.session-item')].find((x) => x.querySelector('.session-title')?.textContent.trim() === 'E'); item?.querySelector('.session-delete')?.click(); return !!item;",
  ));
  await waitFor(async () => !(await session('E')), { what: 'E gelöscht' });
  await app.wd('POST', '/window', { handle: detached });
  await waitFor(() => app.exec("return document.querySelector('.detached-chat').textContent.includes('Diese Session wurde im Hauptfenster gelöscht');"), { what: 'Hinweis im Chat-Fenster' });
  assert.equal(await app.exec("return [...document.querySelectorAll('.detached-chat .message')].some((m) => m.textContent.includes('E eins'));"), false);
  const sessionsBefore = (await call('list_sessions', { limit: 50 })).map((x) => x.id);
  await chat.typeAndEnter(app, 'Nach dem Löschen getippt');
  await chat.idle(app, 'Antwort nach dem Löschen');
  const made = (await call('list_sessions', { limit: 50 })).filter((x) => !sessionsBefore.includes(x.id));
  assert.equal(made.length, 1, 'one new session for the text');
  const rows = await call('load_messages', { sessionId: made[0].id });
  assert.deepEqual(rows.map((m) => m.role), ['user', 'assistant']);
  assert.equal(rows[0].content, 'Nach dem Löschen getippt');
  assert.ok(!(await stored('B')).some((m) => m.content.includes('Nach dem Löschen')), 'nothing of it in the session the main window shows');
  assert.deepEqual(await call('load_messages', { sessionId: e.id }), []);
  assert.ok(!app.logs().some((l) => l.includes('FOREIGN KEY')), 'nothing stored into the deleted session');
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
  // the windows handle events in order: what the stop of C made them store came before the next answer
  await chat.selectSession(app, 'A');
  await nothingLeftBefore('A', 'Marke nach dem Löschen');
  assert.ok(!app.logs().some((l) => l.includes('FOREIGN KEY')), 'nothing is stored into the deleted session');
  assert.deepEqual(await call('load_messages', { sessionId: c.id }), []);
});

test('deleting a session whose message still waits drops only that message: the others are answered', async () => {
  const made = [];
  for (const t of ['X', 'Y', 'Z']) made.push(await call('create_session', { title: t }));
  const [x, y, z] = made;
  for (const s of made) assert.ok((await app.invoke('send_message', { message: `Frage an ${s.title}, bitte ausführlich`, sessionId: s.id })).ok);
  await waitFor(() => app.exec("return !!document.querySelector('.status-dot.active');"), { what: 'X antwortet' });
  await call('delete_session', { id: y.id });
  const answered = async (s) => (await call('load_messages', { sessionId: s.id })).filter((m) => m.role === 'assistant');
  await waitFor(async () => (await answered(z)).length === 1, { timeout: 40000, what: 'Z beantwortet' });
  assert.equal((await answered(x)).length, 1);
  assert.match((await answered(x))[0].content, /Frage an X/);
  assert.match((await answered(z))[0].content, /Frage an Z/);
  assert.doesNotMatch((await answered(x))[0].content, /Antwort gestoppt/);
  const zs = (await call('list_sessions', { limit: 50 })).find((s) => s.id === z.id);
  assert.equal(zs.message_count, 1);
  await waitFor(() => app.exec("return !!document.querySelector('.status-dot.idle');"), { what: 'Bereit' });
});

// Texts typed while the answer runs, in its session and then in another one: both wait when the app ends.
async function waitInTwoSessions(first, other, tag) {
  await chat.typeAndEnter(app, `${first} wartet (${tag})`);
  await chat.queued(app);
  await chat.selectSession(app, other);
  await chat.typeAndEnter(app, `${other} wartet (${tag})`);
  await chat.queued(app);
}
const pidOf = (a) => Number(a.logs().find((l) => /^🔒 Lock-Datei erstellt: .* \(PID \d+\)$/.test(l)).match(/PID (\d+)/)[1]);
// After the end of the app that held them (nothing of it can send any more): none reached the agent or the
// store; after the next start each is back in its own session, waiting for the user.
async function keptForTheNextStart(tag, titles) {
  for (const t of titles) assert.ok(!lineOf(`${t} wartet (${tag})`), `${t} wartet (${tag}) was not sent`);
  for (const t of titles) {
    assert.ok(!(await stored(t)).some((m) => m.content === `${t} wartet (${tag})`), `nothing of it stored in ${t}`);
    await chat.selectSession(app, t);
    await waitFor(() => app.exec("return document.querySelector('.held-pill')?.textContent.includes('1 Nachricht vom letzten Beenden') && [...document.querySelectorAll('.chat-messages .message.queued')].some((m) => m.textContent.includes(arguments[0]));", `${t} wartet (${tag})`), {
      what: `wartender Text in ${t} nach dem Neustart`,
    });
    assert.ok(await app.exec("return !!document.querySelector('.status-dot.idle') && !document.querySelector('.queued-pill');"), 'held, not sent by itself');
  }
}
const discardHeld = async () => {
  assert.ok(await clickElement(app, '.held-pill [aria-label="Wartende Nachrichten verwerfen"]'));
  await waitFor(() => app.exec("return !document.querySelector('.held-pill') && !document.querySelector('.chat-messages .message.queued');"), { what: 'verworfen' });
};

test('quitting during an answer stops it and keeps what arrived, marked, and the waiting texts for the next start', async () => {
  await chat.selectSession(app, 'B');
  const pid = pidOf(app);
  const stops = chat.recorded(record).filter((l) => l.command === 'stop').length;
  await chat.typeAndEnter(app, 'Beim Beenden unterbrochen, bitte ausführlich und mit Werkzeug');
  await waitFor(() => app.exec("const m = [...document.querySelectorAll('.chat-messages .message.assistant')].at(-1); return !!m && m.textContent.includes('Beim Beenden');"), {
    what: 'Antwort läuft',
  });
  await waitInTwoSessions('B', 'A', 'Beenden');
  const t0 = Date.now();
  await app.quit();
  assert.ok(Date.now() - t0 < 8000, `the exit stays prompt (${Date.now() - t0} ms)`);
  assert.ok(app.logs().some((l) => l.startsWith('💾 Angefangene Antwort gespeichert: Session ')));
  assert.ok(app.logs().includes('📬 2 wartende Nachricht(en) für den nächsten Start aufbewahrt'));
  await waitFor(() => chat.recorded(record).filter((l) => l.command === 'stop').length > stops, { what: 'the agent was stopped' });
  await waitFor(() => !existsSync(`/proc/${pid}`), { what: 'Prozess beendet' });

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
  await keptForTheNextStart('Beenden', ['B', 'A']);
  // the user decides: A's is discarded, B's is sent, answered in B
  await discardHeld();
  await chat.selectSession(app, 'B');
  assert.ok(await clickElement(app, '.held-pill .send-held'));
  await waitFor(async () => (await stored('B')).some((m) => m.role === 'assistant' && m.content.includes('B wartet (Beenden)')), { timeout: 30000, what: 'Antwort auf den aufbewahrten Text' });
  await chat.idle(app, 'B fertig');
  const tail = (await stored('B')).slice(-2);
  assert.deepEqual(tail.map((m) => [m.role, m.content.slice(0, 18)]), [['user', 'B wartet (Beenden)'], ['assistant', 'Stand-in-Agent (or']]);
  await nothingLeftBefore('A', 'Marke nach dem Verwerfen');
  assert.ok(!lineOf('A wartet (Beenden)'), 'the discarded text never went out');
  assert.deepEqual((await call('get_message_queue', {})).texts, []);
});

test('SIGTERM during an answer ends the app the way of "Beenden": the partial answer and the waiting texts are kept, and the lock goes', async () => {
  await chat.selectSession(app, 'A');
  const pid = pidOf(app);
  await chat.typeAndEnter(app, 'Per SIGTERM unterbrochen, bitte ausführlich und mit Werkzeug');
  await waitFor(() => app.exec("const m = [...document.querySelectorAll('.chat-messages .message.assistant')].at(-1); return !!m && m.textContent.includes('Per SIGTERM');"), {
    what: 'Antwort läuft',
  });
  await waitInTwoSessions('A', 'B', 'SIGTERM');
  process.kill(pid, 'SIGTERM');
  await app.waitForLog('🔒 Lock-Datei aufgeräumt, App beendet.');
  assert.ok(app.logs().some((l) => l.startsWith('💾 Angefangene Antwort gespeichert: Session ')));
  assert.ok(app.logs().includes('📬 2 wartende Nachricht(en) für den nächsten Start aufbewahrt'));
  await waitFor(() => !existsSync(`/proc/${pid}`), { what: 'Prozess beendet' });
  const lock = existsSync('/tmp/velmora.lock') ? readFileSync('/tmp/velmora.lock', 'utf8') : '';
  assert.notEqual(lock, String(pid), 'no lock file of the ended app is left');
  await app.stop();

  app = await startApp({ name: 'turns-sigterm', env });
  await waitForStartup(app);
  const list = await stored('A');
  const answer = list.filter((m) => m.role === 'assistant' && m.content.includes('Per SIGTERM'));
  assert.equal(answer.length, 1, 'kept once');
  assert.match(answer[0].content, /Antwort gestoppt/);
  await keptForTheNextStart('SIGTERM', ['A', 'B']);
  await discardHeld();
  await chat.selectSession(app, 'A');
  await discardHeld();
  assert.deepEqual((await call('get_message_queue', {})).texts, []);
});
