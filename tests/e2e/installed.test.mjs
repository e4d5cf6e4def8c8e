// The copy `cmake --install` makes, started from its bin/ link: it finds the bridge script and the stand-in
// agent beside itself and answers, and with its icon in the user's icon theme the tray names that icon instead of
// writing a file of its own.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { BIN, startApp, waitFor, waitForStartup } from './lib/harness.mjs';
import * as chat from './lib/chat.mjs';

const prefix = mkdtempSync(join(tmpdir(), 'velmora-installed-'));
// where the tray would write its icon file otherwise
const runtime = mkdtempSync(join(tmpdir(), 'velmora-installed-run-'));
let app;
before(async () => {
  execFileSync('cmake', ['--install', dirname(BIN), '--prefix', prefix], { stdio: 'pipe' });
  app = await startApp({
    name: 'installed',
    bin: join(prefix, 'bin', 'velmora'),
    env: { XDG_DATA_DIRS: `${join(prefix, 'share')}:/usr/local/share:/usr/share`, XDG_RUNTIME_DIR: runtime },
  });
  await waitForStartup(app);
});
after(async () => {
  await app?.quit();
  rmSync(prefix, { recursive: true, force: true });
  rmSync(runtime, { recursive: true, force: true });
});

test('the installed copy starts its own bridge script and answers', async () => {
  const line = await app.waitForLog('Starte Rirova Bridge', { timeout: 20000 });
  assert.ok(line.includes(join(prefix, 'libexec', 'velmora', 'scripts', 'rirova-bridge.js')), line);
  await chat.typeAndEnter(app, 'Hallo aus der Installation');
  await waitFor(
    () => app.exec("return [...document.querySelectorAll('.message')].some((m) => m.textContent.includes('Stand-in-Agent'));"),
    { timeout: 30000, what: 'Antwort des Stand-in-Agenten' },
  );
});

test('the tray takes the installed icon by its name', async () => {
  await app.trayRegistered();
  // (Title, Status, Menu, tooltip, IconThemePath): no folder of its own when the theme has the icon
  assert.match(await app.tray('props'), /, ''\)$/);
  assert.deepEqual(readdirSync(runtime).filter((f) => f.startsWith('velmora-tray-')), []);
});
