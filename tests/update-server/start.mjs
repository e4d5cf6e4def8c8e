// Starts update-server.mjs as a child for end-to-end tests and benchmarks.
//   const srv = await startUpdateServer({ root, owner, token });
//   srv.base          the release base URL; srv.ca the test CA file; srv.requests() the requests seen
//   await srv.stop();
import { spawn } from 'node:child_process';
import { rmSync } from 'node:fs';
import { createInterface } from 'node:readline';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const script = join(dirname(fileURLToPath(import.meta.url)), 'update-server.mjs');

export async function startUpdateServer({ root, owner = 'velmora', token = '' }) {
  const child = spawn(process.execPath, [script, '--root', root, '--owner', owner, '--token', token], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const lines = [];
  const rl = createInterface({ input: child.stdout });
  const hello = await new Promise((resolve, reject) => {
    child.once('exit', (code) => reject(new Error(`Update-Server beendet (${code})`)));
    rl.once('line', resolve);
  });
  rl.on('line', (l) => lines.push(JSON.parse(l)));
  const { port, ca, certs } = JSON.parse(hello);
  return {
    port,
    ca,
    url: `https://127.0.0.1:${port}`,
    base: `https://127.0.0.1:${port}/api/packages/${owner}/generic/velmora/latest/`,
    requests: () => [...lines],
    async stop() {
      const gone = new Promise((r) => child.once('exit', r));
      child.stdin.end();
      await Promise.race([gone, new Promise((r) => setTimeout(r, 3000))]);
      if (child.exitCode === null) child.kill('SIGKILL');
      rmSync(certs, { recursive: true, force: true });
    },
  };
}
