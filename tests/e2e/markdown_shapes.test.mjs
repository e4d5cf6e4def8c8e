// Answers of odd shapes in the real window: what agents paste (a data URI, a bundle line, a long address,
// lists of addresses, logs full of marks) and text sent to trip the converter. None may hold the window
// much longer than ordinary words of the same length, and doubling the text at most about doubles the
// time. Each figure is the best of two tries, so a busy machine does not decide.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startApp, waitForStartup } from './lib/harness.mjs';
import { shapeText } from './lib/markdown_shapes.mjs';
import { MEASURE, webPss } from './lib/markdown_page.mjs';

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
