// The agent bridge in the real app: the real bridge script with its stand-in agent, the events in the page,
// the session totals, agent mode, stop, the detached chat window and the slash-command catalogue.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { tmpdir } from 'node:os';
import { startApp, waitFor } from './lib/harness.mjs';

const record = join(mkdtempSync(join(tmpdir(), 'velmora-bridge-rec-')), 'received.jsonl');
const received = () =>
  existsSync(record) ? readFileSync(record, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)) : [];

const EVENTS = ['bridge-ready', 'agent-started', 'agent-stopped', 'all-stopped', 'subagent-started',
  'subagent-stopped', 'tool-start', 'tool-end', 'rirova-text', 'rirova-result', 'agents-stopped', 'mode-changed',
  'chat-detached', 'chat-reattached'];

let app;
// Every event above, in arrival order, in one list in the main page.
const recorded = async () => (await app.exec('return window.__e2eOrder || [];'));
const clearRecorded = () => app.exec('window.__e2eOrder = [];');
const call = async (cmd, args) => {
  const r = await app.invoke(cmd, args);
  if (!r.ok) throw new Error(`${cmd}: ${r.error}`);
  return r.value;
};

before(async () => {
  app = await startApp({ name: 'bridge', env: { RIROVA_BRIDGE_RECORD: record, RIROVA_STANDIN_DELAY_MS: '150' } });
  const r = await app.execAsync(
    `window.__e2eOrder = [];
     for (const n of args[0]) await window.__VELMORA__.listen(n, (e) => window.__e2eOrder.push({ event: e.event, payload: e.payload }));`,
    EVENTS,
  );
  assert.ok(r.ok, r.error);
});
after(async () => {
  await app?.quit();
});

test('start-up logs the warm start of the bridge', async () => {
  await app.waitForLog('🔌 Bridge beim Start initialisiert (warm)', { timeout: 15000 });
  await app.waitForLog('✅ Rirova Bridge bereit', { timeout: 15000 });
});

test('a message streams back in order and the active session gains cost, tokens and the agent session id', async () => {
  await call('set_sticky_context', { key: 'user_info', value: 'E2E-Nutzer', priority: 1 });
  const session = await call('create_session', { title: 'E2E' });
  await clearRecorded();
  assert.equal(await call('send_message', { message: 'Bitte nutze ein tool für den Test' }),
    'Nachricht gesendet. Antwort folgt über Events.');
  const events = await waitFor(async () => {
    const got = await recorded();
    return got.some((e) => e.event === 'all-stopped') ? got : null;
  }, { timeout: 15000, what: 'die Antwort' });
  const names = events.map((e) => e.event);
  const at = (n) => names.indexOf(n);
  assert.ok(names.filter((n) => n === 'rirova-text').length >= 3, names.join(','));
  assert.ok(at('agent-started') >= 0 && at('agent-started') < at('rirova-text'), names.join(','));
  assert.ok(at('rirova-text') < at('tool-start') && at('tool-start') < at('tool-end'), names.join(','));
  // The result comes before the stop of its agent, so the front end still saves the answer.
  assert.ok(at('tool-end') < at('rirova-result') && at('rirova-result') < at('agent-stopped'), names.join(','));
  assert.ok(at('agent-stopped') < at('all-stopped'), names.join(','));
  const toolEnd = events[at('tool-end')].payload;
  assert.equal(typeof toolEnd.success, 'boolean');
  assert.equal(typeof toolEnd.output, 'string');

  const result = events[at('rirova-result')].payload;
  const stored = await waitFor(async () => {
    const s = await call('get_session', { id: session.id });
    return s && s.rirova_session_id && s.token_input > 0 ? s : null;
  }, { what: 'die Session-Summen' });
  assert.equal(stored.rirova_session_id, result.session_id);
  assert.equal(stored.token_input, result.tokens.input);
  assert.equal(stored.token_output, result.tokens.output);
  assert.ok(Math.abs(stored.cost_usd - result.cost) < 1e-12, `${stored.cost_usd} vs ${result.cost}`);

  const line = received().find((l) => l.command === 'message');
  assert.equal(line.message, 'Bitte nutze ein tool für den Test');
  assert.ok(line.context.includes('E2E-Nutzer'), line.context); // the sticky context travels with the message
});

test('set_agent_mode "experten" reaches the bridge', async () => {
  assert.equal(await call('set_agent_mode', { mode: 'experten' }), 'experten');
  await waitFor(() => received().some((l) => l.command === 'set-mode' && l.mode === 'experten'), { what: 'set-mode' });
  await waitFor(async () => (await recorded()).some((e) => e.event === 'mode-changed' && e.payload.mode === 'experten'),
    { what: 'mode-changed' });
  assert.equal(await call('get_agent_mode'), 'experten');
});

test('stop_all_agents stops a running answer', async () => {
  await clearRecorded();
  await call('send_message', { message: 'Eine lange Antwort bitte, mit subagent' });
  await waitFor(async () => (await recorded()).some((e) => e.event === 'rirova-text'), { what: 'erster Text' });
  assert.equal(await call('stop_all_agents'), null);
  const events = await waitFor(async () => {
    const got = await recorded();
    return got.some((e) => e.event === 'all-stopped') ? got : null;
  }, { what: 'all-stopped' });
  const names = events.map((e) => e.event);
  assert.ok(names.includes('agents-stopped'), names.join(','));
  assert.ok(!names.includes('rirova-result'), names.join(','));
  assert.ok(received().some((l) => l.command === 'stop' && l.message === ''));
  await app.waitForLog('⏹️ STOPP: Alle Agents werden gestoppt');
});

test('the detached chat window opens at /chat-window and closing it re-attaches the chat', async () => {
  const before = await app.wd('GET', '/window/handles');
  const main = await app.wd('GET', '/window');
  await clearRecorded();
  assert.equal(await call('chat_window_open'), null);
  const handles = await waitFor(async () => {
    const h = await app.wd('GET', '/window/handles');
    return h.length === before.length + 1 ? h : null;
  }, { what: 'das zweite Fenster' });
  const detached = handles.find((h) => !before.includes(h));
  await app.wd('POST', '/window', { handle: detached });
  try {
    await waitFor(async () => (await app.wd('GET', '/url')).endsWith('/chat-window'), { what: '/chat-window' });
    assert.equal(await app.exec('return window.__VELMORA__.label;'), 'chat-detached');
    // The native title ("Rirova — Chat") belongs to the GTK window, which WebDriver cannot read; unit tests check it.
  } finally {
    await app.wd('POST', '/window', { handle: main });
  }
  await waitFor(async () => (await recorded()).some((e) => e.event === 'chat-detached'), { what: 'chat-detached' });
  assert.equal(await call('chat_window_close'), null);
  await waitFor(async () => (await recorded()).some((e) => e.event === 'chat-reattached'), { what: 'chat-reattached' });
  await waitFor(async () => (await app.wd('GET', '/window/handles')).length === before.length, { what: 'Fenster zu' });
});

test('get_slash_commands lists the built-ins and the commands and skills of HOME', async () => {
  const home = join(app.home, 'home', '.rirova');
  mkdirSync(join(home, 'commands'), { recursive: true });
  mkdirSync(join(home, 'skills', 'pr-review'), { recursive: true });
  writeFileSync(join(home, 'commands', 'deploy.md'), '# Ausrollen\n');
  writeFileSync(join(home, 'skills', 'pr-review', 'SKILL.md'), '## PR prüfen\n');
  const list = await call('get_slash_commands');
  assert.deepEqual(list.slice(0, 7).map((c) => c.name), ['clear', 'compact', 'cost', 'doctor', 'help', 'model', 'review']);
  assert.deepEqual(list.slice(7).map((c) => `${c.category}:${c.name}:${c.description}`),
    ['custom:deploy:Ausrollen', 'skill:pr-review:PR prüfen']);
});
