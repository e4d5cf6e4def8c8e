// A small WebDriver client for the app under WebKitWebDriver (Node's fetch only).
import { spawn } from 'node:child_process';
import { createServer } from 'node:net';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A port the system hands out as free (other benchmarks and tests run on this machine too).
function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

export async function startApp(binary, env) {
  const port = await freePort();
  const driver = spawn('WebKitWebDriver', [`--port=${port}`], { stdio: ['ignore', 'ignore', 'inherit'], env });
  const base = `http://127.0.0.1:${port}`;
  async function req(method, path, body, timeoutMs = 120000) {
    const r = await fetch(base + path, {
      method,
      headers: { 'content-type': 'application/json' },
      body: body ? JSON.stringify(body) : undefined,
      signal: AbortSignal.timeout(timeoutMs)
    });
    const j = await r.json();
    if (j.value && j.value.error) throw new Error(`${j.value.error}: ${j.value.message}`);
    return j.value;
  }
  for (let i = 0; ; i++) {
    try {
      await fetch(base + '/status');
      break;
    } catch {
      if (i > 100) throw new Error('WebKitWebDriver startet nicht');
      await sleep(100);
    }
  }
  const s = await req('POST', '/session', {
    capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args: ['--automation'] } } }
  });
  const sid = s.sessionId;
  await req('POST', `/session/${sid}/timeouts`, { script: 600000 });
  return {
    driverPid: driver.pid,
    exec: (script, args = []) => req('POST', `/session/${sid}/execute/sync`, { script, args }),
    execAsync: (script, args = []) => req('POST', `/session/${sid}/execute/async`, { script, args }),
    async waitFor(expr, timeoutMs = 20000) {
      const end = Date.now() + timeoutMs;
      while (Date.now() < end) {
        if (await req('POST', `/session/${sid}/execute/sync`, { script: `return !!(${expr})`, args: [] })) return;
        await sleep(100);
      }
      throw new Error(`Zeitüberschreitung: ${expr}`);
    },
    async quit() {
      await req('DELETE', `/session/${sid}`, undefined, 10000).catch(() => {});
      driver.kill();
    }
  };
}
