// Whatever the agent sends is read, in the real app: the real stand-in with a message whose cuts fall inside
// emoji; a scripted bridge beside a copy of the app that cuts its texts by UTF-16 index (so lone surrogate
// escapes and characters split between two texts arrive), sends a byte that is not UTF-8, an answer with
// thousands of tool calls, and a line that cannot be read.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, copyFileSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { tmpdir } from 'node:os';
import { BIN, startApp, waitFor, waitForStartup } from './lib/harness.mjs';
import { newSession, recorded, setInput, typeAndEnter } from './lib/chat.mjs';

const MESSAGE = 'a'.repeat(59) + '😀' + 'b'.repeat(18) + '😀' + ' Ende';
const TOOLS = 2000;
const root = mkdtempSync(join(tmpdir(), 'velmora-lines-e2e-'));
let app;
after(async () => {
  await app?.quit();
  rmSync(root, { recursive: true, force: true });
});

// Sends a text from the chat input and waits until the agent is idle again; gives the shown messages.
async function ask(a, text, timeout = 30000) {
  const before = await a.exec("return document.querySelectorAll('.chat-messages .message.assistant').length;");
  await setInput(a, text);
  await a.exec("document.querySelector('.chat-input textarea').dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));");
  await waitFor(
    () => a.exec(`return document.querySelectorAll('.chat-messages .message.assistant').length > arguments[0] && !!document.querySelector('.status-dot.idle');`, before),
    { timeout, what: `Antwort auf ${text.slice(0, 20)}` },
  );
  return a.exec(`return [...document.querySelectorAll('.chat-messages .message')].map((m) => ({
      role: m.classList.contains('user') ? 'user' : m.classList.contains('assistant') ? 'assistant' : 'system',
      text: m.querySelector('.message-content').textContent.trim() }));`);
}
async function stored(a) {
  const r = await a.execAsync(`
    const s = await window.__VELMORA__.invoke('get_active_session');
    return (await window.__VELMORA__.invoke('load_messages', { sessionId: s.id })).map((m) => [m.role, m.content]);`);
  assert.ok(r.ok, r.error);
  return r.value;
}
const tasks = (a) => a.exec("return [...document.querySelectorAll('.agent-view .agent-task')].map((e) => e.textContent);");

test('the stand-in cuts on characters: task and answer keep both emoji, shown and stored; forty texts queued behind an instant answer are all answered in order', async () => {
  const record = join(root, 'received.jsonl');
  app = await startApp({
    name: 'lines-standin',
    env: { RIROVA_STANDIN_DELAY_MS: '0', RIROVA_BRIDGE_RECORD: record, TZ: 'Europe/Berlin', LANG: 'de_DE.UTF-8', LC_ALL: '' },
  });
  try {
    await waitForStartup(app);
    await newSession(app, 'Zeichen');
    const shown = await ask(app, MESSAGE);
    const head = (n) => [...MESSAGE].slice(0, n).join('');
    const answer = shown.at(-1);
    assert.equal(answer.role, 'assistant');
    assert.ok(answer.text.includes(`„${head(80)}…“`), answer.text);
    assert.ok(!answer.text.includes('\uFFFD'), answer.text);
    assert.deepEqual(await tasks(app), [head(60)]);
    const rows = await stored(app);
    assert.deepEqual(rows[0], ['user', MESSAGE]);
    assert.ok(rows[1][1].includes(`„${head(80)}…“`), rows[1][1]);

    // An answer that ends at once often ends before the send of its text has returned: no text stalls.
    await newSession(app, 'Vierzig');
    const texts = Array.from({ length: 41 }, (_, i) => `Text ${String(i).padStart(2, '0')}`);
    await typeAndEnter(app, ...texts);
    await waitFor(async () => (await stored(app)).length === 2 * texts.length, { timeout: 60000, what: 'alle Antworten' });
    await waitFor(() => app.exec("return !!document.querySelector('.status-dot.idle') && !document.querySelector('.queued-pill');"), { what: 'Bereit, keine Queue' });
    const all = await stored(app);
    assert.deepEqual(all.filter(([role]) => role === 'user').map(([, text]) => text), texts);
    all.forEach(([role, text], i) => {
      assert.equal(role, i % 2 ? 'assistant' : 'user');
      if (i % 2) assert.ok(text.includes(`„${texts[(i - 1) / 2]}“`), `${i}: ${text.slice(0, 80)}`);
    });
    const sent = recorded(record).filter((l) => l.command === 'message').map((l) => l.message);
    assert.deepEqual(sent.slice(-texts.length), texts);
    const queue = await app.invoke('get_message_queue', {});
    assert.deepEqual(queue.value.texts, []);
  } finally {
    // (also when a check failed: the next test starts an app of its own)
    await app.quit();
    app = null;
  }
});

// A bridge that cuts by UTF-16 index, as many JavaScript bridges do.
const SCRIPT = String.raw`
const rl = require('readline').createInterface({ input: process.stdin });
const out = (o) => process.stdout.write(JSON.stringify(o) + '\n');
const emit = (event, payload, id) => out({ type: 'event', event, payload: { ...payload, requestId: id } });
let running = null;
const finish = (id, text) => {
  emit('result', { session_id: 'skript-1', cost: 0, tokens: { input: 1, output: 1 }, text }, id);
  emit('agent-stopped', { id: 'a-' + id }, id);
  emit('all-stopped', {}, id);
  running = null;
};
rl.on('line', (line) => {
  const cmd = JSON.parse(line);
  out({ type: 'response', id: cmd.id, result: null });
  if (cmd.command === 'stop') {
    if (running) {
      emit('agent-stopped', { id: 'a-' + running }, running);
      emit('all-stopped', {}, running);
      running = null;
    }
    return;
  }
  if (cmd.command !== 'message') return;
  const id = cmd.id, m = cmd.message;
  running = id;
  emit('agent-started', { id: 'a-' + id, type: 'main', task: m.slice(0, 60) }, id);
  if (m === 'byte') {
    emit('text', { text: 'vor ' }, id);
    process.stdout.write(Buffer.concat([Buffer.from('{"type":"event","event":"text","payload":{"requestId":"' + id + '","text":"x'), Buffer.from([0xff]), Buffer.from('y"}}\n')]));
    emit('text', { text: ' nach' }, id);
    return finish(id, 'vor x?y nach');
  }
  if (m === 'werkzeuge') {
    for (let i = 0; i < ${TOOLS}; i++) {
      emit('tool-start', { id: 't' + i, tool: 'Read', input: { file_path: '/tmp/f' + i } }, id);
      emit('tool-end', { id: 't' + i, tool: 'Read', success: true, output: 'ok' }, id);
    }
    emit('text', { text: 'Alle Werkzeuge fertig.' }, id);
    return finish(id, 'Alle Werkzeuge fertig.');
  }
  if (m === 'kaputt') {
    emit('text', { text: 'Anfang ' }, id);
    process.stdout.write('{"type":"event","event":"result","payload":{"requestId":"' + id + '"},}\n');
    return; // the app stops the answer
  }
  // the cuts fall inside both emoji: the texts end and begin with halves of them
  for (const [a, b] of [[0, 60], [60, 80], [80]]) emit('text', { text: m.slice(a, b) }, id);
  finish(id, m);
});
emit('ready', {});
`;

test('a scripted bridge: halves of a character in two texts, a lone half, a bad byte, thousands of tool calls, an unreadable line', async () => {
  // a copy of the app finds the bridge script beside it (../scripts/rirova-bridge.js)
  mkdirSync(join(root, 'bin'), { recursive: true });
  mkdirSync(join(root, 'scripts'), { recursive: true });
  copyFileSync(BIN, join(root, 'bin', 'velmora'));
  chmodSync(join(root, 'bin', 'velmora'), 0o755);
  writeFileSync(join(root, 'scripts', 'rirova-bridge.js'), SCRIPT);
  app = await startApp({ name: 'lines-script', bin: join(root, 'bin', 'velmora') });
  await waitForStartup(app);
  await app.waitForLog('✅ Rirova Bridge bereit', { timeout: 15000 });
  await newSession(app, 'Skript');

  // the texts "a…a\ud83d", "\ude00b…b\ud83d", "\ude00 Ende": the answer is the message, byte for byte
  let shown = await ask(app, MESSAGE);
  assert.equal(shown.at(-1).text, MESSAGE);
  let rows = await stored(app);
  assert.deepEqual(rows, [['user', MESSAGE], ['assistant', MESSAGE]]);
  // the task, cut after the first half of the emoji, keeps its line: the half shows as U+FFFD
  assert.deepEqual(await tasks(app), ['a'.repeat(59) + '\uFFFD']);

  // a byte that is not UTF-8 reads as U+FFFD, and the agent stays
  shown = await ask(app, 'byte');
  assert.equal(shown.at(-1).text, 'vor x\uFFFDy nach');
  assert.equal(await app.exec("return document.body.textContent.includes('Die Verbindung zum Agenten ist abgebrochen');"), false);

  // many tool calls: the answer finishes, the agent row counts them, and the page answers at once
  const t0 = Date.now();
  shown = await ask(app, 'werkzeuge', 120000);
  assert.equal(shown.at(-1).text, 'Alle Werkzeuge fertig.');
  const counted = await waitFor(
    () => app.exec("return [...document.querySelectorAll('.agent-view .tool-count')].map((e) => e.textContent).find((t) => t.includes(arguments[0])) ?? null;", String(TOOLS)),
    { what: 'Werkzeugzahl' },
  );
  assert.equal(counted, `🔧 ${TOOLS}`);
  const p0 = Date.now();
  assert.equal(await app.exec('return 1;'), 1);
  assert.ok(Date.now() - p0 < 5000, `the page answered after ${Date.now() - p0} ms`);
  console.log(`# ${TOOLS} Werkzeugaufrufe in ${Date.now() - t0} ms`);

  // a line that cannot be read ends the answer with a notice instead of leaving the chat working
  shown = await ask(app, 'kaputt');
  assert.ok(shown.some((m) => m.role === 'system' && m.text === '⚠️ Eine Zeile des Agenten war nicht lesbar; die Antwort wurde gestoppt.'), JSON.stringify(shown));
  assert.match(shown.findLast((m) => m.role === 'assistant').text, /^Anfang\s*⏹️ Antwort gestoppt$/);
  await app.waitForLog(/Bridge-Zeile nicht lesbar, die laufende Antwort wird gestoppt/);
  rows = await stored(app);
  assert.match(rows.filter((r) => r[0] === 'assistant').at(-1)[1], /^Anfang\s*\n\n⏹️ _Antwort gestoppt_$/);
});
