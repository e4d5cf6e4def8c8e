// Counts that must not slow the window, in the real app (WebKitGTK under Xvfb), each beside a floor from the
// same run. The events go into the page as the shell delivers them (each in a task of its own); the answers
// are saved by the real store.
//  1. One answer with N tool calls (a text, a tool start and a tool end per call) against the same answer's
//     texts without tools: the longest main-thread hold (the longest gap between two event tasks) and the
//     whole time until the answer is painted. N = 1,000, 2,500 and 10,000 (BENCH_TOOLS).
//     The same answers sent all at once through the shell (the page emits them): the longest hold from the end
//     of the sending until the answer is painted, and the whole time against the answer without tools.
//     And the same answers written at once by the bridge (bench/frontend/burst_agent.cjs answers a message
//     "bench-burst tools|texts N"), the path an agent's burst takes: from Enter until the answer is painted.
//  2. N sub-agents, nested (each the child of the one before) and flat (all under the main agent), started and
//     stopped in one answer: whole time and longest hold against an answer of as many text events, and the
//     rows drawn, N = 250, 500, 700.
//  3. 1,000 answers in one session (each: agent-started, 5 texts, the result, agent-stopped, all-stopped),
//     with the agent view shown: time per answer (its start until its last text is painted) and answer
//     start (agent-started until the first text is painted), first 30 against last 30; the web process's
//     PSS at the start, after the answers, and after switching to an empty session; the elements under the
//     agent tree.
//  4. Labels of 8,000 characters with a direction override and emoji (an agent's or sub-agent's task, a model,
//     a tool's name, a file path, a monitor summary, a session title typed): the longest hold until painted,
//     against words of the same length.
//  5. The Context tab with a sticky context of 3 MB of words (one entry, and 3,000 entries of 1 KB): the longest
//     hold from opening the tab until its list is painted, and from "Vorschau" until the preview is painted,
//     against the same with a context of 3 KB.
// Usage: xvfb-run -a node bench/frontend/agents_bench.mjs [build/velmora]  (BENCH_ANSWERS, default 1000;
//   BENCH_ROUNDS for parts 1, 2, 4 and 5, default 3; BENCH_TOOLS and BENCH_AGENTS the counts, comma-separated;
//   BENCH_PARTS which parts, default "1234"; BENCH_RIGHT_TAB another right tab for part 3, e.g. "voice";
//   BENCH_LABEL_CHARS the length of part 4's labels, default 8,000; BENCH_WAYS the ways of part 1, default
//   "task,once,bridge"; BENCH_TEXT=lines part 1's answer as one paragraph of lines instead of paragraphs)
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { appProcesses, startApp } from '../../tests/e2e/lib/harness.mjs';
import { PAGE_TASKS } from '../../tests/e2e/lib/page_tasks.mjs';

const binary = path.resolve(process.argv[2] ?? 'build/velmora');
const rounds = Number(process.env.BENCH_ROUNDS ?? 3);
const answers = Number(process.env.BENCH_ANSWERS ?? 1000);
const toolCounts = (process.env.BENCH_TOOLS ?? '1000,2500,10000').split(',').map(Number);
const agentCounts = (process.env.BENCH_AGENTS ?? '250,500,700').split(',').map(Number);
const parts = process.env.BENCH_PARTS ?? '12345';
const ways = (process.env.BENCH_WAYS ?? 'task,once,bridge').split(',');
// part 1's texts: paragraphs of 20 texts, or (BENCH_TEXT=lines) lines of 20 texts in one paragraph
const textShape = process.env.BENCH_TEXT === 'lines' ? 'lines' : 'paragraphs';
const textEnd = textShape === 'lines' ? '\n' : '\n\n';
const root = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-agents-bench-'));
const env = {
  HOME: path.join(root, 'home'),
  XDG_DATA_HOME: path.join(root, 'data'),
  XDG_CONFIG_HOME: path.join(root, 'config'),
  XDG_CACHE_HOME: path.join(root, 'cache'),
  // no knowledge base: the hints of a tool start find a closed port at once
  RIROVA_MYSQL_HOST: '127.0.0.1',
  RIROVA_MYSQL_PORT: '1',
  // the bridge answers "bench-burst …" messages with a burst (see burst_agent.cjs)
  NODE_OPTIONS: `--require=${path.resolve(path.dirname(new URL(import.meta.url).pathname), 'burst_agent.cjs')}`,
};
fs.mkdirSync(env.HOME, { recursive: true });
const app = await startApp({ name: 'agents-bench', bin: binary, env });
await app.wd('POST', '/timeouts', { script: 900000 });
const run = (script, args = []) => app.wd('POST', '/execute/async', { script, args });

function webPssMiB() {
  const web = appProcesses(app).filter((p) => p.comm.startsWith('WebKitWebProces'));
  let kb = 0;
  for (const { pid } of web) {
    const m = /^Pss:\s+(\d+) kB/m.exec(fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'));
    if (m) kb += Number(m[1]);
  }
  return kb / 1024;
}

const PAGE = `
window.__ab = window.__ab || (() => {
  const dispatch = (name, payload) => window.__VELMORA_EVENT__(name, payload);
  const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  ${PAGE_TASKS}
  // Runs the events one task each; gives the longest gap between two task starts (the page held by what ran
  // between them) and the whole time until done() holds.
  async function deliver(events, done) {
    const t0 = performance.now();
    const starts = await inTasks(events.length, (i) => dispatch(...events[i]));
    await done();
    const end = performance.now();
    const gaps = starts.map((s, i) => s - (i ? starts[i - 1] : t0));
    const last = starts[starts.length - 1];
    const longest = gaps.reduce((m, g) => Math.max(m, g), end - last);
    gaps.sort((x, y) => x - y);
    return { total: end - t0, longest, medianGap: gaps[gaps.length >> 1], done: end - last };
  }
  // Sends the events through the shell all at once, as a bridge writes a burst: the page gets them as it gets
  // an agent's events, one after the other. From the end of the sending: the longest hold of the page (a
  // task that posts itself again) until done() holds; the whole time from the first event.
  async function deliverAtOnce(events, done) {
    const api = window.__VELMORA__;
    const t0 = performance.now();
    for (const [name, payload] of events) api.emit(name, payload === null ? null : payload);
    const sent = performance.now();
    const stop = ticker();
    await done();
    const longest = stop();
    return { total: performance.now() - t0, longest, send: sent - t0 };
  }
  async function until(cond, what) {
    const end = performance.now() + 120000;
    while (!cond()) {
      if (performance.now() > end)
        throw new Error('Zeitüberschreitung: ' + what + '; die letzte Antwort endet: ' + JSON.stringify(lastAnswer()?.textContent.slice(-200) ?? null));
      await new Promise((r) => requestAnimationFrame(r));
    }
    await frames();
  }
  const lastAnswer = () => [...document.querySelectorAll('.chat-messages .message.assistant')].at(-1);
  return { dispatch, frames, task, ticker, deliver, deliverAtOnce, until, lastAnswer };
})();
`;

// One answer; kind "tools": a text, a tool start and a tool end per call; "texts": the texts alone;
// "nested"/"flat": n sub-agents started, then stopped.
const ANSWER = `
const done = arguments[arguments.length - 1];
const [kind, n, tag, atOnce, end] = arguments;
${PAGE}
const b = window.__ab;
(async () => {
  const id = 'bench-' + tag;
  const ev = [['agent-started', { id, type: 'main', task: 'Benchmark ' + tag }]];
  if (kind === 'tools' || kind === 'texts')
    for (let i = 0; i < n; i++) {
      // a paragraph (or line) end now and then: a streamed line longer than 16 KiB is shown only up to there
      ev.push(['rirova-text', { text: 'Wort' + i + ' mit Text' + (i % 20 === 19 ? end : ' ') }]);
      if (kind === 'tools') {
        ev.push(['tool-start', { id: tag + '-t' + i, tool: i % 2 ? 'Read' : 'Bash', input: { command: 'echo ' + i } }]);
        ev.push(['tool-end', { id: tag + '-t' + i, tool: 'Bash', success: true, output: 'ok ' + i }]);
      }
    }
  else {
    ev.push(['rirova-text', { text: 'Sub-Agenten ' }]);
    for (let i = 0; i < n; i++)
      ev.push(['subagent-started', { id: tag + '-s' + i, parentAgentId: kind === 'nested' && i > 0 ? tag + '-s' + (i - 1) : id, type: 'explore', task: 'Teil ' + i }]);
    for (let i = n - 1; i >= 0; i--) ev.push(['subagent-stopped', { id: tag + '-s' + i, success: true }]);
  }
  const endWord = kind === 'tools' || kind === 'texts' ? 'Wort' + (n - 1) : 'Sub-Agenten';
  const r = await (atOnce ? b.deliverAtOnce : b.deliver)(ev, async () => {
    await b.until(() => b.lastAnswer()?.textContent.includes(endWord), 'letzter Text');
    if (kind === 'nested' || kind === 'flat') await b.until(() => document.querySelectorAll('.agent-tree .agent-node').length >= n + 1 || !document.querySelector('.agent-tree'), 'Baum');
  });
  r.nodes = document.querySelectorAll('.agent-tree .agent-node').length;
  b.dispatch('rirova-result', {});
  b.dispatch('agent-stopped', { id });
  b.dispatch('all-stopped', null);
  await b.frames();
  done(r);
})().catch((e) => done({ error: String(e) }));
`;

// One answer the bridge writes at once, asked for in the chat as a user asks: from Enter until its last text
// is painted, the longest hold of the page and the whole time.
const BRIDGE = `
const done = arguments[arguments.length - 1];
const [kind, n, shape] = arguments;
${PAGE}
const b = window.__ab;
(async () => {
  const answers = () => document.querySelectorAll('.chat-messages .message.assistant').length;
  const before = answers();
  await b.frames();
  const stop = b.ticker();
  const t0 = performance.now();
  const el = document.querySelector('.chat-input textarea');
  el.value = 'bench-burst ' + kind + ' ' + n + ' ' + shape;
  el.dispatchEvent(new Event('input', { bubbles: true }));
  el.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
  // the answer ends with the burst, so it is shown collapsed: its end is the window at rest again
  await b.until(() => answers() > before && b.lastAnswer().textContent.includes('Wort0 mit') && !!document.querySelector('.status-dot.idle'), 'Ende');
  const longest = stop();
  done({ total: performance.now() - t0, longest });
})().catch((e) => done({ error: String(e) }));
`;

// Many short answers in the shown session; per answer: its whole time and its start.
const MANY = `
const done = arguments[arguments.length - 1];
const [count, from] = arguments;
${PAGE}
const b = window.__ab;
(async () => {
  const out = [];
  for (let k = from; k < from + count; k++) {
    const id = 'viel-' + k;
    const t0 = performance.now();
    b.dispatch('agent-started', { id, type: 'main', task: 'Antwort ' + k });
    await b.task();
    b.dispatch('rirova-text', { text: 'Antwort ' + k + ' beginnt ' });
    await b.until(() => b.lastAnswer()?.textContent.includes('Antwort ' + k + ' beginnt'), 'Anfang');
    const start = performance.now() - t0;
    for (let i = 0; i < 4; i++) {
      await b.task();
      b.dispatch('rirova-text', { text: 'mit Wort' + i + ' ' });
    }
    await b.task();
    b.dispatch('rirova-result', { session_id: 'bench-agent-session' });
    await b.until(() => b.lastAnswer()?.textContent.includes('Wort3'), 'Ende');
    const whole = performance.now() - t0;
    b.dispatch('agent-stopped', { id });
    b.dispatch('all-stopped', null);
    await b.task();
    out.push([whole, start]);
  }
  done({ out, treeElements: document.querySelectorAll('.agent-tree *').length });
})().catch((e) => done({ error: String(e) }));
`;

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const range = (xs) => `${Math.min(...xs).toFixed(0)}–${Math.max(...xs).toFixed(0)}`;
const load = () => os.loadavg()[0].toFixed(1);
let tag = 0;
async function bridgeAnswer(kind, n) {
  const r = await run(BRIDGE, [kind, n, textShape]);
  if (r.error) throw new Error(r.error);
  return r;
}
async function answer(kind, n, atOnce = false) {
  const r = await run(ANSWER, [kind, n, `${kind}${n}-${tag++}`, atOnce, textEnd]);
  if (r.error) throw new Error(r.error);
  return r;
}

// A session to keep the answers in, shown in the chat, and the agent view on the right.
const setup = await run(`
const done = arguments[arguments.length - 1];
(async () => {
  const api = window.__VELMORA__;
  const s = await api.invoke('create_session', { title: 'Bench', workingDir: null });
  await api.emit('session-created', { id: s.id });
  const empty = await api.invoke('create_session', { title: 'Leer', workingDir: null });
  await api.emit('session-created', { id: empty.id });
  done([s.id, empty.id]);
})().catch((e) => done({ error: String(e) }));`);
if (setup.error) throw new Error(setup.error);
const clickSession = (title) =>
  run(`
const done = arguments[arguments.length - 1];
const [title] = arguments;
(async () => {
  for (let i = 0; i < 100; i++) {
    const row = [...document.querySelectorAll('.session-item')].find((r) => r.querySelector('.session-title')?.textContent === title);
    if (row) { row.click(); await new Promise((r) => setTimeout(r, 300)); return done(true); }
    await new Promise((r) => setTimeout(r, 100));
  }
  done({ error: 'Sitzung nicht gefunden: ' + title });
})();`, [title]);
await clickSession('Bench');
console.log(`Last (1 min) ${load()}; ${rounds} Runden je Fall, Median (Spanne); Texte in Teil 1: ${textShape === 'lines' ? 'Zeilen eines Absatzes' : 'Absätze'}`);

if (parts.includes('1')) console.log('\n1. Werkzeugaufrufe in einer Antwort, gegen dieselbe Antwort ohne Werkzeuge');
for (const n of parts.includes('1') ? toolCounts : []) {
  const holds = [], totals = [], floorHolds = [], floorTotals = [], ratio = [];
  // one task per event takes minutes past a few thousand calls: those counts only all at once
  for (let r = 0; r < (n <= 2500 && ways.includes('task') ? rounds : 0); r++) {
    const f = await answer('texts', n);
    const t = await answer('tools', n);
    floorHolds.push(f.longest);
    floorTotals.push(f.total);
    holds.push(t.longest);
    totals.push(t.total);
    ratio.push(t.longest / f.longest);
  }
  if (holds.length) console.log(
    `  ${String(n).padStart(6)} Aufrufe, je Event eine Aufgabe: längste Sperre ${median(holds).toFixed(0)} ms (${range(holds)}), ohne Werkzeuge ` +
      `${median(floorHolds).toFixed(0)} ms (${range(floorHolds)}), Verhältnis ${median(ratio).toFixed(2)}× (Ziel ≤ 2×); ` +
      `ganze Zeit ${median(totals).toFixed(0)} ms, ohne ${median(floorTotals).toFixed(0)} ms, ${(median(totals) / median(floorTotals)).toFixed(1)}×, ` +
      `je Aufruf ${(median(totals) / n).toFixed(2)} ms [Last ${load()}]`,
  );
  // the same answers sent all at once through the shell, as a bridge writes a burst
  const once = { holds: [], totals: [], floorHolds: [], floorTotals: [], sends: [] };
  for (let r = 0; r < (ways.includes('once') ? rounds : 0); r++) {
    const f = await answer('texts', n, true);
    const t = await answer('tools', n, true);
    once.floorHolds.push(f.longest);
    once.floorTotals.push(f.total);
    once.holds.push(t.longest);
    once.totals.push(t.total);
    once.sends.push(t.send);
  }
  if (once.holds.length) console.log(
    `  ${String(n).padStart(6)} Aufrufe, auf einmal: längste Sperre ${median(once.holds).toFixed(0)} ms (${range(once.holds)}) (Ziel ≤ 100 ms), ` +
      `ohne Werkzeuge ${median(once.floorHolds).toFixed(0)} ms; ganze Zeit ${median(once.totals).toFixed(0)} ms (davon Senden ` +
      `${median(once.sends).toFixed(0)} ms), ohne ${median(once.floorTotals).toFixed(0)} ms, ` +
      `${(median(once.totals) / median(once.floorTotals)).toFixed(1)}× (Ziel ≤ 4×) [Last ${load()}]`,
  );
  // the same answers written at once by the bridge
  const bridge = { holds: [], totals: [], floorHolds: [], floorTotals: [] };
  for (let r = 0; r < (ways.includes('bridge') ? rounds : 0); r++) {
    const f = await bridgeAnswer('texts', n);
    const t = await bridgeAnswer('tools', n);
    bridge.floorHolds.push(f.longest);
    bridge.floorTotals.push(f.total);
    bridge.holds.push(t.longest);
    bridge.totals.push(t.total);
  }
  if (bridge.holds.length) console.log(
    `  ${String(n).padStart(6)} Aufrufe, von der Bridge auf einmal: längste Sperre ${median(bridge.holds).toFixed(0)} ms (${range(bridge.holds)}) ` +
      `(Ziel ≤ 100 ms), ohne Werkzeuge ${median(bridge.floorHolds).toFixed(0)} ms (${range(bridge.floorHolds)}); ganze Zeit ` +
      `${median(bridge.totals).toFixed(0)} ms (${range(bridge.totals)}), ohne ${median(bridge.floorTotals).toFixed(0)} ms, ` +
      `${(median(bridge.totals) / median(bridge.floorTotals)).toFixed(1)}× (Ziel ≤ 4×) [Last ${load()}]`,
  );
}

if (parts.includes('2')) console.log('\n2. Sub-Agenten in einer Antwort (gestartet und gestoppt)');
for (const kind of parts.includes('2') ? ['nested', 'flat'] : [])
  for (const n of agentCounts) {
    const totals = [], holds = [], floor = [];
    let nodes = 0;
    for (let r = 0; r < rounds; r++) {
      // the floor: an answer of as many events, all texts
      floor.push((await answer('texts', 2 * n)).total);
      const t = await answer(kind, n);
      totals.push(t.total);
      holds.push(t.longest);
      nodes = t.nodes;
    }
    console.log(
      `  ${kind === 'nested' ? 'verschachtelt' : 'flach        '} ${String(n).padStart(5)}: ganze Zeit ${median(totals).toFixed(0)} ms ` +
        `(${range(totals)}), je Agent ${(median(totals) / n).toFixed(2)} ms, längste Sperre ${median(holds).toFixed(0)} ms; ` +
        `so viele Texte ${median(floor).toFixed(0)} ms, ${(median(totals) / median(floor)).toFixed(1)}× (Ziel ≤ 4×); ` +
        `${nodes} Zeilen im Baum (Ziel: ${n + 1}) [Last ${load()}]`,
    );
  }

if (parts.includes('3')) {
console.log(`\n3. ${answers} Antworten in einer Sitzung, die Agent-Ansicht sichtbar`);
// the earlier parts' answers go to another session first, so this part starts as a fresh chat would
await clickSession('Leer');
await clickSession('Bench');
// BENCH_RIGHT_TAB: another tab on the right instead of the agent view (a floor for the chat's own share)
if (process.env.BENCH_RIGHT_TAB)
  await run(`const done = arguments[arguments.length - 1];
    window.__VELMORA_EVENT__('navigate-tab', { panel: 'right', tab: arguments[0] }); setTimeout(() => done(true), 1000);`, [process.env.BENCH_RIGHT_TAB]);
const before = webPssMiB();
const all = [];
let treeElements = 0;
for (let from = 0; from < answers; from += 100) {
  const r = await run(MANY, [Math.min(100, answers - from), from]);
  if (r.error) throw new Error(r.error);
  all.push(...r.out);
  treeElements = r.treeElements;
}
const after = webPssMiB();
await clickSession('Leer');
await new Promise((r) => setTimeout(r, 2000));
const afterSwitch = webPssMiB();
const first = all.slice(0, 30), last = all.slice(-30);
const w1 = median(first.map((x) => x[0])), w2 = median(last.map((x) => x[0]));
const s1 = median(first.map((x) => x[1])), s2 = median(last.map((x) => x[1]));
console.log(`  Zeit je Antwort: erste 30 ${w1.toFixed(1)} ms, letzte 30 ${w2.toFixed(1)} ms, ${(w2 / w1).toFixed(2)}× (Ziel ≤ 1.2×)`);
console.log(`  Antwortbeginn:   erste 30 ${s1.toFixed(1)} ms, letzte 30 ${s2.toFixed(1)} ms, ${(s2 / s1).toFixed(2)}× (Ziel ≤ 1.2×)`);
console.log(
  `  Web-Prozess (PSS): am Anfang ${before.toFixed(0)} MiB, nach den Antworten ${after.toFixed(0)} MiB ` +
    `(+${(after - before).toFixed(0)}), nach dem Wechsel in eine leere Sitzung ${afterSwitch.toFixed(0)} MiB; ` +
    `${treeElements} Elemente unter dem Agent-Baum [Last ${load()}]`,
);
}

// One label of an outside text: the longest hold of the page from the event until it is painted, and the
// whole time. Kinds: an agent's task, a sub-agent's task, a model, a running tool's name, a file path, a
// monitor summary (its tab open), a session title typed into the sidebar's form.
const LABEL = `
const done = arguments[arguments.length - 1];
const [kind, text, tag] = arguments;
${PAGE}
const b = window.__ab;
const tab = (panel, id) => b.dispatch('navigate-tab', { panel, tab: id });
(async () => {
  const main = 'lbl-' + tag;
  const has = (sel) => [...document.querySelectorAll(sel)].some((e) => e.textContent.includes(text.slice(0, 12)));
  let start, seen;
  if (kind === 'task' || kind === 'model') {
    tab('right', 'agents');
    start = () => b.dispatch('agent-started', kind === 'task' ? { id: main, type: 'main', task: text } : { id: main, type: 'main', task: 'Modell', model: text });
    seen = () => has(kind === 'task' ? '.agent-task' : '.model-badge');
  } else if (kind === 'sub task') {
    tab('right', 'agents');
    b.dispatch('agent-started', { id: main, type: 'main', task: 'Haupt' });
    start = () => b.dispatch('subagent-started', { id: main + '-s', parentAgentId: main, type: 'explore', task: text });
    seen = () => has('.agent-task');
  } else if (kind === 'tool' || kind === 'file') {
    tab('middle', 'activity');
    b.dispatch('agent-started', { id: main, type: 'main', task: 'Werkzeug' });
    start = () => b.dispatch('tool-start', kind === 'tool' ? { id: main + '-t', tool: text, input: {} } : { id: main + '-t', tool: 'Read', input: { file_path: '/pfad/' + text } });
    seen = () => has(kind === 'tool' ? '.col-tool' : '.col-args');
  } else if (kind === 'monitor') {
    tab('middle', 'monitor');
    start = () => b.dispatch('monitor', { type: 'tool', summary: text, details: {} });
    seen = () => has('.event-summary');
  } else if (kind === 'title') {
    if (!document.querySelector('.session-form')) document.querySelector('.new-session').click();
    await b.frames();
    start = () => {
      const input = document.querySelector('.session-form input');
      input.value = text;
      input.dispatchEvent(new Event('input', { bubbles: true }));
      document.querySelector('.session-form button').click();
    };
    seen = () => has('.session-title');
  }
  await b.frames();
  await new Promise((r) => setTimeout(r, 300));
  const stop = b.ticker();
  const t0 = performance.now();
  start();
  await b.until(seen, 'Beschriftung');
  const longest = stop();
  const total = performance.now() - t0;
  if (kind !== 'monitor' && kind !== 'title') {
    b.dispatch('agent-stopped', { id: main });
    b.dispatch('all-stopped', null);
  }
  await b.frames();
  done({ total, longest });
})().catch((e) => done({ error: String(e) }));
`;

if (parts.includes('4')) {
  const size = Number(process.env.BENCH_LABEL_CHARS ?? 8000);
  const fill = (unit) => unit.repeat(Math.ceil(size / unit.length)).slice(0, size);
  const hostile = fill('ünd 👨‍👩‍👧 Wort\u202e ');
  const words = fill('Wort mit Text und noch ');
  console.log(`\n4. Beschriftungen aus ${size} Zeichen (Richtungswechsel U+202E und Emoji) gegen Wörter gleicher Länge`);
  for (const kind of ['task', 'sub task', 'model', 'tool', 'file', 'monitor', 'title']) {
    const hold = [], whole = [], wHold = [], wWhole = [];
    for (let r = 0; r < rounds; r++) {
      // each text once: a label of the same text again is not drawn again
      for (const [text, h, w] of [[words + r, wHold, wWhole], [hostile + r, hold, whole]]) {
        const out = await run(LABEL, [kind, text, `${kind}-${r}-${h === hold}`]);
        if (out.error) throw new Error(`${kind}: ${out.error}`);
        h.push(out.longest);
        w.push(out.total);
      }
    }
    console.log(
      `  ${kind.padEnd(9)} längste Sperre ${median(hold).toFixed(0)} ms (Wörter ${median(wHold).toFixed(0)} ms, ` +
        `${(median(hold) / median(wHold)).toFixed(2)}×), bis gemalt ${median(whole).toFixed(0)} ms (Wörter ${median(wWhole).toFixed(0)} ms) ` +
        `(Ziel ≤ 2× Wörter) [Last ${load()}]`,
    );
  }
}

// The Context tab opened (and its preview) with the sticky context that `entries` makes: the longest hold
// until painted.
const CONTEXT = `
const done = arguments[arguments.length - 1];
const [count, size] = arguments;
${PAGE}
const b = window.__ab;
const tab = (id) => b.dispatch('navigate-tab', { panel: 'right', tab: id });
(async () => {
  const api = window.__VELMORA__;
  for (const [key] of await api.invoke('list_sticky_context')) await api.invoke('remove_sticky_context', { key });
  const unit = 'Wort mit Text und noch ';
  const value = unit.repeat(Math.ceil(size / unit.length)).slice(0, size);
  for (let i = 0; i < count; i++) await api.invoke('set_sticky_context', { key: 'rule:r' + i, value, priority: 2 });
  tab('voice');
  await b.frames();
  await new Promise((r) => setTimeout(r, 300));
  const measure = async (start, seen) => {
    const stop = b.ticker();
    const t0 = performance.now();
    start();
    await b.until(seen, 'Context');
    return [stop(), performance.now() - t0];
  };
  const list = await measure(() => tab('context'), () => document.querySelectorAll('.context-panel .entry').length > 0 && /Token/.test(document.querySelector('.context-panel .tokens')?.textContent ?? '') && !document.querySelector('.context-panel .empty'));
  const preview = await measure(() => document.querySelector('.context-panel .switch').click(), () => !!document.querySelector('.context-panel .preview pre'));
  document.querySelector('.context-panel .switch').click();
  tab('agents');
  await b.frames();
  done({ list, preview });
})().catch((e) => done({ error: String(e) }));
`;

if (parts.includes('5')) {
  console.log('\n5. Der Context-Tab mit 3 MB Sticky-Context (Wörter), gegen 3 KB');
  for (const [what, count, size] of [['ein Eintrag', 1, 3 << 20], ['3.000 Einträge', 3000, 1024]]) {
    const hold = { list: [], preview: [], floorList: [], floorPreview: [] };
    for (let r = 0; r < rounds; r++) {
      const small = await run(CONTEXT, [1, 3072]);
      const big = await run(CONTEXT, [count, size]);
      if (small.error || big.error) throw new Error(small.error ?? big.error);
      hold.floorList.push(small.list[0]);
      hold.floorPreview.push(small.preview[0]);
      hold.list.push(big.list[0]);
      hold.preview.push(big.preview[0]);
    }
    console.log(
      `  ${what.padEnd(14)} Liste: längste Sperre ${median(hold.list).toFixed(0)} ms (${range(hold.list)}), 3 KB ${median(hold.floorList).toFixed(0)} ms; ` +
        `Vorschau: ${median(hold.preview).toFixed(0)} ms (${range(hold.preview)}), 3 KB ${median(hold.floorPreview).toFixed(0)} ms [Last ${load()}]`,
    );
  }
}

await app.quit?.();
await app.stop().catch(() => {});
fs.rmSync(root, { recursive: true, force: true });
process.exit(0);
