// Front-end figures in the real app (WebKitGTK under Xvfb), each beside a floor measured in the same run:
//  1. 2,000 streamed text events (an answer of ~40 KB with code blocks) rendered in the chat: the longest
//     main-thread task and the whole time, against the same events appended to a plain <pre> that has the
//     chat pane's place, size, padding, font and scrolling (and, once, the earlier 500×400 px <pre>).
//  2. Stored sessions of 20, 2,000 and 20,000 messages: time from selecting one in the sidebar to its last
//     message painted, against loading the 2,000 and painting them all as plain text.
//  3. list_sessions over 10,000 sessions and load_messages of 5,000, invoked from the page (until the page
//     holds the parsed list), against the raw statements plus writing the same JSON text, run natively on the
//     app's own database file (bench_store_bench --floor; built with `cmake --build build --target
//     bench_store_bench`, skipped when missing).
//  4. Memory: PSS of the app's processes with the 2,000-message session shown, against the same app at start
//     (an instance of its own, started on the stored sessions).
// Usage: xvfb-run -a node bench/frontend/chat_bench.mjs [build/velmora]   (BENCH_ROUNDS, default 5;
//   BENCH_STREAM_ROUNDS, default 3; BENCH_ONLY_STREAM=1 for the streaming figures alone; BENCH_CSS extra rules)
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startApp } from '../../tests/e2e/lib/harness.mjs';

const binary = path.resolve(process.argv[2] ?? 'build/velmora');
const floorTool = path.resolve(path.dirname(binary), 'bench', 'bench_store_bench');
const rounds = Number(process.env.BENCH_ROUNDS ?? 5);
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

// PSS of the app and every process below it (the web and network processes), in MiB.
function pssMiB() {
  const children = new Map();
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${d}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(d));
    } catch {}
  }
  const comm = (pid) => {
    try {
      return fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
    } catch {
      return '';
    }
  };
  let kb = 0;
  const walk = (pid, inApp) => {
    for (const c of children.get(pid) ?? []) {
      // below the driver (and the session bus around it) only the app and what it started count
      const counts = inApp || comm(c) === 'velmora';
      if (counts) {
        try {
          const m = /^Pss:\s+(\d+) kB/m.exec(fs.readFileSync(`/proc/${c}/smaps_rollup`, 'utf8'));
          if (m) kb += Number(m[1]);
        } catch {}
      }
      walk(c, counts);
    }
  };
  walk(app.driver.pid, false);
  return kb / 1024;
}

// Delivers n events, each in a task of its own as the shell's native events arrive, and reports the gaps
// between the starts of consecutive tasks (the longest is the longest main-thread block).
const STREAM = `
const done = arguments[arguments.length - 1];
const dispatch = window.__VELMORA_EVENT__;
const N = arguments[0];
const piece = (i) => {
  const k = i % 100;
  if (k === 60) return 'Beispiel:\\n\\n\`\`\`js\\n';
  if (k > 60 && k < 75) return '  const wert' + i + ' = rechne(' + i + ', "Text");\\n';
  if (k === 75) return '\`\`\`\\n\\n';
  if (k % 20 === 19) return 'Absatz ' + i + ' endet hier.\\n\\n';
  return i % 97 === 0 ? '**Wort ' + i + '** ' : 'Wort' + i + ' mit Text ';
};
async function deliver(each) {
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
  let maxGap = 0;
  for (let k = 1; k < starts.length; k++) maxGap = Math.max(maxGap, starts[k] - starts[k - 1]);
  return { maxGap, total: starts[starts.length - 1] - starts[0] };
}
(async () => {
  let size = 0;
  for (let i = 0; i < N; i++) size += piece(i).length;
  const intoPre = async (css) => {
    const pre = document.createElement('pre');
    pre.style.cssText = css;
    document.body.appendChild(pre);
    const r = await deliver((i) => { pre.appendChild(document.createTextNode(piece(i))); pre.scrollTop = pre.scrollHeight; });
    pre.remove();
    return r;
  };
  // the first floor as it was measured before: a small box of its own
  const oldFloor = await intoPre('position:fixed;left:0;top:0;width:500px;height:400px;overflow:auto;z-index:999;background:#000');
  // the fair floor: the chat pane's place, size, padding, font and scrolling, wrapping like the chat's text
  const pane = document.querySelector('.chat-messages');
  const box = pane.getBoundingClientRect();
  const ps = getComputedStyle(pane);
  const fs = getComputedStyle(document.body);
  const floor = await intoPre('position:fixed;margin:0;box-sizing:border-box;z-index:999;white-space:pre-wrap;overflow-y:auto;' +
    'left:' + box.left + 'px;top:' + box.top + 'px;width:' + box.width + 'px;height:' + box.height + 'px;' +
    'padding:' + ps.padding + ';background:' + ps.backgroundColor + ';color:' + fs.color + ';' +
    'font-family:' + fs.fontFamily + ';font-size:' + fs.fontSize + ';line-height:' + fs.lineHeight);
  dispatch('agent-started', { id: 'bench-agent', type: 'main', task: 'Benchmark' });
  // timing split of the chat's own script: the longest event handler and the longest frame callback;
  // the rest of the longest gap is WebKit's style, layout and painting
  const raf = window.requestAnimationFrame;
  let maxFrameScript = 0;
  let maxHandler = 0;
  window.requestAnimationFrame = (fn) => raf.call(window, (t) => {
    const t0 = performance.now();
    fn(t);
    maxFrameScript = Math.max(maxFrameScript, performance.now() - t0);
  });
  const chat = await deliver((i) => {
    const t0 = performance.now();
    dispatch('rirova-text', { text: piece(i) });
    maxHandler = Math.max(maxHandler, performance.now() - t0);
  });
  window.requestAnimationFrame = raf;
  chat.maxFrameScript = maxFrameScript;
  chat.maxHandler = maxHandler;
  const last = [...document.querySelectorAll('.chat-messages .message.assistant')].at(-1);
  const shown = last ? last.textContent.includes('Wort' + (N - 2)) && !!last.querySelector('.code-block-wrapper .code-header') : false;
  dispatch('agent-stopped', { id: 'bench-agent' });
  dispatch('all-stopped', null);
  done({ floor, oldFloor, chat, shown, size });
})();
`;

// Stores sessions of the given sizes (assistant answers in Markdown), and one empty session to switch to.
const FILL = `
const done = arguments[arguments.length - 1];
const sizes = arguments[0];
const api = window.__VELMORA__;
(async () => {
  const md = (i) => i % 10 === 1
    ? Array.from({ length: 30 }, (_, k) => '- Punkt ' + k + ' von Antwort ' + i).join('\\n')
    : 'Antwort **' + i + '** mit \`code\` und einer Liste:\\n\\n- eins\\n- zwei\\n\\n\`\`\`js\\nconst x = ' + i + ';\\n\`\`\`';
  const base = Date.UTC(2026, 0, 1);
  const ids = {};
  for (const n of sizes) {
    const s = await api.invoke('create_session', { title: 'Bench ' + n, workingDir: null });
    ids[n] = s.id;
    for (let start = 0; start < n; start += 250) {
      await Promise.all(Array.from({ length: Math.min(250, n - start) }, (_, k) => {
        const i = start + k;
        const user = i % 2 === 0;
        return api.invoke('save_message', { message: {
          id: 'bench-' + n + '-' + i, session_id: s.id, role: user ? 'user' : 'assistant',
          content: user ? 'Frage Nummer ' + i + ' an den Agenten' : md(i),
          model: user ? null : 'rirova-orion-4-5', agent_id: null,
          timestamp: new Date(base + i * 1000).toISOString() } });
      }));
    }
  }
  const other = await api.invoke('create_session', { title: 'Leer', workingDir: null });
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
const load = () => os.loadavg()[0].toFixed(1);

try {
  await app.until("document.querySelector('.version-badge')");
  // BENCH_CSS: extra style rules for the whole run, to weigh a rendering change before building it in
  if (process.env.BENCH_CSS)
    await app.exec('const st = document.createElement("style"); st.textContent = arguments[0]; document.head.appendChild(st); return true;', process.env.BENCH_CSS);

  const N = Number(process.env.BENCH_EVENTS ?? 2000);
  // each round streams one more answer below the earlier ones; medians of the rounds
  const streamRounds = Number(process.env.BENCH_STREAM_ROUNDS ?? 3);
  const runs = [];
  for (let r = 0; r < streamRounds; r++) runs.push(await app.run(STREAM, [N]));
  const m = (f) => median(runs.map(f));
  const s = { size: runs[0].size, shown: runs.every((x) => x.shown) };
  for (const k of ['floor', 'oldFloor', 'chat']) s[k] = { maxGap: m((x) => x[k].maxGap), total: m((x) => x[k].total) };
  console.log(`Streaming: ${N} Text-Events im Chat, eine Antwort von ${(s.size / 1024).toFixed(1)} KB mit Code-Blöcken (Median von ${streamRounds})`);
  console.log(`  längste Aufgabe   ${ms(s.chat.maxGap).padStart(10)}   (Boden, <pre> in der Größe des Chats: ${ms(s.floor.maxGap)}; ${(s.chat.maxGap / s.floor.maxGap).toFixed(2)}×)   Ziel ≤ 1,5×`);
  console.log(`  gesamt            ${ms(s.chat.total).padStart(10)}   (Boden: ${ms(s.floor.total)}; ${(s.chat.total / s.floor.total).toFixed(2)}×)   Ziel ≤ 1,2×`);
  console.log(`  alter Boden (<pre> 500×400 px): längste Aufgabe ${ms(s.oldFloor.maxGap)}, gesamt ${ms(s.oldFloor.total)}`);
  console.log(`  je Runde (Chat/Boden, längste Aufgabe): ${runs.map((x) => `${x.chat.maxGap.toFixed(0)}/${x.floor.maxGap.toFixed(0)}`).join(', ')}`);
  console.log(`  davon Skript des Chats (je Runde, längstes Event / längster Frame-Rückruf): ${runs.map((x) => `${x.chat.maxHandler.toFixed(0)}/${x.chat.maxFrameScript.toFixed(0)}`).join(', ')}`);
  console.log(`  Last der Maschine: ${load()} (1 min)`);
  if (!s.shown) console.log('  WARNUNG: der gestreamte Text (mit Code-Kopf) kam nicht im Chat an');
  // BENCH_ONLY_STREAM=1: the streaming figures alone
  if (process.env.BENCH_ONLY_STREAM !== '1') {

    const sizes = [20, 2000, 20000];
    const ids = await app.run(FILL, [[...sizes, 5000]]);
    if (ids.error) throw new Error(ids.error);
    await app.until("[...document.querySelectorAll('.session-title')].some((t) => t.textContent === 'Bench 20000')");
    const lastText = (n) => `Antwort ${n - 1}`;
    const times = Object.fromEntries(sizes.map((n) => [n, []]));
    const plain = [];
    for (let round = 0; round < rounds; round++) {
      for (const n of sizes) {
        times[n].push(await app.run(SELECT, [`Bench ${n}`, lastText(n)]));
        await app.run(SELECT, ['Leer', null]);
      }
      plain.push(await app.run(PLAIN, [ids[2000]]));
    }
    const med = Object.fromEntries(sizes.map((n) => [n, median(times[n])]));
    console.log(`Gespeicherte Sitzung auswählen bis zur gemalten letzten Nachricht (Median von ${rounds})`);
    for (const n of sizes)
      console.log(`  ${String(n).padStart(6)} Nachrichten ${ms(med[n]).padStart(10)}   (min ${ms(Math.min(...times[n]))})`);
    console.log(`  Boden: 2.000 als Klartext geladen und gemalt ${ms(median(plain))}`);
    // the share of the hand-over: the same loads alone, from the page
    const loads = {};
    for (const n of [20, 2000]) loads[n] = median((await app.run(INVOKE, ['load_messages', { sessionId: ids[n] }, 9])).times);
    console.log(`  davon load_messages von der Seite aus: 20 → ${ms(loads[20])}, 2.000 → ${ms(loads[2000])}`);
    console.log(`  Ziele: 2.000 ≤ 300 ms (${ms(med[2000])}); ≤ 1,2× die 20 (${(med[2000] / med[20]).toFixed(2)}×); 20.000 ≤ 1,5× die 2.000 (${(med[20000] / med[2000]).toFixed(2)}×)`);
    console.log(`  Last der Maschine: ${load()} (1 min)`);

    // Memory in an instance of its own on the same data: at start (an empty chat), then with the session shown.
    await app.quit();
    app = await start();
    await app.until("document.querySelector('.version-badge') && [...document.querySelectorAll('.session-title')].some((t) => t.textContent === 'Bench 2000')");
    await app.run(SELECT, ['Leer', null]);
    await new Promise((r) => setTimeout(r, 2000));
    const empty = pssMiB();
    await app.run(SELECT, ['Bench 2000', lastText(2000)]);
    await new Promise((r) => setTimeout(r, 2000));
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
    console.log(`  Last der Maschine: ${load()} (1 min)`);
  }
} finally {
  await app.quit();
  fs.rmSync(root, { recursive: true, force: true });
}
