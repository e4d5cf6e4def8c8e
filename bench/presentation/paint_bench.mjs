// Presentation figures in the real app (WebKitGTK under Xvfb), each beside a floor measured in the same run:
//  1. The JavaScript the main window has loaded once started (with its first panels), and whether any of it
//     belongs to the diagram library.
//  2. presentation_send_slide from the main window to the text slide painted in the presentation window
//     (two animation frames after the change), p50 over 50 slides, against the floor: a page event from the
//     main window through the shell, written into the presentation page.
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

// In the presentation page: notes, per slide key, the wall-clock time after the frame that drew it (two
// animation frames after the change), for text slides, diagram labels and the floor's ping line.
const RECORDER = `
  window.__rec = {};
  const seen = new Set();
  const note = (key) => {
    if (seen.has(key)) return;
    seen.add(key);
    requestAnimationFrame(() => requestAnimationFrame(() => { window.__rec[key] = performance.timeOrigin + performance.now(); }));
  };
  window.__arrived = {};
  const scan = () => {
    const t = document.querySelector('.presentation .content .text-slide')?.textContent;
    if (t && (t.startsWith('bench-') || t.startsWith('ping-'))) note(t);
    for (const el of document.querySelectorAll('.diagram svg text')) {
      const label = el.textContent.trim();
      if (/^N\\d+x\\d+$/.test(label)) note(label);
    }
  };
  new MutationObserver(scan).observe(document.body, { childList: true, subtree: true, characterData: true });
  const v = window.__VELMORA__;
  await v.listen('presentation-slide', (e) => { window.__arrived[e.payload.content] = performance.timeOrigin + performance.now(); });
  // The floor writes its line straight into the slide shown: the same box to paint, no command, no deck.
  await v.listen('bench-ping', (e) => {
    window.__arrived['ping-' + e.payload] = performance.timeOrigin + performance.now();
    document.querySelector('.presentation .content .text-slide').textContent = 'ping-' + e.payload;
  });
  return true;`;

// In the main window: sends one slide (or the floor's ping) and gives the wall-clock time it was sent.
const SEND = `
  const [kind, key] = args;
  const v = window.__VELMORA__;
  const t0 = performance.timeOrigin + performance.now();
  if (kind === 'ping') await v.emit('bench-ping', key.slice(5));
  else if (kind === 'text') await v.invoke('presentation_send_slide', { slide: { type: 'text', content: key } });
  else await v.invoke('presentation_send_slide', { slide: { type: 'mermaid', content: 'graph TD\\n  ' + key + ' --> B[Weiter]\\n  B --> C{Frage}\\n  C -->|ja| D[Ende]' } });
  return t0;`;

const app = await startApp({ name: 'presentation-bench', tray: false });
try {
  const main = await app.wd('GET', '/window');
  const handles = () => app.wd('GET', '/window/handles');
  let presentation = null;
  async function freshPresentation() {
    await app.wd('POST', '/window', { handle: main });
    if ((await handles()).length > 1) {
      await app.invoke('presentation_close');
      await waitFor(async () => (await handles()).length === 1, { what: 'Fenster zu' });
    }
    await app.invoke('presentation_open');
    presentation = await waitFor(async () => (await handles()).find((x) => x !== main), { what: 'Präsentations-Fenster' });
    await app.wd('POST', '/window', { handle: presentation });
    await waitFor(() => app.exec("return !!document.querySelector('.presentation .counter');"), { timeout: 20000, what: 'Seite' });
    const r = await app.execAsync(RECORDER);
    if (!r.ok) throw new Error(r.error);
  }
  // Sent from the main window, painted in the presentation window: milliseconds between the two.
  async function sendAndPaint(kind, key) {
    await app.wd('POST', '/window', { handle: main });
    const sent = await app.execAsync(SEND, kind, key);
    if (!sent.ok) throw new Error(sent.error);
    await app.wd('POST', '/window', { handle: presentation });
    const seen = await waitFor(
      () => app.exec('const k = arguments[0]; return window.__rec[k] ? [window.__arrived[k] ?? null, window.__rec[k]] : null;', key),
      { timeout: 30000, interval: 10, what: `Folie ${key}` },
    );
    await new Promise((r) => setTimeout(r, 50)); // let the window settle before the next one
    const [arrived, painted] = seen;
    return { total: painted - sent.value, path: arrived === null ? null : arrived - sent.value };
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

  // 2. Text slides, and the floor: a page event through the shell into the same window.
  await freshPresentation();
  const texts = [];
  const pings = [];
  for (let i = 0; i < SLIDES; i++) texts.push(await sendAndPaint('text', `bench-${i}`));
  for (let i = 0; i < SLIDES; i++) pings.push(await sendAndPaint('ping', `ping-${i}`));
  const slide = texts.map((x) => x.total);
  const floor = pings.map((x) => x.total);
  row(`presentation_send_slide → Textfolie gemalt, p50 (${SLIDES})`, median(slide), median(floor), 'ms');
  row(`presentation_send_slide → Textfolie gemalt, p90 (${SLIDES})`, pct(slide, 0.9), pct(floor, 0.9), 'ms');
  row('  davon bis zum Event in der Seite, p50', median(texts.map((x) => x.path)), median(pings.map((x) => x.path)), 'ms');

  // 3. Diagrams: the first of each fresh window, and the later ones.
  const firsts = [];
  const later = [];
  for (let round = 0; round < ROUNDS; round++) {
    await freshPresentation();
    for (let k = 0; k < 6; k++) (k === 0 ? firsts : later).push((await sendAndPaint('mermaid', `N${round}x${k}`)).total);
  }
  row(`erste Mermaid-Folie eines Fensters, Median (${ROUNDS})`, median(firsts), median(slide), 'ms');
  row(`weitere Mermaid-Folien, Median (${later.length})`, median(later), median(slide), 'ms');
  console.log(`  erste Folien: ${firsts.map(f).join(' ')} ms`);
} finally {
  await app.quit();
}
