// The update dialog and the settings panel in the real app: the silent check finds a newer build on a
// loopback HTTPS server, the notes are shown sanitised, the download reports progress, the installation
// replaces the AppImage and asks the shell to restart (recorded, not exec'd); the settings panel switches
// agent mode and model (they reach the stand-in bridge) and toggles a hook.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createHash } from 'node:crypto';
import { join } from 'node:path';
import { tmpdir } from 'node:os';
import { startApp, waitFor, clickElement } from './lib/harness.mjs';
import { startUpdateServer } from '../update-server/start.mjs';

const OWNER = 'velmora-team';
const TOKEN = 'feedfacefeedfacefeedfacefeedfacefeedface';
const work = mkdtempSync(join(tmpdir(), 'velmora-e2e-update-'));
const files = join(work, 'server');
const target = join(work, 'opt', 'Velmora.AppImage');
const record = join(work, 'bridge.jsonl');
// The new build: a real ELF program, grown so that the download comes in many pieces.
const build = Buffer.concat([readFileSync('/bin/true'), Buffer.alloc(4 * 1024 * 1024, 7)]);
const received = () =>
  existsSync(record) ? readFileSync(record, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)) : [];

let server;
let app;
const dialogTitle = () => app.exec('return document.querySelector(".update-dialog h3")?.textContent.trim() ?? null;');
const click = (selector, text) => clickElement(app, selector, text);

before(async () => {
  mkdirSync(files, { recursive: true });
  mkdirSync(join(work, 'opt'), { recursive: true });
  copyFileSync('/bin/true', target);
  writeFileSync(join(files, 'Velmora.AppImage'), build);
  writeFileSync(join(files, 'update.json'), JSON.stringify({
    version: '20990101-0000',
    notes: 'Schneller:\n<b>fett</b><img src=x onerror="window.__pwned=1"><script>window.__pwned=2</script>',
    // the server paces the pieces so the progress is seen
    filename: 'Velmora.AppImage?slow=10',
    sha256: createHash('sha256').update(build).digest('hex').toUpperCase(),
  }));
  server = await startUpdateServer({ root: files, owner: OWNER, token: TOKEN });
  app = await startApp({
    name: 'update',
    env: {
      APPIMAGE: target,
      VELMORA_RESTART_DRY_RUN: '1',
      VELMORA_UPDATE_SERVER: server.url,
      VELMORA_UPDATE_OWNER: OWNER,
      VELMORA_UPDATE_TOKEN: TOKEN,
      VELMORA_UPDATE_CA_FILE: server.ca,
      RIROVA_BRIDGE_RECORD: record,
    },
  });
  await app.listen('update-progress');
});
after(async () => {
  await app?.quit();
  await server?.stop();
  rmSync(work, { recursive: true, force: true });
});

test('the silent check offers the newer build with sanitised notes; download and install restart the app', async () => {
  await waitFor(async () => (await dialogTitle()) === 'Update verfuegbar', { timeout: 15000, what: 'Update-Dialog' });
  const notes = await app.exec('return document.querySelector(".notes-text").innerHTML;');
  assert.equal(notes, 'Schneller:<br><b>fett</b>');
  assert.equal(await app.exec('return window.__pwned ?? null;'), null);
  assert.ok(server.requests().some((r) => r.path.endsWith('/update.json') && r.authOk));
  await app.screenshot('available');

  assert.ok(await click('.update-dialog .modal-footer button', 'Jetzt aktualisieren'));
  await waitFor(() => app.exec('return !!document.querySelector(".progress-text");'), { what: 'Fortschritt' });
  await waitFor(async () => (await dialogTitle()) === 'Update bereit', { timeout: 20000, what: 'Update bereit' });
  const progress = await app.events('update-progress');
  assert.ok(progress.length > 10, `${progress.length} Fortschritts-Events`);
  assert.deepEqual(progress.at(-1), { downloaded: build.length, total: build.length, percent: 100 });
  assert.ok(progress.every((p, i) => p.total === build.length && (i === 0 || p.downloaded >= progress[i - 1].downloaded)));
  assert.ok(progress[0].percent < 100);

  assert.ok(await click('.update-dialog .modal-footer button', 'Jetzt installieren'));
  await waitFor(async () => (await dialogTitle()) === 'Update wird vorbereitet...', { what: 'Vorbereitung' });
  await app.waitForLog(`🔄 Neustart übersprungen (VELMORA_RESTART_DRY_RUN): ${target}`, { timeout: 15000 });
  await app.waitForLog('✅ Update installiert (AppImage), starte neu...');
  assert.deepEqual(readFileSync(target), build);
  assert.equal(existsSync(`${target}.backup`), false);
  await app.screenshot('preparing');
});

test('the settings panel switches agent mode and model through the bridge and toggles a hook', async () => {
  // The preparing overlay stays after the recorded restart; take it away for this part.
  await app.exec('document.querySelector(".update-overlay")?.remove();');
  assert.ok(await click('[data-tab="settings"]'));
  await waitFor(() => app.exec('return document.querySelectorAll(".mode-card").length === 4;'), { what: 'Modus-Karten' });

  assert.ok(await click('.mode-card .card-name', 'Experten'));
  await waitFor(() => received().some((l) => l.command === 'set-mode' && l.mode === 'experten'), { what: 'set-mode' });
  await waitFor(() => app.exec('return document.querySelector(".mode-card.selected .card-name")?.textContent;')
    .then((t) => t === 'Experten'), { what: 'gewählter Modus' });

  assert.ok(await click('.category', '🤖 Modell'));
  await waitFor(() => app.exec('return document.querySelectorAll(".model-card").length === 3;'), { what: 'Modelle' });
  assert.ok(await click('.model-card .card-name', 'Rirova Lyra'));
  await waitFor(() => received().some((l) => l.command === 'set-model' && l.model === 'lyra'), { what: 'set-model' });
  assert.equal((await app.invoke('get_current_model')).value, 'lyra');

  assert.ok(await click('.category', '🪝 Hooks'));
  const hook = await app.exec(`const row = document.querySelector('.hook-row');
    return { name: row.querySelector('.hook-name').textContent, event: row.querySelector('.hook-event').textContent,
             on: row.querySelector('.hook-toggle').classList.contains('enabled') };`);
  assert.ok(await click('.hook-toggle'));
  await waitFor(async () => {
    const hooks = (await app.invoke('list_hooks')).value;
    return hooks.find((h) => h.name === hook.name && h.event === hook.event)?.enabled === !hook.on;
  }, { what: 'Hook umgeschaltet' });
  await app.screenshot('settings');
});
