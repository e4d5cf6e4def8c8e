// Presentation figures in the real app (WebKitGTK under Xvfb), each beside a floor measured in the same run:
//  1. The JavaScript the main window has loaded once started (with its first panels), and whether any of it
//     belongs to the diagram library.
//  2. presentation_send_slide to the text slide painted (the frame that draws it), p50 over 50 slides,
//     against a bare page event through the same shell path written into the page.
//  3. The first diagram slide of a fresh window (loads the library) against later ones; floor: a text slide.
// Run through bench/presentation/run.sh.
import { readFileSync } from 'node:fs';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startApp, waitFor } from '../../tests/e2e/lib/harness.mjs';
import { mainRoute, presentationRoute } from './bundle.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const frontend = resolve(here, '..', '..', 'frontend');
const SLIDES = Number(process.env.VELMORA_BENCH_SLIDES || 50);
const ROUNDS = Number(process.env.VELMORA_BENCH_ROUNDS || 5);

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const pct = (xs, q) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * q))];
const f = (x) => (typeof x === 'number' ? x.toFixed(1) : String(x));
const row = (name, value, floor, unit) =>
  console.log(`${name.padEnd(58)} ${f(value).padStart(9)} ${unit.padEnd(4)} floor ${f(floor).padStart(9)} ${unit}`);

// In the presentation page: resolves with the time of the frame in which check() first holds.
const PAINT_HELPER = `
  window.__paintWhen = (check) => new Promise((resolve) => {
    const root = document.body;
    const hit = () => { if (!check()) return false; requestAnimationFrame(() => resolve(performance.now())); return true; };
    if (hit()) return;
    const mo = new MutationObserver(() => { if (hit()) mo.disconnect(); });
    mo.observe(root, { childList: true, subtree: true, characterData: true });
  });`;

const TEXT_SLIDES = `
  ${PAINT_HELPER}
  const [n] = args;
  const v = window.__VELMORA__;
  const content = document.querySelector('.presentation .content');
  const slide = [], floor = [];
  const pause = () => new Promise((r) => setTimeout(r, 20));
  for (let i = 0; i < n; i++) {
    const text = 'bench-' + i;
    const painted = window.__paintWhen(() => content.querySelector('.text-slide')?.textContent === text);
    const t0 = performance.now();
    await v.invoke('presentation_send_slide', { slide: { type: 'text', content: text } });
    slide.push((await painted) - t0);
    await pause();
  }
  const box = document.createElement('div');
  document.body.appendChild(box);
  const id = await v.listen('bench-ping', (e) => { box.textContent = 'ping-' + e.payload; });
  for (let i = 0; i < n; i++) {
    const painted = window.__paintWhen(() => box.textContent === 'ping-' + i);
    const t0 = performance.now();
    await v.emit('bench-ping', i);
    floor.push((await painted) - t0);
    await pause();
  }
  await v.unlisten(id);
  box.remove();
  return { slide, floor };`;

const DIAGRAMS = `
  ${PAINT_HELPER}
  const [n, round] = args;
  const v = window.__VELMORA__;
  const times = [];
  for (let k = 0; k < n; k++) {
    const node = 'N' + round + 'x' + k;
    const painted = window.__paintWhen(() =>
      [...document.querySelectorAll('.diagram svg text')].some((t) => t.textContent.trim() === node));
    const t0 = performance.now();
    await v.invoke('presentation_send_slide', { slide: { type: 'mermaid', content: 'graph TD\\n  ' + node + ' --> B[Weiter]\\n  B --> C{Frage}\\n  C -->|ja| D[Ende]' } });
    times.push((await painted) - t0);
    await new Promise((r) => setTimeout(r, 50));
  }
  return times;`;

const app = await startApp({ name: 'presentation-bench', tray: false });
try {
  const main = await app.wd('GET', '/window');
  const handles = () => app.wd('GET', '/window/handles');
  async function freshPresentation() {
    if ((await handles()).length > 1) {
      await app.wd('POST', '/window', { handle: main });
      await app.invoke('presentation_close');
      await waitFor(async () => (await handles()).length === 1, { what: 'Fenster zu' });
    }
    await app.invoke('presentation_open');
    const h = await waitFor(async () => (await handles()).find((x) => x !== main), { what: 'Präsentations-Fenster' });
    await app.wd('POST', '/window', { handle: h });
    await waitFor(() => app.exec("return !!document.querySelector('.presentation .counter');"), { timeout: 20000, what: 'Seite' });
  }

  // 1. What the main window loaded.
  const built = mainRoute(frontend);
  await waitFor(() => app.exec("return !!document.querySelector('.version-badge');"), { timeout: 20000, what: 'Start-up' });
  // The engine keeps no resource timing for the app's own scheme; the module preloads that the framework and
  // the bundler's import helper add for every module they load stand in for it.
  const loaded = await app.exec(
    "return [...new Set([...document.querySelectorAll('link[rel=modulepreload], script[src]')].map((l) => new URL(l.href || l.src).pathname.slice(1)))];",
  );
  const { lazy, lazyFiles } = presentationRoute(frontend);
  const loadedMermaid = loaded.filter((file) => lazyFiles.includes(file)).length;
  let bytes = 0;
  for (const file of loaded) {
    try {
      bytes += readFileSync(join(frontend, 'build', file)).length;
    } catch {
      /* not part of the build */
    }
  }
  console.log(`Hauptfenster: ${loaded.length} JS-Dateien geladen, ${(bytes / 1024).toFixed(1)} KiB roh ` +
    `(statische Hülle: ${built.files} Dateien, ${(built.raw / 1024).toFixed(1)} KiB); ` +
    `davon Mermaid: ${loadedMermaid} (Mermaid verzögert: ${lazy.files} Dateien, ${(lazy.raw / 1024).toFixed(1)} KiB)`);

  // 2. Text slides.
  await freshPresentation();
  const text = await app.execAsync(TEXT_SLIDES, SLIDES);
  if (!text.ok) throw new Error(text.error);
  row(`presentation_send_slide → Textfolie gemalt, p50 (${SLIDES})`, median(text.value.slide), median(text.value.floor), 'ms');
  row(`presentation_send_slide → Textfolie gemalt, p90 (${SLIDES})`, pct(text.value.slide, 0.9), pct(text.value.floor, 0.9), 'ms');

  // 3. Diagrams: the first of each fresh window, and the later ones.
  const firsts = [];
  const later = [];
  for (let round = 0; round < ROUNDS; round++) {
    await freshPresentation();
    const r = await app.execAsync(DIAGRAMS, 6, round);
    if (!r.ok) throw new Error(r.error);
    firsts.push(r.value[0]);
    later.push(...r.value.slice(1));
  }
  const textFloor = median(text.value.slide);
  row(`erste Mermaid-Folie eines Fensters, Median (${ROUNDS})`, median(firsts), textFloor, 'ms');
  row(`weitere Mermaid-Folien, Median (${later.length})`, median(later), textFloor, 'ms');
  console.log(`  erste Folien: ${firsts.map(f).join(' ')} ms`);
} finally {
  await app.quit();
}
