// The presentation window as the agent drives it: opened from the main window, slides of all three kinds
// arriving in order, a diagram whose labels and click lines carry markup that must stay inert, clearing and
// closing, and slides sent to a window that is still loading.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { startApp, waitFor } from './lib/harness.mjs';

let app;
let main;
before(async () => {
  app = await startApp({ name: 'presentation' });
  main = await app.wd('GET', '/window');
});
after(async () => {
  await app?.quit();
});

const handles = () => app.wd('GET', '/window/handles');

// The native window's title (WebDriver's title is the document's), from the X server the app runs on.
function windowTitles(pattern) {
  try {
    const ids = execFileSync('xdotool', ['search', '--name', pattern], { encoding: 'utf8' }).trim().split('\n');
    return ids.map((id) => execFileSync('xdotool', ['getwindowname', id], { encoding: 'utf8' }).trim());
  } catch {
    return []; // xdotool ends with 1 when no window matches
  }
}

// Waits for the presentation window and makes it the current one.
async function toPresentation() {
  const h = await waitFor(async () => {
    const all = await handles();
    return all.length === 2 ? all.find((x) => x !== main) : null;
  }, { what: 'Präsentations-Fenster' });
  await app.wd('POST', '/window', { handle: h });
  await waitFor(() => app.exec("return !!document.querySelector('.presentation .counter');"), {
    timeout: 15000,
    what: 'Präsentationsseite',
  });
}
const toMain = () => app.wd('POST', '/window', { handle: main });
async function closePresentation() {
  assert.deepEqual(await app.invoke('presentation_close'), { ok: true, value: null });
  await waitFor(async () => (await handles()).length === 1, { what: 'Fenster geschlossen' });
}

const deckState = () =>
  app.exec(`return {
    counter: document.querySelector('.counter').textContent,
    title: document.querySelector('.content h1')?.textContent ?? null,
    text: document.querySelector('.content .text-slide')?.textContent ?? null,
    lang: document.querySelector('.content .lang')?.textContent ?? null,
    svg: !!document.querySelector('.content .diagram svg'),
    empty: document.querySelector('.content').children.length === 0 };`);
const waitCounter = (text, what = text) =>
  waitFor(async () => (await deckState()).counter === text, { timeout: 15000, what: `Zähler ${what}` });

async function send(slide) {
  const r = await app.invoke('presentation_send_slide', { slide });
  assert.deepEqual(r, { ok: true, value: null }, JSON.stringify(r));
}

test('the window opens with its title, route, size and welcome slide', async () => {
  const r = await app.invoke('presentation_open');
  assert.deepEqual(r, { ok: true, value: null });
  await toPresentation();
  assert.deepEqual(await waitFor(() => windowTitles('Schulungsmodus').length && windowTitles('Schulungsmodus'), { what: 'Fenstertitel' }), ['Rirova — Schulungsmodus']);
  const page = await app.exec('return { path: location.pathname, label: window.__VELMORA__.label, w: innerWidth, h: innerHeight };');
  assert.deepEqual(page, { path: '/presentation', label: 'presentation', w: 1200, h: 800 });
  await waitCounter('1 / 1');
  const s = await deckState();
  assert.equal(s.title, 'Willkommen');
  assert.match(s.text, /^🎓 Schulungsmodus bereit\.\n\nRirova schickt dir hier/);

  // opening again shows the same window, with its deck
  await toMain();
  assert.deepEqual(await app.invoke('presentation_open'), { ok: true, value: null });
  assert.equal((await handles()).length, 2);
});

test('slides sent from the main window arrive in order: text, code and a rendered diagram', async () => {
  await toMain();
  await send({ type: 'text', title: 'Erste', content: 'Eins' });
  await send(['code', 'const x = 1;\nconsole.log(x);', 'javascript', 'Code']);
  await send({ type: 'mermaid', title: 'Ablauf', content: 'graph TD\n  A[Start] --> B{Prüfen}\n  B -->|ja| C[Fertig]' });
  await toPresentation();
  await waitCounter('4 / 4');
  await waitFor(async () => (await deckState()).svg, { timeout: 20000, what: 'Diagramm-SVG' });
  const labels = await app.exec("return [...document.querySelectorAll('.diagram svg text')].map((t) => t.textContent.trim()).filter(Boolean);");
  for (const l of ['Start', 'Prüfen', 'Fertig', 'ja']) assert.ok(labels.includes(l), `label ${l} in ${labels}`);
  assert.equal((await deckState()).title, 'Ablauf');
  await app.screenshot('diagram');

  // a real key press steps back to the code slide, which types itself out
  await app.wd('POST', '/actions', {
    actions: [{ type: 'key', id: 'kb', actions: [{ type: 'keyDown', value: '\uE012' }, { type: 'keyUp', value: '\uE012' }] }],
  });
  await waitCounter('3 / 4');
  assert.equal((await deckState()).lang, 'javascript');
  await waitFor(() => app.exec("return document.querySelector('.code-block code').textContent === 'const x = 1;\\nconsole.log(x);';"), {
    what: 'getippter Code',
  });
  await app.exec("window.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowLeft' }));");
  await waitCounter('2 / 4');
  assert.deepEqual(
    [(await deckState()).title, (await deckState()).text],
    ['Erste', 'Eins'],
  );
});

test('markup and click lines in a diagram from the agent execute nothing', async () => {
  await app.exec('window.__pwned = undefined;');
  await toMain();
  const source = [
    'graph LR',
    '  A["<img src=x onerror=window.__pwned=1>Bild"] --> B["<b onmouseover=window.__pwned=2>fett</b>"]',
    '  B --> C["<script>window.__pwned=3</script>Skript"]',
    '  click A call window.__pwnedCall()',
    '  click B href "javascript:window.__pwned=4"',
  ].join('\n');
  await send({ type: 'mermaid', content: source });
  await toPresentation();
  await waitCounter('5 / 5');
  await waitFor(async () => (await deckState()).svg, { timeout: 20000, what: 'Diagramm-SVG' });
  const found = await app.exec(`
    window.__pwnedCall = () => { window.__pwned = 'call'; };
    const box = document.querySelector('.diagram');
    for (const el of box.querySelectorAll('*')) {
      for (const type of ['click', 'mouseover']) el.dispatchEvent(new MouseEvent(type, { bubbles: true }));
    }
    return {
      html: box.querySelectorAll('img, script, b, foreignObject, iframe').length,
      handlers: [...box.querySelectorAll('*')].filter((el) => [...el.attributes].some((a) => a.name.startsWith('on'))).length,
      jsLinks: [...box.querySelectorAll('a')].filter((a) => /javascript:/i.test(a.getAttribute('href') || a.getAttribute('xlink:href') || '')).length,
      text: box.textContent };`);
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(await app.exec('return window.__pwned === undefined;'), true, 'nothing ran');
  assert.deepEqual([found.html, found.handlers, found.jsLinks], [0, 0, 0], JSON.stringify(found));
  assert.match(found.text, /Bild/);
  await app.screenshot('inert-diagram');
});

test('clear leaves an empty "0 / 0" deck; close removes the window', async () => {
  await toMain();
  assert.deepEqual(await app.invoke('presentation_clear'), { ok: true, value: null });
  await toPresentation();
  await waitCounter('0 / 0');
  const s = await deckState();
  assert.equal(s.empty, true);
  assert.deepEqual(await app.exec("return [...document.querySelectorAll('footer.controls button')].map((b) => b.disabled);"), [true, false, true]);

  await toMain();
  await closePresentation();
  // without a window both answer null and nothing opens
  assert.deepEqual(await app.invoke('presentation_close'), { ok: true, value: null });
  assert.deepEqual(await app.invoke('presentation_clear'), { ok: true, value: null });
  assert.equal((await handles()).length, 1);
});

test('a slide without a window opens it and arrives', async () => {
  await toMain();
  await closePresentation();
  await send({ type: 'text', content: 'Von selbst geöffnet' });
  await toPresentation();
  await waitCounter('2 / 2');
  assert.equal((await deckState()).text, 'Von selbst geöffnet');
});

test('slides sent the moment the window is made, before its page listens, all arrive in order', async () => {
  await toMain();
  await closePresentation();
  const r = await app.execAsync(`
    const v = window.__VELMORA__;
    await v.invoke('presentation_open');
    for (const n of [1, 2, 3]) await v.invoke('presentation_send_slide', { slide: { type: 'text', content: 'Folie ' + n } });
    return true;`);
  assert.deepEqual(r, { ok: true, value: true });
  await toPresentation();
  await waitCounter('4 / 4');
  assert.equal((await deckState()).text, 'Folie 3');
  for (const [counter, text] of [['3 / 4', 'Folie 2'], ['2 / 4', 'Folie 1']]) {
    await app.exec("window.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowLeft' }));");
    await waitCounter(counter);
    assert.equal((await deckState()).text, text);
  }
});
