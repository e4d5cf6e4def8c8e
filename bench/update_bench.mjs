// Update download benchmark: a 200 MB build from the loopback HTTPS server through the open update dialog of
// the real app (download, SHA-256, a progress event per piece into the page), beside the floor measured in
// the same run: curl writing the same file, then sha256sum on it. While the dialog downloads, the page's
// event loop and the GTK thread are sampled: the longest page task and the slowest main-thread command, beside
// the same figures sampled with the dialog open and idle, and with the dialog open while curl fetches the same
// file (the machine as busy with TLS and hashing, but no events into the page).
// Run through bench/update_bench.sh.
import { execFile, execFileSync } from 'node:child_process';
import { promisify } from 'node:util';
import { createHash } from 'node:crypto';
import { mkdtempSync, openSync, writeSync, closeSync, readFileSync, rmSync, writeFileSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startApp, waitFor } from '../tests/e2e/lib/harness.mjs';
import { startUpdateServer } from '../tests/update-server/start.mjs';

const MB = Number(process.env.VELMORA_BENCH_MB || 200);
const RUNS = Number(process.env.VELMORA_BENCH_RUNS || 5);
const OWNER = 'bench';
const TOKEN = '00112233445566778899aabbccddeeff00112233';

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const row = (name, value, floor, unit, target = '') =>
  console.log(`${name.padEnd(58)} ${value.toFixed(2).padStart(9)} ${unit.padEnd(4)} floor ${floor.toFixed(2).padStart(9)} ${unit.padEnd(4)} ${target}`);

const work = mkdtempSync(join(tmpdir(), 'velmora-bench-update-'));
const files = join(work, 'server');
mkdirSync(files);
// A real ELF head, then pseudo-random bytes (incompressible, like a build).
const file = join(files, 'Velmora.AppImage');
{
  const fd = openSync(file, 'w');
  writeSync(fd, readFileSync('/bin/true'));
  const chunk = Buffer.alloc(1 << 20);
  let x = 2463534242;
  for (let i = 0; i < MB; i++) {
    for (let j = 0; j < chunk.length; j += 4) {
      x ^= x << 13; x ^= x >>> 17; x ^= x << 5;
      chunk.writeUInt32LE(x >>> 0, j);
    }
    writeSync(fd, chunk);
  }
  closeSync(fd);
}
const bytes = readFileSync(file);
const sha = createHash('sha256').update(bytes).digest('hex');
writeFileSync(join(files, 'update.json'), JSON.stringify({ version: '20990101-0000', filename: 'Velmora.AppImage', sha256: sha }));

const server = await startUpdateServer({ root: files, owner: OWNER, token: TOKEN });
const app = await startApp({
  name: 'bench-update',
  tray: false,
  env: {
    APPIMAGE: join(work, 'not-installed'),
    VELMORA_UPDATE_SERVER: server.url,
    VELMORA_UPDATE_OWNER: OWNER,
    VELMORA_UPDATE_TOKEN: TOKEN,
    VELMORA_UPDATE_CA_FILE: server.ca,
  },
});
await app.wd('POST', '/timeouts', { script: 600000 });
const floorOut = join(work, 'floor.bin');

// The same sampling with the dialog open and nothing downloading: the floor of the two responsiveness figures
// on this machine at this moment.
const IDLE_RUN = `
  const shell = window.__VELMORA__;
  let last = performance.now(), gap = 0, rt = 0;
  const tick = setInterval(() => { const now = performance.now(); gap = Math.max(gap, now - last); last = now; }, 10);
  const end = performance.now() + args[0];
  while (performance.now() < end) {
    const s = performance.now();
    await shell.invoke('get_current_version');
    rt = Math.max(rt, performance.now() - s);
    await new Promise((r) => setTimeout(r, 50));
  }
  clearInterval(tick);
  return { longestTask: Math.max(0, gap - 10), slowestMainThreadCall: rt };`;

// One download through the dialog: click "Jetzt aktualisieren", wait for the final progress event (sent once
// the whole body is written and hashed). Meanwhile the page samples its own event loop (10 ms timer) and
// times get_current_version round trips (answered on the GTK thread).
const DIALOG_RUN = `
  const shell = window.__VELMORA__;
  let done;
  const finished = new Promise((r) => (done = r));
  let t1 = 0, events = 0;
  const off = await shell.listen('update-progress', (e) => {
    events++;
    if (e.payload.percent === 100 && e.payload.downloaded === e.payload.total && !t1) { t1 = performance.now(); done(); }
  });
  let last = performance.now(), gap = 0, rt = 0;
  const tick = setInterval(() => { const now = performance.now(); gap = Math.max(gap, now - last); last = now; }, 10);
  let sampling = true;
  const probe = (async () => {
    while (sampling) {
      const s = performance.now();
      await shell.invoke('get_current_version');
      rt = Math.max(rt, performance.now() - s);
      await new Promise((r) => setTimeout(r, 50));
    }
  })();
  const button = [...document.querySelectorAll('.update-dialog .modal-footer button')].find((b) => b.textContent.trim() === 'Jetzt aktualisieren');
  if (!button) throw new Error('kein Download-Knopf');
  const t0 = performance.now();
  button.click();
  await finished;
  sampling = false;
  clearInterval(tick);
  await probe;
  shell.unlisten(off);
  return { ms: t1 - t0, longestTask: Math.max(0, gap - 10), slowestMainThreadCall: rt, events };`;

try {
  // The silent check opens the dialog after 3 s.
  await waitFor(() => app.exec('return document.querySelector(".update-dialog h3")?.textContent.trim() === "Update verfuegbar";'),
    { timeout: 20000, what: 'Update-Dialog' });
  const app_ms = [], floor_ms = [], tasks = [], calls = [], idleTasks = [], idleCalls = [], busyTasks = [], busyCalls = [];
  const curlArgs = ['-sS', '--cacert', server.ca, '-u', `${OWNER}:${TOKEN}`, '-o', floorOut, `${server.base}Velmora.AppImage`];
  let events = 0;
  for (let i = 0; i < RUNS; i++) {
    const idle = await app.execAsync(IDLE_RUN, 2000);
    if (!idle.ok) throw new Error(idle.error);
    idleTasks.push(idle.value.longestTask);
    idleCalls.push(idle.value.slowestMainThreadCall);
    const r = await app.execAsync(DIALOG_RUN);
    if (!r.ok) throw new Error(r.error);
    app_ms.push(r.value.ms);
    tasks.push(r.value.longestTask);
    calls.push(r.value.slowestMainThreadCall);
    events = r.value.events;
    // back to the available state for the next run: "Spaeter" closes, the next check reopens
    await waitFor(() => app.exec('return document.querySelector(".update-dialog h3")?.textContent.trim() === "Update bereit";'),
      { timeout: 10000, what: 'Update bereit' });
    await app.exec(`[...document.querySelectorAll('.update-dialog .modal-footer button')].find((b) => b.textContent.trim() === 'Spaeter').click();`);
    await app.exec(`document.querySelector('[data-tab="settings"]')?.click();`);
    await waitFor(() => app.exec(`const c = [...document.querySelectorAll('.category')].find((x) => x.textContent.includes('Über'));
      if (!c) return false; c.click(); const b = [...document.querySelectorAll('button')].find((x) => x.textContent.includes('Nach Updates suchen'));
      if (!b) return false; b.click(); return true;`), { what: 'Update-Knopf' });
    await waitFor(() => app.exec('return document.querySelector(".update-dialog h3")?.textContent.trim() === "Update verfuegbar";'),
      { timeout: 10000, what: 'Update-Dialog' });

    const f0 = performance.now();
    execFileSync('curl', curlArgs);
    const got = execFileSync('sha256sum', [floorOut], { encoding: 'utf8' }).split(' ')[0];
    floor_ms.push(performance.now() - f0);
    if (got !== sha) throw new Error('Floor: falsche Prüfsumme');
    rmSync(floorOut, { force: true });

    // The page sampled while curl and sha256sum load the machine as the download does.
    const fetching = promisify(execFile)('curl', curlArgs).then(() => promisify(execFile)('sha256sum', [floorOut]));
    const busy = await app.execAsync(IDLE_RUN, Math.round(floor_ms.at(-1) * 0.8));
    await fetching;
    rmSync(floorOut, { force: true });
    if (!busy.ok) throw new Error(busy.error);
    busyTasks.push(busy.value.longestTask);
    busyCalls.push(busy.value.slowestMainThreadCall);
  }
  const a = median(app_ms), f = median(floor_ms);
  console.log(`update download, ${MB} MB over loopback HTTPS, median of ${RUNS} runs (${events} progress events per run)`);
  row('download_update through the open dialog', a, f, 'ms', `ratio ${(a / f).toFixed(2)} (target <= 1.2)`);
  row('throughput', (bytes.length / 1e6) / (a / 1000), (bytes.length / 1e6) / (f / 1000), 'MB/s');
  row('longest page task while downloading', median(tasks), median(idleTasks), 'ms', `max ${Math.max(...tasks).toFixed(1)} (target <= 50)`);
  row('  the same, page idle while curl fetches the file', median(busyTasks), median(idleTasks), 'ms', `max ${Math.max(...busyTasks).toFixed(1)}`);
  row('slowest main-thread command while downloading', median(calls), median(idleCalls), 'ms', `max ${Math.max(...calls).toFixed(1)}`);
  row('  the same, page idle while curl fetches the file', median(busyCalls), median(idleCalls), 'ms', `max ${Math.max(...busyCalls).toFixed(1)}`);
  console.log(`runs: app ${app_ms.map((x) => x.toFixed(0)).join(' ')} ms; floor ${floor_ms.map((x) => x.toFixed(0)).join(' ')} ms`);
} finally {
  await app.quit();
  await server.stop();
  rmSync(work, { recursive: true, force: true });
}
