// Answers of odd shapes in the real window: what agents paste (a data URI, a bundle line, a long address,
// lists of addresses, logs full of marks) and text sent to trip the converter. None may hold the window
// much longer than ordinary words of the same length, and doubling the text at most about doubles the
// time. Each figure is the best of two tries, so a busy machine does not decide.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startApp, waitForStartup } from './lib/harness.mjs';
import { shapeText } from './lib/markdown_shapes.mjs';
import { MEASURE, webPss } from './lib/markdown_page.mjs';
import { PAGE_TASKS } from './lib/page_tasks.mjs';

const N = 16 * 1024;
const SHAPES = ['long word', 'base64', 'url', 'minified js', '_a_', '*a', '[', '`a', '<b>x', 'e-mail', 'a paragraphs', 'quotes 500 deep'];
let app;
before(async () => {
  app = await startApp({ name: 'markdown-shapes' });
  await waitForStartup(app);
  await app.wd('POST', '/timeouts', { script: 300000 });
});
after(async () => {
  await app?.quit();
});

let serial = 0;
// the best of two tries: the time until painted in whole, and the longest hold of the page
async function measured(shape, size, mode) {
  let best = { shown: Infinity, longest: Infinity };
  for (let r = 0; r < 2; r++) {
    // a text of its own each time: the page keeps the HTML of texts it has shown
    const head = `Antwort ${++serial}\n\n`;
    const out = await app.wd('POST', '/execute/async', { script: MEASURE, args: [mode, head + shapeText(shape, size - head.length), `${shape} ${serial}`] });
    assert.ok(!out.error, `${shape} ${mode}: ${out.error}`);
    if (out.skipped) return null;
    best = { shown: Math.min(best.shown, out.shown), longest: Math.min(best.longest, out.longest) };
  }
  return best;
}
const shown = async (shape, size, mode) => (await measured(shape, size, mode))?.shown ?? null;

test('no shape of answer costs much more than words of its length, or grows faster than its length', async () => {
  // words are collapsed in the history (they have many lines); opened, they show all their text
  const words = { '1 ev': await shown('words', 4 * N, '1 ev'), hist: await shown('words', 4 * N, 'mehr') };
  const failures = [];
  for (const shape of SHAPES)
    for (const mode of ['1 ev', 'hist']) {
      const small = await shown(shape, N, mode);
      const large = await shown(shape, 4 * N, mode);
      const line = `${shape} (${mode}): ${small.toFixed(0)} ms → ${large.toFixed(0)} ms, Wörter ${words[mode].toFixed(0)} ms`;
      console.log(line);
      // the slack covers the fixed cost of a drawing, which small texts are made of
      if (large > 5 * small + 150 || large > 8 * words[mode] + 150) failures.push(line);
    }
  assert.deepEqual(failures, []);
});

test('quotes nested far too deep show their first levels as quotes, the rest as text, in bounded memory', async () => {
  assert.ok((await shown('quotes 500 deep', 4 * N, 'mehr')) !== null);
  assert.ok(webPss(app) < 1024, `Web-Prozess: ${webPss(app).toFixed(0)} MiB`);
  // a single line that long is collapsed in the history: opened, it shows its last levels as text
  await shown('quotes 16000 deep', 2 * N, 'mehr');
  const levels = await app.exec(`const a = [...document.querySelectorAll('.chat-messages .message.assistant')].at(-1);
    return [a.querySelectorAll('.markdown blockquote').length, a.textContent.includes('> > > x')];`);
  assert.deepEqual(levels, [16, true]);
});

test('long lists, right-to-left paragraphs and many blocks hold the page no longer than words do, drawn as before', async () => {
  const failures = [];
  const words = { mehr: await measured('words', 4 * N, 'mehr'), hist: await measured('words', 4 * N, 'hist') };
  let look = null;
  let paragraph = null;
  for (const [shape, mode] of [['- item', 'mehr'], ['1. item', 'mehr'], ['rtl isolates', 'hist'], ['rtl isolates', 'mehr'], ['code blocks', 'mehr'], ['details', 'mehr'], ['`a run', 'hist']]) {
    const m = await measured(shape, 4 * N, mode);
    const w = words[mode];
    const line = `${shape} (${mode}): gemalt ${m.shown.toFixed(0)} ms, längste Aufgabe ${m.longest.toFixed(0)} ms; Wörter ${w.shown.toFixed(0)} / ${w.longest.toFixed(0)} ms`;
    console.log(line);
    // the slack covers the fixed cost of a drawing and a busy machine; a list in one piece took 10× words
    if (m.longest > 3 * w.longest + 150) failures.push(line);
    // the numbered list just opened: in parts that number on and join without a gap
    if (shape === '1. item')
      look = await app.exec(`const a = [...document.querySelectorAll('.chat-messages .message.assistant')].at(-1);
        const lists = [...a.querySelectorAll('.markdown > ol')];
        const items = [...a.querySelectorAll('.markdown > ol > li')];
        const gaps = lists.slice(1).map((l, i) => Math.round(l.getBoundingClientRect().top - lists[i].getBoundingClientRect().bottom));
        return { lists: lists.length, items: items.length, gaps: [...new Set(gaps)], starts: lists.slice(0, 3).map((l) => l.start),
          heights: [...new Set(items.map((li) => Math.round(li.getBoundingClientRect().height)))] };`);
    // the right-to-left paragraph just opened: in parts that join without a gap
    if (shape === 'rtl isolates' && mode === 'mehr')
      paragraph = await app.exec(`const a = [...document.querySelectorAll('.chat-messages .message.assistant')].at(-1);
        const parts = [...a.querySelectorAll('.markdown > p.para-more, .markdown > p.para-rest')];
        const gaps = parts.slice(1).map((p, i) => Math.round(p.getBoundingClientRect().top - parts[i].getBoundingClientRect().bottom));
        return { parts: parts.length, gaps: [...new Set(gaps)] };`);
  }
  assert.deepEqual(failures, []);
  assert.ok(paragraph.parts > 10, JSON.stringify(paragraph));
  assert.deepEqual(paragraph.gaps, [0], JSON.stringify(paragraph));
  assert.ok(look.lists > 10, JSON.stringify(look));
  assert.deepEqual([look.gaps, look.starts, look.heights.length], [[0], [1, 201, 401], 1], JSON.stringify(look));
});

// Outside texts of the kinds that froze the window: a label with a direction override and emoji, a session
// title typed, one letter with thousands of marks, a burst of tool calls. Each is drawn bounded and holds the
// page no longer than plain words of its size (measured in the same run), and what is stored stays whole.
const LABEL_UNIT = 'ünd 👨‍👩‍👧 Wort\u202e ';
const fill = (unit, n) => unit.repeat(Math.ceil(n / unit.length)).slice(0, n);
// the longest hold of the page after `start` (page code: what it does itself is not counted) until `seen`
// (the body of a page condition) holds, and the whole time
const heldScript = (start, seen) => `
const done = arguments[arguments.length - 1];
${PAGE_TASKS}
(async () => {
  await task();
  const t0 = performance.now();
  await (async () => { ${start} })();
  const stop = ticker();
  const end = t0 + 60000;
  while (!(() => { ${seen} })()) {
    if (performance.now() > end) throw new Error('Zeitüberschreitung');
    await new Promise((r) => requestAnimationFrame(r));
  }
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  done({ longest: stop(), total: performance.now() - t0 });
})().catch((e) => done({ error: String(e) }));
`;
async function held(start, seen) {
  const out = await app.wd('POST', '/execute/async', { script: heldScript(start, seen), args: [] });
  assert.ok(!out.error, out.error);
  return out;
}
const ev = (name, payload) => `window.__VELMORA_EVENT__(${JSON.stringify(name)}, ${JSON.stringify(payload)});`;

test('labels, a typed title and a letter of many marks are drawn bounded, no slower than words; what is stored is whole', async () => {
  const failures = [];
  // the slack covers a drawing's fixed cost and a busy machine; today's cost of 8,000 characters was seconds
  const check = (what, m, w) => {
    const line = `${what}: längste Aufgabe ${m.longest.toFixed(0)} ms, Wörter ${w.longest.toFixed(0)} ms`;
    console.log(line);
    if (m.longest > 3 * w.longest + 150) failures.push(line);
  };
  await app.exec(ev('navigate-tab', { panel: 'right', tab: 'agents' }) + 'return true;');
  let n = 0;
  const task = async (text) => {
    const id = `label-${++n}`;
    const m = await held(ev('agent-started', { id, type: 'main', task: text, model: text }), `return !!document.querySelector('[data-agent-id="${id}"] .agent-task');`);
    await app.exec(ev('agent-stopped', { id }) + ev('all-stopped', null) + 'return true;');
    return m;
  };
  check('Aufgabe und Modell', await task(fill(LABEL_UNIT, 8000)), await task(fill('Wort mit Text und noch ', 8000)));
  const drawn = await app.exec(`const row = document.querySelector('[data-agent-id="label-1"]');
    return [row.querySelector('.agent-task').textContent, row.querySelector('.agent-task').title, row.querySelector('.model-badge').textContent];`);
  assert.ok(drawn.every((t) => t.length <= 1000 && t.endsWith('…')), JSON.stringify(drawn.map((t) => t.length)));
  assert.ok(drawn[0].length < 200 && fill(LABEL_UNIT, 8000).startsWith(drawn[0].slice(0, -1)));

  // a title typed into the sidebar's form: the field takes a bounded text, the row draws it cut
  const typed = async (text) =>
    held(
      `if (!document.querySelector('.session-form')) document.querySelector('.new-session').click();
       await new Promise((r) => requestAnimationFrame(r));
       const input = document.querySelector('.session-form input');
       input.focus();
       document.execCommand('insertText', false, ${JSON.stringify(text)});
       document.querySelector('.session-form button').click();`,
      `return [...document.querySelectorAll('.session-title')].some((e) => e.textContent.startsWith(${JSON.stringify(text.slice(0, 20))}));`,
    );
  const title = fill(LABEL_UNIT, 100000);
  check('getippter Titel', await typed(title), await typed(fill('Wort mit Text und noch ', 100000)));
  const session = (await app.invoke('list_sessions', { limit: 50 })).value.find((s) => s.title.startsWith(title.slice(0, 20)));
  assert.ok(session.title.length <= 500 && title.startsWith(session.title), `${session.title.length}`);

  // one letter with 16,000 marks, from the history: drawn with a bounded number, stored whole
  const marks = 'a' + '\u0301'.repeat(16000) + ' Ende';
  const m = await measured('marks', 16 * 1024, 'hist');
  const shown = await app.exec(`const a = [...document.querySelectorAll('.chat-messages .message.assistant')].at(-1);
    return a.querySelector('.markdown').textContent;`);
  assert.ok(shown.includes(' Ende') && !/\u0301{31}/.test(shown) && /\u0301{30}/.test(shown), `${shown.length}`);
  const stored = await app.invoke('load_messages', { sessionId: (await app.invoke('list_sessions', { limit: 50 })).value.find((s) => s.title.startsWith('marks ') && !s.title.endsWith('(leer)')).id });
  assert.ok(stored.value.some((msg) => msg.content.endsWith(marks.slice(-100)) && msg.content.length >= 16 * 1024 - 20));
  check('Buchstabe mit 16.000 Zeichen', m, await measured('words', 16 * 1024, 'hist'));
  assert.deepEqual(failures, []);
});

test('a burst of tool calls sent at once holds the page no longer than as many texts, and all of it is drawn', async () => {
  const calls = 3000;
  await app.exec(ev('navigate-tab', { panel: 'right', tab: 'agents' }) + 'return true;');
  // as a bridge writes a burst: every event through the shell, one after the other
  const burst = (id, tools) => `const api = window.__VELMORA__;
    api.emit('agent-started', { id: '${id}', type: 'main', task: 'Werkzeuge' });
    for (let i = 0; i < ${calls}; i++) {
      ${tools
        ? `api.emit('tool-start', { id: '${id}' + i, tool: 'Bash', input: { command: 'echo ' + i } });
           api.emit('tool-end', { id: '${id}' + i, tool: 'Bash', success: true, output: 'ok' });`
        : `api.emit('rirova-text', { text: 'Wort ' + i + ' ' }); api.emit('rirova-text', { text: i % 20 === 19 ? 'und\\n' : 'und ' });`}
    }
    api.emit('rirova-text', { text: 'Ende ${id}' });`;
  const end = (id) => ev('rirova-result', {}) + ev('agent-stopped', { id }) + ev('all-stopped', null) + 'return true;';
  const texts = await held(burst('texte', false), `return !![...document.querySelectorAll('.chat-messages .message.assistant')].at(-1)?.textContent.includes('Ende texte');`);
  await app.exec(end('texte'));
  const tools = await held(burst('werkzeug', true), `return document.querySelector('[data-agent-id="werkzeug"] .tool-count')?.textContent === '🔧 ${calls}';`);
  const last = await app.exec(`return document.querySelector('.activity-row .col-args')?.textContent ?? null;`);
  await app.exec(end('werkzeug'));
  console.log(`${calls} Werkzeugaufrufe auf einmal: längste Aufgabe ${tools.longest.toFixed(0)} ms (so viele Texte ${texts.longest.toFixed(0)} ms), bis gemalt ${tools.total.toFixed(0)} ms`);
  // handled one after the other as they came, they held the page for about 0.5 ms per call, 8 times the texts
  assert.ok(tools.longest < 2 * texts.longest + 150, `längste Aufgabe ${tools.longest.toFixed(0)} ms, Texte ${texts.longest.toFixed(0)} ms`);
  assert.ok(last === null || last === `echo ${calls - 1}`, last);
});
