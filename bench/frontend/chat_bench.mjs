// Front-end figures in the real app (WebKitGTK under Xvfb), each beside a floor measured in the same run:
//  1. 2,000 streamed text events rendered in the chat: the longest main-thread task, against the same
//     events appended to a plain <pre>.
//  2. A session of 2,000 stored messages: time from selecting it in the sidebar to the last message painted,
//     against loading the same list and painting it as plain text.
// Usage: xvfb-run -a node bench/frontend/chat_bench.mjs [build/velmora]
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startApp } from './webdriver.mjs';

const binary = path.resolve(process.argv[2] ?? 'build/velmora');
const home = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-bench-'));
const app = await startApp(binary, { ...process.env, HOME: home, RIROVA_STANDIN_DELAY_MS: '0' });

// Delivers n events, each in a task of its own as the shell's native events arrive, and reports the gaps
// between the starts of consecutive tasks (the longest is the longest main-thread block) and long-task
// entries where the engine reports them.
const STREAM = `
const done = arguments[arguments.length - 1];
const dispatch = window.__VELMORA_EVENT__;
const N = arguments[0];
const piece = (i) => (i % 40 === 39 ? 'Absatz ' + i + '.\\n\\n' : i % 97 === 0 ? '**Wort ' + i + '** ' : 'Wort' + i + ' ');
async function deliver(each) {
  const longtasks = [];
  let observer = null;
  try {
    observer = new PerformanceObserver((l) => longtasks.push(...l.getEntries().map((e) => e.duration)));
    observer.observe({ type: 'longtask' });
  } catch (e) { observer = null; }
  const starts = [];
  await new Promise((resolve) => {
    let i = 0;
    const ch = new MessageChannel();
    ch.port1.onmessage = () => {
      starts.push(performance.now());
      each(i++);
      if (i < N) ch.port2.postMessage(0); else resolve();
    };
    ch.port2.postMessage(0);
  });
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  starts.push(performance.now());
  observer && observer.disconnect();
  let maxGap = 0;
  for (let k = 1; k < starts.length; k++) maxGap = Math.max(maxGap, starts[k] - starts[k - 1]);
  return { maxGap, total: starts[starts.length - 1] - starts[0], longtasks: observer ? longtasks : null };
}
(async () => {
  const pre = document.createElement('pre');
  pre.style.cssText = 'position:fixed;left:0;top:0;width:500px;height:400px;overflow:auto;z-index:999;background:#000';
  document.body.appendChild(pre);
  const floor = await deliver((i) => { pre.appendChild(document.createTextNode(piece(i))); pre.scrollTop = pre.scrollHeight; });
  pre.remove();
  dispatch('agent-started', { id: 'bench-agent', type: 'main', task: 'Benchmark' });
  const chat = await deliver((i) => dispatch('rirova-text', { text: piece(i) }));
  const last = document.querySelector('.chat-messages .message.assistant:last-of-type');
  const shown = last ? last.textContent.includes('Wort' + (N - 2)) : false;
  dispatch('agent-stopped', { id: 'bench-agent' });
  dispatch('all-stopped', null);
  const types = (window.PerformanceObserver && PerformanceObserver.supportedEntryTypes) || [];
  done({ floor, chat, shown, longtaskSupported: types.includes('longtask') });
})();
`;

const FILL = `
const done = arguments[arguments.length - 1];
const api = window.__VELMORA__;
(async () => {
  const bench = await api.invoke('create_session', { title: 'Bench 2000', workingDir: null });
  const md = (i) => i % 10 === 1
    ? Array.from({ length: 30 }, (_, k) => '- Punkt ' + k + ' von Antwort ' + i).join('\\n')
    : 'Antwort **' + i + '** mit \`code\` und einer Liste:\\n\\n- eins\\n- zwei\\n\\n\`\`\`js\\nconst x = ' + i + ';\\n\`\`\`';
  const base = Date.UTC(2026, 0, 1);
  for (let start = 0; start < 2000; start += 200) {
    await Promise.all(Array.from({ length: 200 }, (_, k) => {
      const i = start + k;
      const user = i % 2 === 0;
      return api.invoke('save_message', { message: {
        id: 'bench-' + i, session_id: bench.id, role: user ? 'user' : 'assistant',
        content: user ? 'Frage Nummer ' + i + ' an den Agenten' : md(i),
        model: user ? null : 'rirova-orion-4-5', agent_id: null,
        timestamp: new Date(base + i * 1000).toISOString() } });
    }));
  }
  const other = await api.invoke('create_session', { title: 'Leer', workingDir: null });
  await api.emit('session-created', { id: other.id });
  done({ bench: bench.id, other: other.id });
})().catch((e) => done({ error: String(e) }));
`;

const SELECT = `
const done = arguments[arguments.length - 1];
const [title, expected] = arguments;
const rows = [...document.querySelectorAll('.session-item')];
const row = rows.find((r) => r.querySelector('.session-title').textContent === title);
const count = () => document.querySelectorAll('.chat-messages .message').length;
const t0 = performance.now();
row.click();
const check = () => {
  if (count() === expected) requestAnimationFrame(() => requestAnimationFrame(() => done(performance.now() - t0)));
  else requestAnimationFrame(check);
};
check();
`;

const PLAIN = `
const done = arguments[arguments.length - 1];
const [sessionId] = arguments;
(async () => {
  const t0 = performance.now();
  const list = await window.__VELMORA__.invoke('load_messages', { sessionId });
  const box = document.createElement('div');
  const chat = document.querySelector('.chat-messages').getBoundingClientRect();
  box.style.cssText = 'position:fixed;overflow:auto;z-index:999;background:#222;left:' + chat.left + 'px;top:' + chat.top + 'px;width:' + chat.width + 'px;height:' + chat.height + 'px';
  for (const m of list) {
    const d = document.createElement('div');
    d.style.whiteSpace = 'pre-wrap';
    d.textContent = m.content;
    box.appendChild(d);
  }
  document.body.appendChild(box);
  box.scrollTop = box.scrollHeight;
  requestAnimationFrame(() => requestAnimationFrame(() => { const t = performance.now() - t0; box.remove(); done(t); }));
})();
`;

const median = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];
const ms = (v) => `${v.toFixed(1)} ms`;

try {
  await app.waitFor("document.querySelector('.version-badge')");

  const N = Number(process.env.BENCH_EVENTS ?? 2000);
  const s = await app.execAsync(STREAM, [N]);
  console.log(`Streaming: ${N} Text-Events im Chat`);
  console.log(`  längste Aufgabe   ${ms(s.chat.maxGap).padStart(10)}   (Boden, <pre>: ${ms(s.floor.maxGap)})   Ziel ≤ 50 ms`);
  console.log(`  gesamt            ${ms(s.chat.total).padStart(10)}   (Boden, <pre>: ${ms(s.floor.total)})`);
  console.log(
    s.longtaskSupported
      ? `  Long-Task-Einträge über 50 ms: ${s.chat.longtasks.length} (Boden: ${s.floor.longtasks.length})`
      : '  Long-Task-Einträge: von WebKit nicht unterstützt; gemessen sind die Lücken zwischen den Event-Aufgaben'
  );
  console.log(`  Last der Maschine beim Lauf: ${os.loadavg()[0].toFixed(1)} (1 min)`);
  if (!s.shown) console.log('  WARNUNG: der gestreamte Text kam nicht im Chat an');

  const ids = await app.execAsync(FILL);
  if (ids.error) throw new Error(ids.error);
  await app.waitFor("[...document.querySelectorAll('.session-title')].some((t) => t.textContent === 'Bench 2000')");
  const app_ms = [];
  const plain_ms = [];
  for (let round = 0; round < 5; round++) {
    app_ms.push(await app.execAsync(SELECT, ['Bench 2000', 2000]));
    plain_ms.push(await app.execAsync(PLAIN, [ids.bench]));
    await app.execAsync(SELECT, ['Leer', 0]);
  }
  console.log('Session mit 2.000 gespeicherten Nachrichten: Auswahl bis letzte Nachricht gemalt');
  console.log(`  App (Markdown)    ${ms(median(app_ms)).padStart(10)}   Median von 5 (min ${ms(Math.min(...app_ms))})   Ziel ≤ 300 ms`);
  console.log(`  Boden, Klartext   ${ms(median(plain_ms)).padStart(10)}   Median von 5 (min ${ms(Math.min(...plain_ms))})`);
} finally {
  await app.quit();
  fs.rmSync(home, { recursive: true, force: true });
}
