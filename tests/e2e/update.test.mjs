// The update dialog and the settings panel in the real app: the silent check finds a newer build on a
// loopback HTTPS server, the notes are shown sanitised, the download reports progress, the installation
// puts the new script bundle in place and replaces the AppImage and asks the shell to restart (recorded, not
// exec'd); the settings panel switches agent mode and model (they reach the stand-in bridge) and toggles a
// hook. The data folder is a small tmpfs of the app's own (a mount namespace around the app) with the old
// bundle on it, nearly full: a bundle too large for it fails with its reason and leaves the old one as it was.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import {
  copyFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync,
} from 'node:fs';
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
const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

// The script bundles: the old one, the new one of the release, and one too large for the disk.
const home = join(work, 'home');
const share = join(home, '.local', 'share');
const pkg = JSON.stringify({ name: 'velmora-bundle', version: '1.0.0', private: true });
const lock = JSON.stringify({
  name: 'velmora-bundle', version: '1.0.0', lockfileVersion: 3, requires: true,
  packages: { '': { name: 'velmora-bundle', version: '1.0.0' } },
});
function tarball(name, files) {
  const src = join(work, name);
  for (const [file, text] of Object.entries(files)) {
    mkdirSync(join(src, file, '..'), { recursive: true });
    writeFileSync(join(src, file), text);
  }
  return execFileSync('tar', ['-czf', '-', '-C', src, ...Object.keys(files)], { maxBuffer: 64 << 20 });
}
const newBundle = tarball('bundle-new', { 'package.json': pkg, 'package-lock.json': lock, 'lib/main.js': 'neu;\n' });
const hugeBundle = tarball('bundle-huge', {
  'package.json': pkg, 'package-lock.json': lock, 'big.bin': Buffer.alloc(8 << 20, 98), 'late.js': 'spät;\n',
});

// The app in a mount namespace of its own whose data folder is a 4 MiB tmpfs holding the old bundle and a
// filler that leaves about half a MiB. Mounting needs root (CI runs as root); elsewhere the case is skipped.
const FILLER = 3584 * 1024;
function tmpfsWrap() {
  mkdirSync(share, { recursive: true });
  const probe = join(work, 'probe');
  mkdirSync(probe, { recursive: true });
  try {
    execFileSync('unshare', ['--mount', '--propagation', 'private', '--', 'mount', '-t', 'tmpfs', 'tmpfs', probe],
      { stdio: 'pipe' });
  } catch (e) {
    return { skip: `kein eigenes Mount-Namespace mit tmpfs möglich (${String(e.stderr || e.message).trim()}): ` +
      'dieser Fall braucht root' };
  }
  mkdirSync(join(work, 'old-bundle', 'velmora', 'lib'), { recursive: true });
  writeFileSync(join(work, 'old-bundle', 'velmora', 'package.json'), pkg);
  writeFileSync(join(work, 'old-bundle', 'velmora', 'package-lock.json'), lock);
  writeFileSync(join(work, 'old-bundle', 'velmora', 'lib', 'alt.js'), 'alt;\n');
  return {
    wrap: ['unshare', '--mount', '--propagation', 'private', '--', 'sh', '-c',
      'mount -t tmpfs -o size=4m tmpfs "$1" && cp -a "$2/." "$1/" && head -c "$3" /dev/zero >"$1/filler" && ' +
      'shift 3 && exec "$@"', 'sh', share, join(work, 'old-bundle'), String(FILLER)],
  };
}
const disk = tmpfsWrap();
// The data folder as the app sees it, through a process of its namespace.
const seen = (path) => (disk.wrap ? `/proc/${app.driver.pid}/root${path}` : path);
// Every folder and file below the folder, with the files' bytes.
function listing(dir, prefix = '') {
  const out = {};
  for (const name of readdirSync(dir).sort()) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) Object.assign(out, { [prefix + name + '/']: '' }, listing(path, `${prefix}${name}/`));
    else out[prefix + name] = sha256(readFileSync(path));
  }
  return out;
}

let server;
let app;
const dialogTitle = () => app.exec('return document.querySelector(".update-dialog h3")?.textContent.trim() ?? null;');
const click = (selector, text) => clickElement(app, selector, text);

before(async () => {
  mkdirSync(files, { recursive: true });
  mkdirSync(join(work, 'opt'), { recursive: true });
  copyFileSync('/bin/true', target);
  writeFileSync(join(files, 'Velmora.AppImage'), build);
  writeFileSync(join(files, 'bundle.tar.gz'), newBundle);
  writeFileSync(join(files, 'bundle-huge.tar.gz'), hugeBundle);
  // A Nix-wrapper installation (its bundle comes with the update) that runs as an AppImage (which the build
  // replaces); both name the same build file.
  const buildFile = 'Velmora.AppImage?slow=10'; // the server paces the pieces so the progress is seen
  writeFileSync(join(files, 'update.json'), JSON.stringify({
    version: '20990101-0000',
    notes: 'Schneller:\n<b>fett</b><img src=x onerror="window.__pwned=1"><script>window.__pwned=2</script>',
    filename: buildFile,
    sha256: sha256(build).toUpperCase(),
    binary_filename: buildFile,
    binary_sha256: sha256(build).toUpperCase(),
    bundle_filename: 'bundle.tar.gz',
    bundle_sha256: sha256(newBundle),
  }));
  server = await startUpdateServer({ root: files, owner: OWNER, token: TOKEN });
  app = await startApp({
    name: 'update',
    wrap: disk.wrap ?? [],
    env: {
      HOME: home,
      VELMORA_NIX_WRAPPER: '1',
      // npm installs the bundle's empty dependency list without the network
      npm_config_offline: 'true',
      npm_config_audit: 'false',
      npm_config_fund: 'false',
      npm_config_update_notifier: 'false',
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

test('a bundle too large for the full disk fails with its reason and leaves the old bundle as it was', { skip: disk.skip }, async () => {
  const before = listing(seen(share));
  assert.ok(before['velmora/lib/alt.js'], JSON.stringify(before));
  const r = await app.invoke('apply_bundle_update', { bundleUrl: server.base + 'bundle-huge.tar.gz', expectedSha256: sha256(hugeBundle) });
  assert.equal(r.ok, false);
  const folder = share.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  assert.match(r.error, new RegExp(`^Bundle entpacken fehlgeschlagen: kein Platz auf dem Gerät: das Bundle braucht 9 MB, in ${folder} sind \\d+ KB frei$`));
  assert.deepEqual(listing(seen(share)), before);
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
  // The bundle came first: the new one in place of the old, nothing else beside it.
  assert.equal(readFileSync(seen(join(share, 'velmora', 'lib', 'main.js')), 'utf8'), 'neu;\n');
  assert.equal(existsSync(seen(join(share, 'velmora', 'lib', 'alt.js'))), false);
  assert.deepEqual(readdirSync(seen(share)).filter((n) => n.startsWith('.velmora-')), []);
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
