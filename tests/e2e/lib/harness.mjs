// End-to-end harness: starts the real velmora executable through WebKitWebDriver (classic WebDriver over
// Node's fetch, no npm packages) on a private D-Bus session bus with a fake tray host, and gives scenarios a
// small API: invoke commands from the page, wait for events and log lines, screenshots, window rects.
//
//   import { startApp } from './lib/harness.mjs';
//   const app = await startApp();              // fresh HOME / XDG_DATA_HOME in a temp dir
//   const v = await app.invoke('get_current_version');
//   await app.listen('rirova-text');           // start collecting an event in the page
//   const ev = await app.waitForEvent('rirova-text');
//   await app.waitForLog(/Lock-Datei erstellt/);
//   await app.screenshot('after-start');
//   await app.quit();                          // ends the session; the app exits
//
// Environment: VELMORA_BIN (the executable), VELMORA_E2E_ARTIFACTS (screenshots and logs),
// VELMORA_FAKE_SNI (the fake tray host binary). The display comes from DISPLAY (the runner starts Xvfb).
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, '..', '..', '..');
export const BIN = process.env.VELMORA_BIN || join(repo, 'build', 'velmora');
export const ARTIFACTS = process.env.VELMORA_E2E_ARTIFACTS || join(repo, 'tests', 'e2e', 'out');
const FAKE_SNI = process.env.VELMORA_FAKE_SNI || join(repo, 'build', 'tests', 'e2e', 'fake_sni_watcher');

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function freePort() {
  return new Promise((res, rej) => {
    const s = createServer();
    s.once('error', rej);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => res(port));
    });
  });
}

export async function waitFor(check, { timeout = 10000, interval = 50, what = 'condition' } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error(`Zeitüberschreitung beim Warten auf ${what}`);
    await sleep(interval);
  }
}

// The layout's start-up has run when the version badge shows.
export function waitForStartup(app) {
  return waitFor(() => app.exec("return !!document.querySelector('.version-badge');"), { timeout: 20000, what: 'Start-up' });
}

// Clicks the first element the selector finds, or the first whose trimmed text is `text`; false when none.
export function clickElement(app, selector, text) {
  return app.exec(
    `const els = [...document.querySelectorAll(arguments[0])];
     const el = arguments[1] === null ? els[0] : els.find((e) => e.textContent.trim() === arguments[1]);
     if (!el) return false; el.click(); return true;`,
    selector,
    text ?? null,
  );
}

// A real pointer click at a point of the element the selector finds (its horizontal share x, vertically in the
// middle), once it is scrolled into view.
export async function pointerClick(app, selector, x = 0.5) {
  const at = await app.exec(
    `const el = document.querySelector(arguments[0]);
     if (!el) return null;
     el.scrollIntoView({ block: 'center' });
     const r = el.getBoundingClientRect();
     return { x: Math.round(r.left + r.width * arguments[1]), y: Math.round(r.top + r.height / 2) };`,
    selector,
    x,
  );
  if (!at) throw new Error(`${selector} wird nicht gezeigt`);
  await app.wd('POST', '/actions', {
    actions: [{
      type: 'pointer', id: 'maus', parameters: { pointerType: 'mouse' },
      actions: [
        { type: 'pointerMove', origin: 'viewport', x: at.x, y: at.y, duration: 0 },
        { type: 'pointerDown', button: 0 },
        { type: 'pointerUp', button: 0 },
      ],
    }],
  });
  await app.wd('DELETE', '/actions');
}

// Detaches the chat into its own window and drives that one from then on; resolves with the main window's
// handle.
export async function openDetachedChat(app) {
  const main = await app.wd('GET', '/window');
  if (!(await clickElement(app, '.detach-btn'))) throw new Error('kein Knopf zum Abtrennen');
  const handles = await waitFor(async () => {
    const h = await app.wd('GET', '/window/handles');
    return h.length === 2 ? h : null;
  }, { what: 'Chat-Fenster' });
  await app.wd('POST', '/window', { handle: handles.find((h) => h !== main) });
  await waitFor(() => app.exec("return location.pathname === '/chat-window' && !!document.querySelector('.detached-chat');"), {
    timeout: 15000, what: 'Chat-Fenster geladen',
  });
  return main;
}

class App {
  constructor({ driver, base, session, home, lines, sniLines, name }) {
    Object.assign(this, { driver, base, session, home, lines, sniLines, name });
    this.exited = new Promise((r) => driver.once('exit', r));
  }

  // ---- raw WebDriver ----
  async wd(method, path, body) {
    const r = await fetch(`${this.base}/session/${this.session}${path}`, {
      method,
      headers: { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const j = await r.json();
    if (!r.ok) throw new Error(`WebDriver ${method} ${path}: ${j.value?.error}: ${j.value?.message}`);
    return j.value;
  }

  // Runs a function body in the page; `arguments` are the args.
  exec(script, ...args) {
    return this.wd('POST', '/execute/sync', { script, args });
  }

  // Runs an async function body in the page: `return await ...` works; errors come back as {error}.
  // The value crosses as JSON text, because the driver's own transfer does not keep the key order.
  async execAsync(body, ...args) {
    const script = `const done = arguments[arguments.length - 1];
      (async (...args) => { ${body} })(...Array.prototype.slice.call(arguments, 0, -1))
        .then((value) => done({ ok: true, json: JSON.stringify(value === undefined ? null : value) }),
              (e) => done({ ok: false, error: e && e.message !== undefined ? e.message : String(e) }));`;
    const r = await this.wd('POST', '/execute/async', { script, args });
    return r.ok ? { ok: true, value: JSON.parse(r.json) } : r;
  }

  // Invokes a command through the page's own bridge. Gives { ok, value } or { ok: false, error }.
  invoke(cmd, args = {}) {
    return this.execAsync('return await window.__VELMORA__.invoke(args[0], args[1]);', cmd, args);
  }

  // Starts collecting an event in the page (window.__e2e.events[name]).
  async listen(event) {
    const r = await this.execAsync(
      `window.__e2e = window.__e2e || { events: {} };
       const ev = args[0];
       window.__e2e.events[ev] = window.__e2e.events[ev] || [];
       return await window.__VELMORA__.listen(ev, (e) => window.__e2e.events[ev].push(e.payload));`,
      event,
    );
    if (!r.ok) throw new Error(`listen ${event}: ${r.error}`);
    return r.value;
  }

  // The payloads of an event collected so far.
  events(event) {
    return this.exec('return (window.__e2e && window.__e2e.events[arguments[0]]) || [];', event);
  }

  // Waits until `count` events of that name were collected; gives their payloads.
  async waitForEvent(event, { count = 1, timeout = 10000 } = {}) {
    return waitFor(
      async () => {
        const got = await this.events(event);
        return got.length >= count ? got : null;
      },
      { timeout, what: `Event ${event}` },
    );
  }

  // Lines the app wrote on stdout and stderr so far (the driver passes them through).
  logs() {
    return [...this.lines];
  }

  async waitForLog(pattern, { timeout = 10000 } = {}) {
    const test = (l) => (typeof pattern === 'string' ? l.includes(pattern) : pattern.test(l));
    return waitFor(() => this.lines.find(test), { timeout, what: `Log-Zeile ${pattern}` });
  }

  title() {
    return this.wd('GET', '/title');
  }
  windowRect() {
    return this.wd('GET', '/window/rect');
  }
  setWindowRect(rect) {
    return this.wd('POST', '/window/rect', rect);
  }

  // Writes a PNG of the viewport to the artifacts folder. The driver waits for the next paint, which a still
  // page never makes, so a 1-pixel, near-transparent dot blinks in the corner while the screenshot is taken.
  async screenshot(name) {
    await this.exec(`const d = document.createElement('div'); d.id = '__e2e_paint';
      d.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;z-index:2147483647';
      document.documentElement.appendChild(d); let on = false;
      window.__e2e_paint = setInterval(() => { on = !on; d.style.background = on ? 'rgba(0,0,0,0.01)' : 'rgba(0,0,0,0.02)'; }, 16);`);
    await this.execAsync('await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));');
    let b64;
    try {
      b64 = await this.wd('GET', '/screenshot');
    } finally {
      await this.exec('clearInterval(window.__e2e_paint); document.getElementById("__e2e_paint")?.remove();');
    }
    mkdirSync(ARTIFACTS, { recursive: true });
    const file = join(ARTIFACTS, `${this.name}-${name}.png`);
    writeFileSync(file, Buffer.from(b64, 'base64'));
    return file;
  }

  // ---- the fake tray host ----
  async tray(command, { timeout = 10000 } = {}) {
    const before = this.sniLines.length;
    this.driver.stdin.write(command + '\n');
    const line = await waitFor(() => this.sniLines.slice(before).find((l) => !l.startsWith('registered')), {
      timeout,
      what: `Antwort des Tray-Hosts auf ${command}`,
    });
    if (line.startsWith('error')) throw new Error(`Tray: ${line}`);
    return line;
  }
  trayRegistered(opts) {
    return waitFor(() => this.sniLines.find((l) => l.startsWith('registered')), { what: 'Tray-Registrierung', ...opts });
  }

  // Ends the WebDriver session (the app closes its windows and exits), then the driver.
  async quit() {
    try {
      await fetch(`${this.base}/session/${this.session}`, { method: 'DELETE' });
    } catch {
      /* the app may be gone already */
    }
    await this.stop();
  }

  // Waits for the app's goodbye line (up to the time-out), then stops the driver.
  async stop({ timeout = 5000 } = {}) {
    await waitFor(() => this.lines.some((l) => l.includes('App beendet.')), { timeout, what: 'App-Ende' }).catch(
      () => {},
    );
    this.driver.stdin.end();
    await Promise.race([this.exited, sleep(5000)]);
    if (this.driver.exitCode === null) this.driver.kill('SIGKILL');
    writeFileSync(join(ARTIFACTS, `${this.name}.log`), this.lines.join('\n') + '\n');
    if (!process.env.VELMORA_E2E_KEEP) rmSync(this.home, { recursive: true, force: true });
    // A sanitizer build reports on stderr: any report fails the scenario.
    const report = this.lines.findIndex((l) => /ERROR: (Address|Leak)Sanitizer|runtime error: /.test(l));
    if (report >= 0) throw new Error(`Sanitizer-Bericht:\n${this.lines.slice(report, report + 40).join('\n')}`);
  }
}

// The processes of the app and everything below it (the web and network processes).
export function appProcesses(app) {
  const children = new Map();
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = readFileSync(`/proc/${d}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(d));
    } catch {}
  }
  const comm = (pid) => {
    try {
      return readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
    } catch {
      return '';
    }
  };
  const found = [];
  const walk = (pid, inApp) => {
    for (const c of children.get(pid) ?? []) {
      // below the driver (and the session bus around it) only the app and what it started count
      const counts = inApp || comm(c) === 'velmora';
      if (counts) found.push({ pid: c, comm: comm(c) });
      walk(c, counts);
    }
  };
  walk(app.driver.pid, false);
  return found;
}

// Starts the app. Options: env (extra variables), name (artifact prefix), tray (fake tray host, default true),
// bin (another executable, e.g. the benchmark floor), ready (page condition that ends the start), wrap (an
// argument vector that runs the rest, e.g. in a namespace of its own).
export async function startApp({
  env = {},
  name = 'app',
  tray = true,
  bin = BIN,
  wrap = [],
  ready = 'return document.readyState === "complete" && !!window.__VELMORA__;',
} = {}) {
  if (!existsSync(bin)) throw new Error(`Programm nicht gefunden: ${bin}`);
  mkdirSync(ARTIFACTS, { recursive: true });
  const home = mkdtempSync(join(tmpdir(), 'velmora-e2e-'));
  mkdirSync(join(home, 'home'), { recursive: true });
  const port = await freePort();
  const fullEnv = {
    ...process.env,
    HOME: join(home, 'home'),
    XDG_DATA_HOME: join(home, 'data'),
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_CACHE_HOME: join(home, 'cache'),
    NO_AT_BRIDGE: '1',
    ...env,
  };
  const driverCmd = ['WebKitWebDriver', `--port=${port}`];
  // Every app gets its own session bus; the fake tray host lives on it and starts the driver as its child.
  // Closing its stdin stops the driver (see quit/stop).
  if (!existsSync(FAKE_SNI)) throw new Error(`Tray-Host nicht gefunden: ${FAKE_SNI}`);
  const argv = [...wrap, 'dbus-run-session', '--', FAKE_SNI, ...(tray ? [] : ['--no-watcher']), '--', ...driverCmd];
  const driver = spawn(argv[0], argv.slice(1), { env: fullEnv, stdio: ['pipe', 'pipe', 'pipe'] });
  const lines = [];
  const sniLines = [];
  const collect = (stream) => {
    let buf = '';
    stream.setEncoding('utf8');
    stream.on('data', (chunk) => {
      buf += chunk;
      let i;
      while ((i = buf.indexOf('\n')) >= 0) {
        const line = buf.slice(0, i);
        buf = buf.slice(i + 1);
        if (line.startsWith('SNI: ')) sniLines.push(line.slice(5));
        else lines.push(line);
        if (process.env.VELMORA_E2E_VERBOSE) process.stderr.write(`[${name}] ${line}\n`);
      }
    });
  };
  collect(driver.stdout);
  collect(driver.stderr);

  const base = `http://127.0.0.1:${port}`;
  await waitFor(
    async () => {
      try {
        return (await fetch(`${base}/status`)).ok;
      } catch {
        return false;
      }
    },
    { timeout: 15000, what: 'WebKitWebDriver' },
  );
  const sessionStart = Date.now();
  const r = await fetch(`${base}/session`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: bin, args: ['--automation'] } } },
    }),
  });
  const j = await r.json();
  if (!r.ok) {
    driver.kill();
    throw new Error(`Sitzung nicht erstellt: ${JSON.stringify(j)}\n${lines.join('\n')}`);
  }
  const app = new App({ driver, base, session: j.value.sessionId, home, lines, sniLines, name });
  // The page is ready once the shell's script exists and the document has loaded.
  app.sessionStartedAt = sessionStart;
  await waitFor(() => app.exec(ready), {
    timeout: 15000,
    what: 'Startseite',
  });
  return app;
}
