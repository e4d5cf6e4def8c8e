// A slow update server in the real app: while four update checks trickle (2 bytes a second), another check,
// a download and commands of six other kinds answer as with a healthy server, in the time they take without
// one.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createHash } from 'node:crypto';
import { join } from 'node:path';
import { tmpdir } from 'node:os';
import { startApp, waitFor } from './lib/harness.mjs';
import { startUpdateServer } from '../update-server/start.mjs';

const OWNER = 'velmora-team';
const work = mkdtempSync(join(tmpdir(), 'velmora-e2e-lanes-'));
const files = join(work, 'server');
const build = readFileSync('/bin/true');

let server;
let app;

before(async () => {
  mkdirSync(files, { recursive: true });
  writeFileSync(join(files, 'Velmora.AppImage'), build);
  writeFileSync(join(files, 'update.json'), JSON.stringify({
    version: '20990101-0000',
    notes: 'x'.repeat(2000),
    filename: 'Velmora.AppImage',
    sha256: createHash('sha256').update(build).digest('hex'),
  }));
  // The silent check after the start and the four below trickle; every request after them is served at once.
  writeFileSync(join(files, 'update.json.trickle'), JSON.stringify({ count: 5, rate: 2 }));
  server = await startUpdateServer({ root: files, owner: OWNER });
  app = await startApp({
    name: 'update_lanes',
    env: {
      VELMORA_UPDATE_SERVER: server.url,
      VELMORA_UPDATE_OWNER: OWNER,
      VELMORA_UPDATE_CA_FILE: server.ca,
    },
  });
});
after(async () => {
  await app?.quit();
  await server?.stop();
  rmSync(work, { recursive: true, force: true });
});

// Each command's reply, and how long it took in the page.
async function timed(cmd, args = {}) {
  const r = await app.execAsync(`const t0 = performance.now();
    try {
      const value = await window.__VELMORA__.invoke(args[0], args[1]);
      return { ok: true, value, ms: performance.now() - t0 };
    } catch (e) {
      return { ok: false, value: String(e), ms: performance.now() - t0 };
    }`, cmd, args);
  assert.ok(r.ok, r.error);
  return r.value;
}

const others = [
  ['get_current_version', {}],
  ['list_hooks', {}],
  ['list_sessions', {}],
  ['ide_status', {}],
  ['xvfb_status', {}],
  ['check_voice_availability', {}],
];

test('four trickling update checks hold up no other check, download or command', async () => {
  const manifests = () => server.requests().filter((r) => r.path.endsWith('/update.json')).length;
  await waitFor(() => manifests() >= 1, { timeout: 15000, what: 'stille Update-Prüfung' });
  const before = {};
  for (const [cmd, args] of others) before[cmd] = await timed(cmd, args);

  await app.exec(`window.__slowChecks = [1, 2, 3, 4].map(() => window.__VELMORA__.invoke('check_for_update')
    .then((v) => ({ ok: true, v }), (e) => ({ ok: false, e: String(e) })));
    return true;`);
  await waitFor(() => manifests() >= 5, { what: 'vier langsame Prüfungen beim Server' });

  const check = await timed('check_for_update');
  assert.ok(check.ok, check.value);
  assert.equal(check.value.latest_version, '20990101-0000');
  assert.ok(check.ms < 2000, `check_for_update: ${check.ms} ms`);
  const download = await timed('download_update', {
    downloadUrl: server.base + 'Velmora.AppImage',
    expectedSha256: createHash('sha256').update(build).digest('hex'),
  });
  assert.ok(download.ok, download.value);
  assert.ok(download.ms < 2000, `download_update: ${download.ms} ms`);
  for (const [cmd, args] of others) {
    const r = await timed(cmd, args);
    assert.deepEqual({ ok: r.ok, value: r.value }, { ok: before[cmd].ok, value: before[cmd].value }, cmd);
    assert.ok(r.ms < Math.max(1000, 3 * before[cmd].ms), `${cmd}: ${r.ms} ms (ohne Last ${before[cmd].ms} ms)`);
  }
  // The slow ones are still under way (their deadline is 30 s): nothing waited for them.
  const settled = await app.execAsync(`let n = 0;
    for (const p of window.__slowChecks) p.then(() => n++);
    await new Promise((r) => setTimeout(r, 50));
    return n;`);
  assert.deepEqual(settled, { ok: true, value: 0 });
});
