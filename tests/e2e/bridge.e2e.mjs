// End to end: the real app under Xvfb, driven through WebKitWebDriver, with the real bridge script and its
// stand-in agent. Usage: xvfb-run -a node tests/e2e/bridge.e2e.mjs <path to velmora>
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import assert from 'node:assert/strict';

const binary = path.resolve(process.argv[2] || 'build/velmora');
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-e2e-bridge-'));
const home = path.join(tmp, 'home');
const record = path.join(tmp, 'bridge-received.jsonl');
fs.mkdirSync(path.join(home, '.rirova', 'commands'), { recursive: true });
fs.mkdirSync(path.join(home, '.rirova', 'skills', 'pr-review'), { recursive: true });
fs.writeFileSync(path.join(home, '.rirova', 'commands', 'deploy.md'), '# Ausrollen\n');
fs.writeFileSync(path.join(home, '.rirova', 'skills', 'pr-review', 'SKILL.md'), '## PR prüfen\n');

const port = 41000 + Math.floor(Math.random() * 2000);
const driver = spawn('WebKitWebDriver', [`--port=${port}`], {
  env: {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: path.join(tmp, 'data'),
    RIROVA_BRIDGE_RECORD: record,
    RIROVA_STANDIN_DELAY_MS: '40',
  },
  stdio: ['ignore', 'pipe', 'pipe'],
});
let appLog = '';
driver.stdout.on('data', (d) => (appLog += d.toString()));
driver.stderr.on('data', (d) => (appLog += d.toString()));

const base = `http://127.0.0.1:${port}`;
async function wd(method, url, body) {
  const res = await fetch(base + url, {
    method,
    headers: { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const json = await res.json();
  if (!res.ok) throw new Error(`${method} ${url}: ${JSON.stringify(json.value)}`);
  return json.value;
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(what, fn, timeout = 15000) {
  const end = Date.now() + timeout;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`Zeitüberschreitung: ${what}`);
    await sleep(50);
  }
}

let session;
// Runs an async function body in the page; `api` is window.__VELMORA__, `rec` the event recorder.
async function page(body, ...args) {
  const script = `const done = arguments[arguments.length - 1];
    const args = Array.prototype.slice.call(arguments, 0, -1);
    (async () => { const api = window.__VELMORA__; const rec = window.__e2e; ${body} })()
      .then((v) => done({ ok: v === undefined ? null : v }), (e) => done({ error: String(e && e.message || e) }));`;
  const r = await wd('POST', `/session/${session}/execute/async`, { script, args });
  if (r && r.error !== undefined) throw new Error(r.error);
  return r.ok;
}
const received = () =>
  fs.existsSync(record) ? fs.readFileSync(record, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)) : [];

const EVENTS = ['bridge-ready', 'agent-started', 'agent-stopped', 'all-stopped', 'subagent-started', 'subagent-stopped',
  'tool-start', 'tool-end', 'rirova-text', 'rirova-result', 'agents-stopped', 'mode-changed', 'chat-detached',
  'chat-reattached'];

try {
  await until('WebDriver', async () => fetch(base + '/status').then((r) => r.ok, () => false));
  const s = await wd('POST', '/session', {
    capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args: ['--automation'] } } },
  });
  session = s.sessionId;
  await wd('POST', `/session/${session}/timeouts`, { script: 30000 });
  await until('page API', () => page('return !!api;').catch(() => false));
  await page(`window.__e2e = [];
    for (const n of args[0]) await api.listen(n, (e) => window.__e2e.push({ event: e.event, payload: e.payload }));`, EVENTS);

  // 1. Start-up logged the warm start.
  await until('warm start', () => appLog.includes('🔌 Bridge beim Start initialisiert (warm)'));

  // 2. A message: the answer streams into the page in order, and the active session gains cost and tokens.
  await page(`await api.invoke('set_sticky_context', { key: 'user_info', value: 'E2E-Nutzer', priority: 1 });`);
  const created = await page(`return await api.invoke('create_session', { title: 'E2E' });`);
  await page(`window.__e2e.length = 0; return await api.invoke('send_message', { message: args[0] });`,
    'Bitte nutze ein tool für den Test');
  const events = await until('answer', () => page(`return rec.some((e) => e.event === 'all-stopped') ? rec : null;`));
  const names = events.map((e) => e.event);
  const at = (n) => names.indexOf(n);
  assert.ok(at('agent-started') >= 0, names.join(','));
  assert.ok(names.filter((n) => n === 'rirova-text').length >= 3, names.join(','));
  assert.ok(at('agent-started') < at('rirova-text'));
  assert.ok(at('rirova-text') < at('tool-start') && at('tool-start') < at('tool-end'));
  assert.ok(at('tool-end') < at('rirova-result') && at('rirova-result') < at('agent-stopped'), names.join(','));
  assert.ok(at('agent-stopped') < at('all-stopped'));
  const toolEnd = events[at('tool-end')].payload;
  assert.equal(typeof toolEnd.success, 'boolean');
  assert.equal(typeof toolEnd.output, 'string');
  const result = events[at('rirova-result')].payload;
  const stored = await until('session totals', async () => {
    const sess = await page(`return await api.invoke('get_session', { id: args[0] });`, created.id);
    return sess && sess.rirova_session_id ? sess : null;
  });
  assert.equal(stored.rirova_session_id, result.session_id);
  assert.equal(stored.token_input, result.tokens.input);
  assert.equal(stored.token_output, result.tokens.output);
  assert.ok(Math.abs(stored.cost_usd - result.cost) < 1e-12);
  const message = received().find((l) => l.command === 'message');
  assert.equal(message.message, 'Bitte nutze ein tool für den Test');
  assert.ok(message.context.includes('E2E-Nutzer'), message.context); // the sticky context travels along

  // 3. The agent mode reaches the bridge.
  assert.equal(await page(`return await api.invoke('set_agent_mode', { mode: 'experten' });`), 'experten');
  await until('set-mode', () => received().some((l) => l.command === 'set-mode' && l.mode === 'experten'));
  await until('mode-changed', () => page(`return rec.some((e) => e.event === 'mode-changed' && e.payload.mode === 'experten');`));

  // 4. Stopping a running answer.
  await page(`window.__e2e.length = 0; await api.invoke('send_message', { message: 'Eine lange Antwort bitte mit subagent' });`);
  await until('first text', () => page(`return rec.some((e) => e.event === 'rirova-text');`));
  assert.equal(await page(`return await api.invoke('stop_all_agents');`), null);
  const stopped = await until('stopped', () => page(`return rec.some((e) => e.event === 'all-stopped') ? rec : null;`));
  const stopNames = stopped.map((e) => e.event);
  assert.ok(stopNames.includes('agents-stopped'), stopNames.join(','));
  assert.ok(!stopNames.includes('rirova-result'), stopNames.join(','));
  assert.ok(received().some((l) => l.command === 'stop' && l.message === ''));

  // 5. The detached chat window.
  const before = await wd('GET', `/session/${session}/window/handles`);
  const main = await wd('GET', `/session/${session}/window`);
  await page(`window.__e2e.length = 0; await api.invoke('chat_window_open');`);
  const handles = await until('second window', async () => {
    const h = await wd('GET', `/session/${session}/window/handles`);
    return h.length === before.length + 1 ? h : null;
  });
  const detached = handles.find((h) => !before.includes(h));
  await wd('POST', `/session/${session}/window`, { handle: detached });
  await until('detached page', async () => (await wd('GET', `/session/${session}/url`)).endsWith('/chat-window'));
  // The native title ("Rirova — Chat") is the window's, which WebDriver cannot read; the unit tests check it.
  assert.equal(await page(`return api.label;`), 'chat-detached');
  await wd('POST', `/session/${session}/window`, { handle: main });
  await until('chat-detached', () => page(`return rec.some((e) => e.event === 'chat-detached');`));
  await page(`await api.invoke('chat_window_close');`);
  await until('chat-reattached', () => page(`return rec.some((e) => e.event === 'chat-reattached');`));
  await until('window gone', async () => (await wd('GET', `/session/${session}/window/handles`)).length === before.length);

  // 6. The slash-command catalogue with the temporary HOME.
  const slash = await page(`return await api.invoke('get_slash_commands');`);
  assert.deepEqual(slash.slice(0, 7).map((c) => c.name), ['clear', 'compact', 'cost', 'doctor', 'help', 'model', 'review']);
  assert.deepEqual(slash.slice(7).map((c) => `${c.category}:${c.name}:${c.description}`),
    ['custom:deploy:Ausrollen', 'skill:pr-review:PR prüfen']);

  console.log('e2e bridge: ok');
} catch (e) {
  console.error('e2e bridge: FEHLER', e);
  console.error('--- app log ---\n' + appLog);
  process.exitCode = 1;
} finally {
  if (session) await wd('DELETE', `/session/${session}`).catch(() => {});
  driver.kill();
  fs.rmSync(tmp, { recursive: true, force: true });
}
