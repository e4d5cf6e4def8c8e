// Front-end figures in the real app (WebKitGTK under Xvfb), each beside a floor measured in the same run:
//  1. 2,000 streamed text events (an answer of ~40 KB with code blocks) rendered in the chat, against the same
//     text appended to a plain <pre> with the answer's text column (width, font, line height), in the chat
//     pane's place and scrolled to its end once per frame as the chat does: the gaps between the event tasks
//     (p99 and the longest, with the share of script in it), the whole time until the last text is painted,
//     and the CPU time of the web process's main thread for the phase (/proc/<pid>/task/<tid>/stat). The
//     answer's start (agent-started and its first text) is measured before the phase and is not part of it.
//  2. The answer's start on its own: agent-started and the first text until painted, with 2 and with 40
//     messages drawn above it.
//  3. Stored sessions of 20, 2,000 and 20,000 messages: time from selecting one in the sidebar to its last
//     message painted, against loading the 2,000 and painting them all as plain text; and the main thread's
//     CPU time in the two seconds after the selection (what is left for idle time counts there).
//  4. Memory: PSS of the app's processes with the 2,000-message session shown, against the same app at start.
//  5. list_sessions over 10,000 sessions and load_messages of 5,000, invoked from the page, against the raw
//     statements plus writing the same JSON text, run natively on the app's own database file
//     (bench_store_bench --floor; built with `cmake --build build --target bench_store_bench`, skipped when
//     missing).
// Every figure is the median of its rounds with the range (min–max); a ratio is the median of the rounds'
// own ratios, each against the floor of the same round. The machine's 1-minute load is printed with each part.
// Usage: xvfb-run -a node bench/frontend/chat_bench.mjs [build/velmora]   (BENCH_ROUNDS for the selections,
//   BENCH_STREAM_ROUNDS, BENCH_START_ROUNDS, each default 6; BENCH_EVENTS, default 2000; BENCH_ONLY_STREAM=1
//   for the streaming figures alone, BENCH_SKIP_STREAM=1 for the others; BENCH_CSS extra rules)
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { appProcesses, startApp } from '../../tests/e2e/lib/harness.mjs';
import { PAGE_TASKS } from '../../tests/e2e/lib/page_tasks.mjs';

const binary = path.resolve(process.argv[2] ?? 'build/velmora');
const floorTool = path.resolve(path.dirname(binary), 'bench', 'bench_store_bench');
const rounds = Number(process.env.BENCH_ROUNDS ?? 6);
// One data folder for both instances of the app: the second one starts on what the first one stored.
const root = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-bench-'));
const env = {
  HOME: path.join(root, 'home'),
  XDG_DATA_HOME: path.join(root, 'data'),
  XDG_CONFIG_HOME: path.join(root, 'config'),
  XDG_CACHE_HOME: path.join(root, 'cache'),
  RIROVA_STANDIN_DELAY_MS: '0',
};
fs.mkdirSync(env.HOME, { recursive: true });
const start = async () => {
  const a = await startApp({ name: 'chat-bench', bin: binary, env });
  // filling 20,000 messages takes longer than a test's script may
  await a.wd('POST', '/timeouts', { script: 600000 });
  // the benchmark's scripts are written for the driver's own asynchronous form
  a.run = (script, args = []) => a.wd('POST', '/execute/async', { script, args });
  a.until = async (expr, timeout = 60000) => {
    const end = Date.now() + timeout;
    while (!(await a.exec(`return !!(${expr});`))) {
      if (Date.now() > end) throw new Error(`Zeitüberschreitung: ${expr}`);
      await new Promise((r) => setTimeout(r, 100));
    }
  };
  return a;
};
let app = await start();

// PSS of the app's processes, in MiB.
function pssMiB() {
  let kb = 0;
  for (const { pid } of appProcesses(app)) {
    try {
      const m = /^Pss:\s+(\d+) kB/m.exec(fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'));
      if (m) kb += Number(m[1]);
    } catch {}
  }
  return kb / 1024;
}

// CPU time (user + system) of the web process's main thread, in ms; the thread's id is the process's own.
const TICK_MS = 1000 / Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim() || 100);
let webPid = null;
function webCpuMs() {
  if (webPid === null) {
    const web = appProcesses(app).filter((p) => p.comm.startsWith('WebKitWebProces'));
    if (web.length !== 1) throw new Error(`${web.length} Web-Prozesse der App gefunden, erwartet 1`);
    webPid = web[0].pid;
  }
  const stat = fs.readFileSync(`/proc/${webPid}/task/${webPid}/stat`, 'utf8');
  const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  // fields 14 and 15 of the line: utime, stime (the list here starts at field 3)
  return (Number(f[11]) + Number(f[12])) * TICK_MS;
}

// Page helpers shared by the measuring scripts: the pieces of the answer, and the script clock. The clock
// wraps the page's timers and frame callbacks and times each from its start until a microtask queued after it
// ran (so the framework's flush, queued by what the callback changed, is counted with it).
const PAGE = `
window.__bench = window.__bench || (() => {
  const piece = (i) => {
    const k = i % 100;
    if (k === 60) return 'Beispiel:\\n\\n\`\`\`js\\n';
    if (k > 60 && k < 75) return '  const wert' + i + ' = rechne(' + i + ', "Text");\\n';
    if (k === 75) return '\`\`\`\\n\\n';
    if (k % 20 === 19) return 'Absatz ' + i + ' endet hier.\\n\\n';
    return i % 97 === 0 ? '**Wort ' + i + '** ' : 'Wort' + i + ' mit Text ';
  };
  const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  let spans = null;
  const timed = (fn) => function (...a) {
    if (!spans) return fn.apply(this, a);
    const t0 = performance.now();
    try {
      return fn.apply(this, a);
    } finally {
      const list = spans;
      queueMicrotask(() => list.push([t0, performance.now()]));
    }
  };
  const raf = window.requestAnimationFrame, st = window.setTimeout, ric = window.requestIdleCallback;
  window.requestAnimationFrame = (fn) => raf.call(window, timed(fn));
  window.setTimeout = (fn, ...rest) => st.call(window, typeof fn === 'function' ? timed(fn) : fn, ...rest);
  if (ric) window.requestIdleCallback = (fn, o) => ric.call(window, timed(fn), o);
  const clock = {
    start() { spans = []; },
    stop() { const s = spans; spans = null; return s; },
    timed,
  };
  ${PAGE_TASKS}
  // Delivers n events, each in a task of its own as the shell's native events arrive; the starts of the
  // tasks, then the moment done() holds, waited for frame by frame.
  async function deliver(n, each, done) {
    const run = timed(each);
    const starts = await inTasks(n, run);
    await done();
    starts.push(performance.now());
    return starts;
  }
  // Script time inside [a, b] of the given spans.
  const scriptIn = (spans, a, b) => spans.reduce((s, [x, y]) => s + Math.max(0, Math.min(b, y) - Math.max(a, x)), 0);
  function gaps(starts, spans) {
    const g = [];
    for (let k = 1; k < starts.length; k++) g.push([starts[k] - starts[k - 1], k]);
    const sorted = g.map((x) => x[0]).sort((x, y) => x - y);
    const [maxGap, at] = g.reduce((m, x) => (x[0] > m[0] ? x : m), [0, 1]);
    // the five longest, each as [gap, its script, where in the phase (ms from its start)]
    const top = [...g].sort((x, y) => y[0] - x[0]).slice(0, 5)
      .map(([d, k]) => [d, scriptIn(spans, starts[k - 1], starts[k]), starts[k - 1] - starts[0]]);
    return {
      top,
      p99: sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * 0.99))],
      maxGap,
      maxGapScript: scriptIn(spans, starts[at - 1], starts[at]),
      total: starts[starts.length - 1] - starts[0],
      script: scriptIn(spans, starts[0], starts[starts.length - 1]),
    };
  }
  const dispatch = (name, payload) => window.__VELMORA_EVENT__(name, payload);
  // waits frame by frame until the condition holds; fails after 30 s rather than hanging the driver
  async function until(cond, what) {
    const end = performance.now() + 30000;
    let frames = 0;
    while (!cond()) {
      if (performance.now() > end) throw new Error('Zeitüberschreitung: ' + what);
      await new Promise((r) => requestAnimationFrame(r));
      frames++;
    }
    return frames;
  }
  return { piece, frames, clock, task, deliver, gaps, dispatch, scriptIn, until };
})();
`;

// The answer's text column, measured on a short answer streamed once before the rounds.
const WARM = `
const done = arguments[arguments.length - 1];
${PAGE}
const b = window.__bench;
(async () => {
  b.dispatch('agent-started', { id: 'bench-warm', type: 'main', task: 'Benchmark' });
  b.dispatch('rirova-text', { text: 'Wort mit Text '.repeat(200) });
  b.dispatch('rirova-result', {});
  b.dispatch('agent-stopped', { id: 'bench-warm' });
  b.dispatch('all-stopped', null);
  await b.frames();
  const c = [...document.querySelectorAll('.chat-messages .message.assistant .message-content')].at(-1);
  const r = c.getBoundingClientRect();
  const cs = getComputedStyle(c);
  done({ width: r.width, lineHeight: cs.lineHeight, font: cs.fontFamily, fontSize: cs.fontSize });
})();
`;

// The floor: the same text appended to a <pre>. column: the answer's text column inside a box in the chat
// pane's place, scrolled to its end once per frame; otherwise the earlier floor, a <pre> of the pane's size
// scrolled after every piece.
const FLOOR = `
const done = arguments[arguments.length - 1];
const [N, column] = arguments;
${PAGE}
const b = window.__bench;
(async () => {
  const pane = document.querySelector('.chat-messages');
  const box = pane.getBoundingClientRect();
  const ps = getComputedStyle(pane);
  const bs = getComputedStyle(document.body);
  const outer = document.createElement('div');
  outer.style.cssText = 'position:fixed;margin:0;box-sizing:border-box;z-index:999;overflow-y:auto;' +
    'left:' + box.left + 'px;top:' + box.top + 'px;width:' + box.width + 'px;height:' + box.height + 'px;' +
    'padding:' + ps.padding + ';background:' + ps.backgroundColor + ';color:' + bs.color;
  const pre = document.createElement('pre');
  pre.style.cssText = 'margin:0;white-space:pre-wrap;overflow-wrap:anywhere;font-family:' + bs.fontFamily + ';' +
    (column
      ? 'width:' + column.width + 'px;font-size:' + column.fontSize + ';line-height:' + column.lineHeight
      : 'font-size:' + bs.fontSize + ';line-height:' + bs.lineHeight);
  outer.appendChild(pre);
  document.body.appendChild(outer);
  await b.frames();
  let queued = false;
  const scroll = () => { queued = false; outer.scrollTop = outer.scrollHeight; };
  b.clock.start();
  const starts = await b.deliver(N, (i) => {
    pre.appendChild(document.createTextNode(b.piece(i)));
    if (!column) outer.scrollTop = outer.scrollHeight;
    else if (!queued) { queued = true; requestAnimationFrame(scroll); }
  }, b.frames);
  const r = b.gaps(starts, b.clock.stop());
  outer.remove();
  await b.frames();
  done(r);
})();
`;

// The chat's answer: opened and its first text painted (not timed here), then the remaining events, the
// result and the stop, until the last text is painted.
const OPEN = `
const done = arguments[arguments.length - 1];
${PAGE}
const b = window.__bench;
(async () => {
  b.dispatch('agent-started', { id: 'bench-agent', type: 'main', task: 'Benchmark' });
  b.dispatch('rirova-text', { text: b.piece(0) });
  await b.until(() => [...document.querySelectorAll('.chat-messages .message.assistant')].at(-1)?.textContent.includes('Wort 0'), 'erster Text');
  await b.frames();
  done(true);
})().catch((e) => done({ error: String(e) }));
`;
const STREAM = `
const done = arguments[arguments.length - 1];
const [N] = arguments;
${PAGE}
const b = window.__bench;
(async () => {
  let size = 0;
  for (let i = 0; i < N; i++) size += b.piece(i).length;
  const last = () => [...document.querySelectorAll('.chat-messages .message.assistant')].at(-1);
  const lastWord = 'Wort' + (N - 2);
  // the result comes in a task of its own after the last text, and the stop in the next one (an answer
  // that is long collapses then)
  let lastShown = false;
  const end = async () => {
    await b.task();
    b.clock.timed(() => b.dispatch('rirova-result', {}))();
    await b.until(() => last()?.textContent.includes(lastWord), 'letzter Text');
    lastShown = true;
    await b.task();
    b.clock.timed(() => {
      b.dispatch('agent-stopped', { id: 'bench-agent' });
      b.dispatch('all-stopped', null);
    })();
    await b.frames();
  };
  b.clock.start();
  const starts = await b.deliver(N - 1, (i) => b.dispatch('rirova-text', { text: b.piece(i + 1) }), end);
  const r = b.gaps(starts, b.clock.stop());
  const el = last();
  r.shown = lastShown && !!el && !!el.querySelector('.code-block-wrapper .code-header');
  r.size = size;
  done(r);
})().catch((e) => done({ error: String(e) }));
`;

// The answer's start: agent-started, then (in the next task, as the shell delivers them) the first text,
// until that text is painted. The answer is then finished so that the next round starts idle.
const START = `
const done = arguments[arguments.length - 1];
${PAGE}
const b = window.__bench;
(async () => {
  const drawn = document.querySelectorAll('.chat-messages .message').length;
  // with a list longer than its view the new answer scrolls it, and the whole view is painted anew
  const list = document.querySelector('.chat-messages');
  const overflows = list.scrollHeight > list.clientHeight;
  const painted = () => [...document.querySelectorAll('.chat-messages .message.assistant')].at(-1)?.textContent.includes('Erste Worte');
  b.clock.start();
  const t0 = performance.now();
  b.clock.timed(() => b.dispatch('agent-started', { id: 'bench-start', type: 'main', task: 'Benchmark' }))();
  await b.task();
  b.clock.timed(() => b.dispatch('rirova-text', { text: 'Erste Worte der Antwort ' }))();
  const frames = await b.until(painted, 'erster Text');
  await b.frames();
  const t = performance.now() - t0;
  const spans = b.clock.stop();
  const script = b.scriptIn(spans, t0, t0 + t);
  b.dispatch('rirova-result', {});
  b.dispatch('agent-stopped', { id: 'bench-start' });
  b.dispatch('all-stopped', null);
  await b.frames();
  done({ t, script, drawn, frames, overflows });
})().catch((e) => done({ error: String(e) }));
`;

// Stores sessions of the given sizes (assistant answers in Markdown), and one empty session to switch to.
// longLast: the last answer is a long one (as the answer before a new question often is).
const FILL = `
const done = arguments[arguments.length - 1];
const [sizes, prefix, withEmpty, longLast] = arguments;
const api = window.__VELMORA__;
(async () => {
  const md = (i) => i % 10 === 1
    ? Array.from({ length: 30 }, (_, k) => '- Punkt ' + k + ' von Antwort ' + i).join('\\n')
    : 'Antwort **' + i + '** mit \`code\` und einer Liste:\\n\\n- eins\\n- zwei\\n\\n\`\`\`js\\nconst x = ' + i + ';\\n\`\`\`';
  const long = (i) => 'Antwort ' + i + ' im Ganzen:\\n\\n' + Array.from({ length: 6 }, (_, k) =>
    'Absatz ' + k + ' mit **fett** und \`code\` und ' + 'weiteren Worten, die eine Zeile füllen, '.repeat(8) + 'bis hier.\\n\\n- eins\\n- zwei\\n\\n' +
    '\`\`\`js\\nconst wert' + k + ' = rechne(' + k + ');\\nconsole.log(wert' + k + ');\\n\`\`\`').join('\\n\\n');
  const base = Date.UTC(2026, 0, 1);
  const ids = {};
  for (const n of sizes) {
    const s = await api.invoke('create_session', { title: prefix + n, workingDir: null });
    ids[n] = s.id;
    for (let start = 0; start < n; start += 250) {
      await Promise.all(Array.from({ length: Math.min(250, n - start) }, (_, k) => {
        const i = start + k;
        const user = i % 2 === 0;
        return api.invoke('save_message', { message: {
          id: s.id + '-' + i, session_id: s.id, role: user ? 'user' : 'assistant',
          content: user ? 'Frage Nummer ' + i + ' an den Agenten' : longLast && i === n - 1 ? long(i) : md(i),
          model: user ? null : 'rirova-orion-4-5', agent_id: null,
          timestamp: new Date(base + i * 1000).toISOString() } });
      }));
    }
  }
  const other = withEmpty ? await api.invoke('create_session', { title: 'Leer', workingDir: null }) : sizes.length ? { id: ids[sizes[0]] } : null;
  await api.emit('session-created', { id: other.id });
  done(ids);
})().catch((e) => done({ error: String(e) }));
`;

const SESSIONS = `
const done = arguments[arguments.length - 1];
const api = window.__VELMORA__;
(async () => {
  for (let start = 0; start < 10000; start += 500)
    await Promise.all(Array.from({ length: 500 }, (_, k) => api.invoke('create_session', { title: 'Liste ' + (start + k), workingDir: null })));
  done(true);
})().catch((e) => done({ error: String(e) }));
`;

// Selects a session in the sidebar and waits until its last message is painted.
const SELECT = `
const done = arguments[arguments.length - 1];
const [title, lastText] = arguments;
const rows = [...document.querySelectorAll('.session-item')];
const row = rows.find((r) => r.querySelector('.session-title').textContent === title);
if (!row) throw new Error('Sitzung nicht in der Seitenleiste: ' + title);
const painted = () => {
  const contents = document.querySelectorAll('.chat-messages .message .message-content');
  if (lastText === null) return contents.length === 0 && !!document.querySelector('.chat-messages .empty-state');
  const last = contents[contents.length - 1];
  return !!last && last.textContent.trim().startsWith(lastText);
};
const t0 = performance.now();
row.click();
const check = () => {
  if (painted()) requestAnimationFrame(() => requestAnimationFrame(() => done(performance.now() - t0)));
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

// A listing invoked from the page, until the page holds the parsed list.
const INVOKE = `
const done = arguments[arguments.length - 1];
const [cmd, args, reps] = arguments;
(async () => {
  const times = [];
  const parse = [];
  let n = 0;
  for (let i = 0; i < reps; i++) {
    const t0 = performance.now();
    const list = await window.__VELMORA__.invoke(cmd, args);
    times.push(performance.now() - t0);
    n = list.length;
    // the page's own share: reading the same text once more
    const text = JSON.stringify(list);
    const t1 = performance.now();
    JSON.parse(text);
    parse.push(performance.now() - t1);
  }
  done({ times, parse, n });
})();
`;

const median = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];
const ms = (v) => `${v.toFixed(1)} ms`;
const x2 = (v) => `${v.toFixed(2)}×`;
// median with its range: "12.3 ms (10.1–15.0)"
const spread = (a, f = ms) => `${f(median(a))} (${f(Math.min(...a)).replace(/ ms|×/, '')}–${f(Math.max(...a)).replace(/ ms|×/, '')})`;
const load = () => os.loadavg()[0].toFixed(1);
const loads = [];
const noteLoad = () => {
  const l = load();
  loads.push(Number(l));
  return l;
};
const sleep = (t) => new Promise((r) => setTimeout(r, t));

try {
  await app.until("document.querySelector('.version-badge')");
  // BENCH_CSS: extra style rules for the whole run, to weigh a rendering change before building it in
  if (process.env.BENCH_CSS)
    await app.exec('const st = document.createElement("style"); st.textContent = arguments[0]; document.head.appendChild(st); return true;', process.env.BENCH_CSS);

  const N = Number(process.env.BENCH_EVENTS ?? 2000);
  const column = await app.run(WARM);
  // each round streams one more answer below the earlier ones; floor and chat take turns going first
  const streamRounds = Number(process.env.BENCH_STREAM_ROUNDS ?? 6);
  const runs = [];
  const checked = (r) => {
    if (r && r.error) throw new Error(r.error);
    return r;
  };
  const phase = async (script, args) => {
    const c0 = webCpuMs();
    const r = checked(await app.run(script, args));
    r.cpu = webCpuMs() - c0;
    return r;
  };
  const loadAtStart = noteLoad();
  // BENCH_SKIP_STREAM=1: the other figures alone
  const skipStream = process.env.BENCH_SKIP_STREAM === '1';
  for (let r = 0; r < (skipStream ? 0 : streamRounds); r++) {
    const run = {};
    const chat = async () => {
      checked(await app.run(OPEN));
      run.chat = await phase(STREAM, [N]);
    };
    if (r % 2) await chat();
    run.floor = await phase(FLOOR, [N, column]);
    run.oldFloor = await phase(FLOOR, [N, null]);
    if (!(r % 2)) await chat();
    runs.push(run);
  }
  if (!skipStream) {
    const of = (k, f) => runs.map((x) => x[k][f]);
    const ratio = (f) => runs.map((x) => x.chat[f] / x.floor[f]);
    const size = runs[0].chat.size;
    console.log(`Streaming: ${N} Text-Events im Chat, eine Antwort von ${(size / 1024).toFixed(1)} KB mit Code-Blöcken (Median und Spanne von ${streamRounds} Runden)`);
    console.log(`  Boden: <pre> in der Textspalte der Antwort (${column.width.toFixed(0)} px breit, Zeilenhöhe ${column.lineHeight}), am Ort des Chats, einmal je Frame ans Ende gerollt`);
    console.log(`  längste Aufgabe   ${spread(of('chat', 'maxGap')).padStart(24)}   (Boden, <pre> in der Textspalte der Antwort: ${spread(of('floor', 'maxGap'))}; ${spread(ratio('maxGap'), x2)})`);
    console.log(`    davon Skript    ${spread(of('chat', 'maxGapScript')).padStart(24)}   (je Runde, Chat/Boden: ${runs.map((x) => `${x.chat.maxGap.toFixed(0)}/${x.floor.maxGap.toFixed(0)}`).join(', ')})`);
    console.log(`    die fünf längsten Lücken des Chats (Lücke/Skript@ms ab Beginn): ${runs.map((x) => x.chat.top.map(([d, sc, at]) => `${d.toFixed(0)}/${sc.toFixed(0)}@${at.toFixed(0)}`).join(' ')).join(' | ')}`);
    console.log(`  p99 der Lücken    ${spread(of('chat', 'p99')).padStart(24)}   (Boden: ${spread(of('floor', 'p99'))}; ${spread(ratio('p99'), x2)})   Ziel ≤ 1,5×`);
    console.log(`  CPU Hauptthread   ${spread(of('chat', 'cpu')).padStart(24)}   (Boden: ${spread(of('floor', 'cpu'))}; ${spread(ratio('cpu'), x2)})   Ziel ≤ 0,5×`);
    console.log(`  gesamt            ${spread(of('chat', 'total')).padStart(24)}   (Boden: ${spread(of('floor', 'total'))}; ${spread(ratio('total'), x2)})   Ziel ≤ 1,0×`);
    console.log(`    davon Skript    ${spread(of('chat', 'script')).padStart(24)}   (Boden: ${spread(of('floor', 'script'))})`);
    console.log(`    je Runde (Chat/Boden, gesamt und CPU): ${runs.map((x) => `${x.chat.total.toFixed(0)}/${x.floor.total.toFixed(0)} ${x.chat.cpu.toFixed(0)}/${x.floor.cpu.toFixed(0)}`).join(', ')}`);
    console.log(`  früherer Boden (<pre> in der Größe des Chats, nach jedem Stück gerollt): längste Aufgabe ${spread(of('oldFloor', 'maxGap'))}, p99 ${spread(of('oldFloor', 'p99'))}, gesamt ${spread(of('oldFloor', 'total'))}, CPU ${spread(of('oldFloor', 'cpu'))}`);
    console.log(`  Last der Maschine: ${loadAtStart} → ${noteLoad()} (1 min)`);
    if (!runs.every((x) => x.chat.shown)) console.log('  WARNUNG: der gestreamte Text (mit Code-Kopf) kam nicht im Chat an');
  }
  // BENCH_ONLY_STREAM=1: the streaming figures alone
  if (process.env.BENCH_ONLY_STREAM !== '1') {
    const sizes = [20, 2000, 20000];
    const ids = await app.run(FILL, [[...sizes, 5000], 'Bench ', true]);
    if (ids.error) throw new Error(ids.error);
    await app.until("[...document.querySelectorAll('.session-title')].some((t) => t.textContent === 'Bench 20000')");

    // The answer's start, in fresh sessions of 2 and 40 messages (an answer is stored in its session).
    const startRounds = Number(process.env.BENCH_START_ROUNDS ?? 6);
    const starts = { 2: [], 40: [] };
    const loadBeforeStart = noteLoad();
    for (let r = 0; r < startRounds; r++) {
      const made = await app.run(FILL, [[2, 40], `Start ${r}/`, false, true]);
      if (made.error) throw new Error(made.error);
      for (const n of r % 2 ? [40, 2] : [2, 40]) {
        await app.until(`[...document.querySelectorAll('.session-title')].some((t) => t.textContent === 'Start ${r}/${n}')`);
        // the sidebar's own reload after the announcement settles first
        await sleep(1000);
        await app.run(SELECT, [`Start ${r}/${n}`, `Antwort ${n - 1}`]);
        // what is drawn once the page is idle
        await sleep(1500);
        starts[n].push(checked(await app.run(START)));
      }
    }
    console.log(`Beginn einer Antwort nach einer langen: agent-started und der erste Text bis gemalt (Median und Spanne von ${startRounds})`);
    for (const n of [2, 40]) {
      const s = starts[n];
      console.log(`  ${String(n).padStart(2)} Nachrichten (gezeichnet: ${[...new Set(s.map((x) => x.drawn))].join('/')}${s.every((x) => x.overflows) ? ', höher als die Ansicht' : ''})   ${spread(s.map((x) => x.t)).padStart(24)}   davon Skript ${spread(s.map((x) => x.script))}   Frames ${spread(s.map((x) => x.frames), String)}`);
    }
    // "painted" is seen at a frame, so single rounds differ by whole frames: the medians are compared
    const startRatio = starts[40].map((x, i) => x.t / starts[2][i].t);
    const t40 = median(starts[40].map((x) => x.t));
    const t2 = median(starts[2].map((x) => x.t));
    console.log(`  Ziele: 40 ≤ 1,2× die 2 (Median gegen Median ${x2(t40 / t2)}; je Runde ${spread(startRatio, x2)}); Skript ≤ 2 Frames (33,3 ms) (${ms(median(starts[40].map((x) => x.script)))})`);
    console.log(`  Last der Maschine: ${loadBeforeStart} → ${noteLoad()} (1 min)`);

    const lastText = (n) => `Antwort ${n - 1}`;
    const times = Object.fromEntries(sizes.map((n) => [n, []]));
    const plain = [];
    const loadBeforeSelect = noteLoad();
    for (let round = 0; round < rounds; round++) {
      for (const n of round % 2 ? [...sizes].reverse() : sizes) {
        times[n].push(await app.run(SELECT, [`Bench ${n}`, lastText(n)]));
        await app.run(SELECT, ['Leer', null]);
      }
      plain.push(await app.run(PLAIN, [ids[2000]]));
    }
    console.log(`Gespeicherte Sitzung auswählen bis zur gemalten letzten Nachricht (Median und Spanne von ${rounds})`);
    for (const n of sizes) console.log(`  ${String(n).padStart(6)} Nachrichten ${spread(times[n]).padStart(26)}`);
    console.log(`  Boden: 2.000 als Klartext geladen und gemalt ${spread(plain)}`);
    const per = (a, b) => times[a].map((t, i) => t / times[b][i]);
    console.log(`  Ziele: 2.000 ≤ 1,2× die 20 (${spread(per(2000, 20), x2)}); 20.000 ≤ 1,5× die 20 (${spread(per(20000, 20), x2)}; gegen die 2.000: ${spread(per(20000, 2000), x2)})`);
    // what the selection leaves for later: the main thread's CPU time in the two seconds after it
    const after = Object.fromEntries(sizes.map((n) => [n, []]));
    for (let round = 0; round < Math.min(3, rounds); round++) {
      for (const n of sizes) {
        const c0 = webCpuMs();
        await app.run(SELECT, [`Bench ${n}`, lastText(n)]);
        await sleep(2000);
        after[n].push(webCpuMs() - c0);
        await app.run(SELECT, ['Leer', null]);
      }
    }
    console.log(`  CPU des Hauptthreads in den 2 s ab der Auswahl: ${sizes.map((n) => `${n} → ${spread(after[n])}`).join(', ')}`);
    const invokeLoads = {};
    for (const n of [20, 2000]) invokeLoads[n] = median((await app.run(INVOKE, ['load_messages', { sessionId: ids[n] }, 9])).times);
    console.log(`  load_messages (ganze Liste) von der Seite aus: 20 → ${ms(invokeLoads[20])}, 2.000 → ${ms(invokeLoads[2000])}`);
    console.log(`  Last der Maschine: ${loadBeforeSelect} → ${noteLoad()} (1 min)`);

    // Memory in an instance of its own on the same data: at start (an empty chat), then with the session shown.
    await app.quit();
    app = await start();
    webPid = null;
    await app.until("document.querySelector('.version-badge') && [...document.querySelectorAll('.session-title')].some((t) => t.textContent === 'Bench 2000')");
    await app.run(SELECT, ['Leer', null]);
    await sleep(2000);
    const empty = pssMiB();
    await app.run(SELECT, ['Bench 2000', lastText(2000)]);
    await sleep(2000);
    const shown = pssMiB();
    console.log(`Speicher (PSS aller Prozesse der App): leer ${empty.toFixed(0)} MiB, mit der Sitzung von 2.000 Nachrichten ${shown.toFixed(0)} MiB (+${(shown - empty).toFixed(0)} MiB)`);

    const made = await app.run(SESSIONS);
    if (made.error) throw new Error(made.error);
    const list = await app.run(INVOKE, ['list_sessions', { limit: 10000 }, 15]);
    const msgs = await app.run(INVOKE, ['load_messages', { sessionId: ids[5000] }, 15]);
    console.log('Listen von der Seite aus aufgerufen (bis die Seite die gelesene Liste hat, Median von 15)');
    let floor = null;
    if (fs.existsSync(floorTool)) {
      const db = path.join(env.XDG_DATA_HOME, 'dev.velmora.velmora', 'velmora.db');
      floor = JSON.parse(execFileSync(floorTool, ['--floor', db, ids[5000]], { encoding: 'utf8' }));
    }
    const line = (what, r, f, bytes) =>
      console.log(`  ${what.padEnd(34)} ${ms(median(r.times)).padStart(10)}` +
        (f === null ? '   (Boden fehlt: bench_store_bench nicht gebaut)' : `   Boden ${ms(f)} (${(median(r.times) / f).toFixed(2)}×, ${(bytes / 1e6).toFixed(1)} MB)   Ziel ≤ 2×`) +
        `   davon JSON.parse in der Seite ${ms(median(r.parse))}`);
    line(`list_sessions, ${list.n} Sitzungen`, list, floor?.list_sessions ?? null, floor?.list_bytes);
    line(`load_messages, ${msgs.n} Nachrichten`, msgs, floor?.load_messages ?? null, floor?.load_bytes);
    console.log(`  Last der Maschine: ${noteLoad()} (1 min)`);
  }
  console.log(`Last der Maschine über den Lauf: ${spread(loads, (v) => v.toFixed(1))} (1 min, ${os.cpus().length} Kerne)`);
} finally {
  await app.quit();
  fs.rmSync(root, { recursive: true, force: true });
}
