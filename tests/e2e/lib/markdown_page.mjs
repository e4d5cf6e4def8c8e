// Shows an answer in the running app and times it: streamed as the shell delivers an agent's events, or
// stored and selected again, or opened with "Mehr anzeigen". Shared by the Markdown shapes test and bench.
import fs from 'node:fs';
import { appProcesses } from './harness.mjs';
import { PAGE_TASKS } from './page_tasks.mjs';

// Arguments: mode ("1 ev", "200 ev", "2000 ev", "hist", "mehr"), the answer's text, a session title of its own.
// Result: { shown, first, longest } in ms (time until painted in whole, time until its first part is
// painted, the longest hold of the main thread meanwhile), or { skipped } when the mode does not apply (an
// answer too short to be collapsed). An answer of many elements is drawn in parts (data-drawing).
export const MEASURE = `
const done = arguments[arguments.length - 1];
const [mode, text, title] = arguments;
const api = window.__VELMORA__;
const dispatch = (name, payload) => window.__VELMORA_EVENT__(name, payload);
${PAGE_TASKS}
const frames = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
async function until(cond, what) {
  const end = performance.now() + 120000;
  while (!cond()) {
    if (performance.now() > end) throw new Error('Zeitüberschreitung: ' + what);
    await new Promise((r) => requestAnimationFrame(r));
  }
}
const answer = () => [...document.querySelectorAll('.chat-messages .message.assistant')].at(-1);
// the first part painted, then the rest: the time of the first and of the whole
async function painted(selector, what, t0) {
  await until(() => answer()?.querySelector(selector), what);
  await frames();
  const first = performance.now() - t0;
  await until(() => !answer()?.querySelector(selector + '[data-drawing]'), what + ' ganz');
  await frames();
  return { first, shown: performance.now() - t0 };
}
const empty = () => !document.querySelector('.chat-messages .message');
// the sidebar marks the session as open once its (empty) list is loaded
const activeTitle = () => document.querySelector('.session-item.selected .session-title')?.textContent;
async function openSession(id, name) {
  await api.emit('session-created', { id });
  await until(() => activeTitle() === name && empty(), 'leere Sitzung');
  await new Promise((r) => setTimeout(r, 200));
  await frames();
}
(async () => {
  if (mode.endsWith(' ev')) {
    const s = await api.invoke('create_session', { title, workingDir: null });
    await openSession(s.id, title);
    const n = parseInt(mode, 10);
    const size = Math.ceil(text.length / n);
    const stop = ticker();
    const t0 = performance.now();
    dispatch('agent-started', { id: 'md-bench', type: 'main', task: 'Markdown' });
    for (let at = 0; at < text.length; at += size) {
      dispatch('rirova-text', { text: text.slice(at, at + size) });
      await task();
    }
    dispatch('rirova-result', {});
    await task();
    dispatch('agent-stopped', { id: 'md-bench' });
    dispatch('all-stopped', null);
    await until(() => !document.querySelector('.chat-messages.processing'), 'Antwort');
    const times = await painted('.markdown', 'Antwort', t0);
    done({ ...times, longest: stop() });
    return;
  }
  const s = await api.invoke('create_session', { title, workingDir: null });
  const t = Date.now();
  await api.invoke('save_message', { message: { id: s.id + '-q', session_id: s.id, role: 'user', content: 'Frage', model: null, agent_id: null, timestamp: new Date(t).toISOString() } });
  await api.invoke('save_message', { message: { id: s.id + '-a', session_id: s.id, role: 'assistant', content: text, model: 'rirova-orion-4-5', agent_id: null, timestamp: new Date(t + 1000).toISOString() } });
  const other = await api.invoke('create_session', { title: title + ' (leer)', workingDir: null });
  await openSession(other.id, title + ' (leer)');
  const row = () => [...document.querySelectorAll('.session-item')].find((r) => r.querySelector('.session-title')?.textContent === title);
  await until(row, 'Sitzung in der Seitenleiste');
  let stop = ticker();
  let t0 = performance.now();
  row().click();
  const times = await painted('.markdown', 'Antwort aus dem Verlauf', t0);
  if (mode === 'hist') { done({ ...times, longest: stop() }); return; }
  stop();
  const more = answer().querySelector('.expand-btn');
  if (!more) { done({ skipped: true }); return; }
  stop = ticker();
  t0 = performance.now();
  more.click();
  const opened = await painted('.markdown:not(.msg-collapsed)', 'aufgeklappte Antwort', t0);
  done({ ...opened, longest: stop() });
})().catch((e) => done({ error: String(e) }));
`;

// PSS of the app's web process in MiB.
export function webPss(app) {
  const web = appProcesses(app).filter((p) => p.comm.startsWith('WebKitWebProces'));
  if (web.length !== 1) throw new Error(`${web.length} Web-Prozesse der App gefunden, erwartet 1`);
  const rollup = fs.readFileSync(`/proc/${web[0].pid}/smaps_rollup`, 'utf8');
  return Number(/^Pss:\s+(\d+)/m.exec(rollup)[1]) / 1024;
}
