// Answers of odd shapes in the real app (WebKitGTK under Xvfb), each beside ordinary words of the same
// length measured in the same run: the time from the first event (or the click) until the answer is
// painted in whole (an answer of many elements is drawn in parts; the time until its first part is
// painted is printed as well), and the longest the page's main thread was held meanwhile (the longest gap
// of a task that re-posts itself). Modes: "1 ev" the answer streamed in one event, "200 ev" (any "N ev")
// in N pieces, "hist" selecting its session again, "mehr" opening the collapsed answer with "Mehr
// anzeigen". The web process's memory (PSS) is printed with each line.
// Usage: xvfb-run -a node bench/frontend/markdown_bench.mjs [build/velmora]
//   BENCH_SIZES (KiB, default "128,512"), BENCH_SHAPES (comma list of names, default the worst shapes),
//   BENCH_MODES (default "1 ev,200 ev,hist,mehr"), BENCH_ROUNDS (default 3; the median is printed);
//   BENCH_CASES instead of sizes, shapes and modes: "shape:KiB:mode" items, comma-separated, each measured
//   beside words of its size in its mode, e.g. "marks:16:hist,table rows:320:mehr" (BENCH_CASES=issue: the
//   cases of the shapes that were slowest: one letter of many marks, tables, a line of code spans, a list)
import os from 'node:os';
import path from 'node:path';
import { startApp } from '../../tests/e2e/lib/harness.mjs';
import { SHAPES, shapeText } from '../../tests/e2e/lib/markdown_shapes.mjs';
import { MEASURE, webPss } from '../../tests/e2e/lib/markdown_page.mjs';

const binary = path.resolve(process.argv[2] ?? 'build/velmora');
const sizes = (process.env.BENCH_SIZES ?? '128,512').split(',').map((k) => Number(k) * 1024);
const worst = ['long word', 'base64', 'url', 'minified js', '_a_', '*a', '[', '<b>x', 'e-mail', 'a paragraphs', 'quotes 500 deep'];
const shapes = ['words', ...(process.env.BENCH_SHAPES ? process.env.BENCH_SHAPES.split(',') : worst).filter((s) => s !== 'words')];
const modes = (process.env.BENCH_MODES ?? '1 ev,200 ev,hist,mehr').split(',');
const rounds = Number(process.env.BENCH_ROUNDS ?? 3);
const ISSUE_CASES = 'marks:16:hist,marked words:64:hist,table rows:320:mehr,table columns:88:hist,`a run:128:mehr,- item:256:mehr';
const caseList = process.env.BENCH_CASES === 'issue' ? ISSUE_CASES : process.env.BENCH_CASES;
// [size, shape, mode] in the order measured; words first for each size and mode
const plan = [];
if (caseList)
  for (const c of caseList.split(',')) {
    const [shape, kib, mode] = c.split(':');
    const size = Number(kib) * 1024;
    if (!plan.some(([z, s, m]) => z === size && s === 'words' && m === mode)) plan.push([size, 'words', mode]);
    plan.push([size, shape, mode]);
  }
else for (const size of sizes) for (const shape of shapes) for (const mode of modes) plan.push([size, shape, mode]);
for (const [, s] of plan) if (!SHAPES[s]) throw new Error(`unbekannte Form: ${s}`);

const app = await startApp({ name: 'markdown-bench', bin: binary });
await app.wd('POST', '/timeouts', { script: 600000 });
const run = (args) => app.wd('POST', '/execute/async', { script: MEASURE, args });
const median = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];

try {
  console.log(`Antworten besonderer Form neben Wörtern gleicher Länge (Median von ${rounds}; Last ${os.loadavg()[0].toFixed(1)})`);
  console.log('Form'.padEnd(18) + 'Größe'.padStart(8) + '  ' + 'Art'.padEnd(7) + 'bis gemalt'.padStart(12) + 'erster Teil'.padStart(13) + 'längste Aufgabe'.padStart(17) + '  Wörter: gemalt / längste' + '   PSS Web');
  const words = {};
  for (const [size, shape, mode] of plan) {
    const res = [];
    for (let r = 0; r < rounds; r++) {
      // a text of its own each time: the page keeps the HTML of texts it has shown
      const head = `${mode} ${r}\n\n`;
      const text = head + shapeText(shape, size - head.length);
      const out = await run([mode, text, `${shape} ${size} ${r}`]);
      if (out?.error) throw new Error(`${shape} ${mode}: ${out.error}`);
      res.push(out);
    }
    if (res.some((o) => o.skipped)) {
      console.log(shape.padEnd(18) + `${size / 1024} KiB`.padStart(8) + '  ' + mode.padEnd(7) + '— (nicht eingeklappt)'.padStart(12));
      continue;
    }
    const shown = median(res.map((o) => o.shown));
    const first = median(res.map((o) => o.first));
    const longest = median(res.map((o) => o.longest));
    const key = `${size} ${mode}`;
    if (shape === 'words') words[key] = { shown, longest };
    const w = words[key];
    const pss = `${webPss(app).toFixed(0)} MiB`;
    console.log(
      shape.padEnd(18) + `${size / 1024} KiB`.padStart(8) + '  ' + mode.padEnd(7) +
      `${shown.toFixed(0)} ms`.padStart(12) + `${first.toFixed(0)} ms`.padStart(13) + `${longest.toFixed(0)} ms`.padStart(17) +
      (shape === 'words' ? ''.padEnd(26) : `  ${(shown / w.shown).toFixed(2)}× / ${(longest / w.longest).toFixed(2)}×`.padEnd(26)) + '   ' + pss
    );
  }
} finally {
  await app.stop();
}
