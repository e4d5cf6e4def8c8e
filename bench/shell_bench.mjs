// Shell benchmarks: start-up to first paint, command round trips, event delivery. Each figure is printed
// beside its floor, measured in the same run on a bare WebKitGTK window serving the same build
// (velmora_bench_floor). Run through bench/shell_bench.sh.
import { startApp } from '../tests/e2e/lib/harness.mjs';

const FLOOR = process.env.VELMORA_BENCH_FLOOR;
const ROUNDS = Number(process.env.VELMORA_BENCH_STARTS || 5);

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const fmt = (x, d = 2) => (typeof x === 'number' ? x.toFixed(d) : String(x));
const row = (name, value, floor, unit, target = '') =>
  console.log(`${name.padEnd(62)} ${fmt(value).padStart(10)} ${unit.padEnd(4)} floor ${fmt(floor).padStart(10)} ${unit.padEnd(4)} ${target}`);

// exec -> first paint of "/": the session request starts the process; the paint time comes from the page.
async function startup(bin, ready) {
  const app = await startApp({ bin, ready, name: 'bench', tray: false });
  // The paint entry appears a moment after the load; wait for it.
  let paint = null;
  for (let i = 0; i < 100 && paint === null; i++) {
    paint = await app.exec(`const p = performance.getEntriesByType('paint');
      const fp = p.find((e) => e.name === 'first-paint') || p.find((e) => e.name === 'first-contentful-paint');
      return fp ? performance.timeOrigin + fp.startTime : null;`);
    if (paint === null) await new Promise((r) => setTimeout(r, 50));
  }
  const t = paint ? paint - app.sessionStartedAt : null;
  return { app, t };
}

// p50/p99 of n invokes, sequential or all at once, measured in the page. The page clock is coarse (WebKit
// rounds performance.now() to whole milliseconds here), so sequential calls are timed in batches of 10 and
// each batch gives the per-call time.
const ROUNDTRIP = `
  const [call, n, concurrent] = args;
  const send = call === 'floor'
    ? () => window.webkit.messageHandlers.floor.postMessage({ kind: 'ping' })
    : () => window.__VELMORA__.invoke(call);
  for (let i = 0; i < 50; i++) await send();
  const times = [];
  if (concurrent) {
    const t0 = performance.now();
    await Promise.all(Array.from({ length: n }, () => send().then(() => times.push(performance.now() - t0))));
  } else {
    for (let b = 0; b < n / 10; b++) {
      const t0 = performance.now();
      for (let i = 0; i < 10; i++) await send();
      times.push((performance.now() - t0) / 10);
    }
  }
  times.sort((a, b) => a - b);
  const at = (q) => times[Math.min(times.length - 1, Math.floor(times.length * q))];
  return { p50: at(0.5), p99: at(0.99), total: times[times.length - 1] };`;

async function roundtrips(app, call, n = 1000) {
  const seq = await app.execAsync(ROUNDTRIP, call, n, false);
  const con = await app.execAsync(ROUNDTRIP, call, n, true);
  if (!seq.ok || !con.ok) throw new Error(`${call}: ${seq.error || con.error}`);
  return { seq: seq.value, con: con.value };
}

// Events per second into one page. The app: a page emit fans out through the shell to the listener (the
// shell evaluates one dispatch call per event). The floor: the same number of evaluate calls from native code.
async function events(app, floor, n = 10000) {
  const mine = await app.execAsync(`
    const n = args[0]; let got = 0; let done;
    const all = new Promise((r) => (done = r));
    const id = await window.__VELMORA__.listen('bench-event', () => { if (++got === n) done(); });
    const t0 = performance.now();
    for (let i = 0; i < n; i++) window.__VELMORA__.emit('bench-event', i);
    await all;
    const ms = performance.now() - t0;
    await window.__VELMORA__.unlisten(id);
    return n / (ms / 1000);`, n);
  const base = await floor.execAsync(`
    const n = args[0]; let got = 0; let done;
    const all = new Promise((r) => (done = r));
    window.__floorEvent = () => { if (++got === n) done(); };
    const t0 = performance.now();
    await window.webkit.messageHandlers.floor.postMessage({ kind: 'burst', n });
    await all;
    return n / ((performance.now() - t0) / 1000);`, n);
  return { mine: mine.value, floor: base.value };
}

async function main() {
  if (!FLOOR) throw new Error('VELMORA_BENCH_FLOOR fehlt (bench/shell_bench.sh setzt es)');
  const floorReady = 'return document.readyState === "complete";';
  const appTimes = [];
  const floorTimes = [];
  for (let i = 0; i < ROUNDS; i++) {
    const a = await startup(undefined, undefined);
    appTimes.push(a.t);
    await a.app.quit();
    const f = await startup(FLOOR, floorReady);
    floorTimes.push(f.t);
    await f.app.quit();
  }

  const app = await startApp({ name: 'bench', tray: false });
  const floor = await startApp({ bin: FLOOR, ready: floorReady, name: 'bench-floor', tray: false });
  // A worker command that does no I/O of its own.
  const worker = (await app.invoke('get_available_models')).ok ? 'get_available_models' : 'list_hooks';
  const main = await roundtrips(app, 'get_current_version');
  const work = await roundtrips(app, worker);
  const empty = await roundtrips(floor, 'floor');
  const ev = await events(app, floor);
  await app.quit();
  await floor.quit();

  const ms = (x) => x;
  const s = median(appTimes);
  const sf = median(floorTimes);
  console.log(`Velmora shell benchmarks (${new Date().toISOString()}, median of ${ROUNDS} starts)`);
  row('start-up: exec -> first paint of "/"', s, sf, 'ms', `ratio ${fmt(s / sf)} (target <= 1.2)`);
  for (const [name, r] of [['main-thread get_current_version', main], [`worker ${worker}`, work]]) {
    row(`${name}: 1000 sequential p50 (batches of 10)`, ms(r.seq.p50), empty.seq.p50, 'ms', name.startsWith('worker') ? '(target p50 <= 0.5)' : '');
    row(`${name}: 1000 sequential p99 (batches of 10)`, r.seq.p99, empty.seq.p99, 'ms', name.startsWith('worker') ? '(target p99 <= 4)' : '');
    row(`${name}: 1000 concurrent p50`, r.con.p50, empty.con.p50, 'ms');
    row(`${name}: 1000 concurrent p99`, r.con.p99, empty.con.p99, 'ms');
    row(`${name}: 1000 concurrent, all done`, r.con.total, empty.con.total, 'ms');
  }
  row('events: 10,000 to one page', ev.mine, ev.floor, '/s', '(app: page emit fanned out; floor: native burst)');
  console.log(`start-up runs (ms): app ${appTimes.map((x) => fmt(x, 0)).join(' ')} | floor ${floorTimes.map((x) => fmt(x, 0)).join(' ')}`);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
