#!/usr/bin/env node
// A local update server for the tests: HTTPS with a test CA and certificate made at start with the openssl
// CLI, Basic authentication, and the files of a folder under the release base
// /api/packages/<owner>/generic/velmora/latest/<name>.
//
//   node update-server.mjs --root <dir> --owner <owner> [--token <token>] [--certs <dir>]
//
// First stdout line: {"port":N,"ca":"<ca.pem>","certs":"<dir>"}. Then one JSON line per request:
// {"method","path","host","auth":<Authorization header present>,"authOk":<it matched>}.
// Query switches on a release file: chunked=1 (no Content-Length), slow=<ms> (pause between 64 KiB
// pieces), truncate=1 (announce the size, send half, drop the connection), status=<code>,
// redirect=other|same|http (302 to another host name, the same host, or plain http).
// A file "<name>.chunked" beside a release file makes it go without Content-Length too (for the manifest,
// whose URL carries no query). trickle=<bytes per second> announces the size and sends that many bytes a
// second; stall=1 sends the head and never the body; a file "<name>.trickle" holding {"count":N,"rate":R} does so for the first N requests of the file.
// /elsewhere/<name> serves the folder's files without any sign-in (the target of redirect=other).
import { execFileSync } from 'node:child_process';
import { createReadStream, existsSync, mkdtempSync, statSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:https';
import { tmpdir } from 'node:os';
import { join, basename } from 'node:path';

const opts = { root: '.', owner: 'velmora', token: '', certs: '' };
for (let i = 2; i < process.argv.length; i += 2) opts[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];

function makeCerts(dir) {
  const ssl = (...args) => execFileSync('openssl', args, { cwd: dir, stdio: ['ignore', 'ignore', 'pipe'] });
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  ssl('req', '-x509', ...ec, '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '2', '-subj', '/CN=Velmora Test CA',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign');
  ssl('req', ...ec, '-keyout', 'server.key', '-out', 'server.csr', '-subj', '/CN=localhost');
  writeFileSync(join(dir, 'ext.cnf'),
    'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n');
  ssl('x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial',
    '-out', 'server.pem', '-days', '2', '-extfile', 'ext.cnf');
}

const certs = opts.certs || mkdtempSync(join(tmpdir(), 'velmora-update-certs-'));
makeCerts(certs);
const { readFileSync } = await import('node:fs');
const base = `/api/packages/${opts.owner}/generic/velmora/latest/`;
const expected = 'Basic ' + Buffer.from(`${opts.owner}:${opts.token}`).toString('base64');
let port = 0;

const trickled = new Map();
function trickleRate(file, q) {
  if (q.get('trickle')) return Number(q.get('trickle'));
  if (!existsSync(file + '.trickle')) return 0;
  const { count, rate } = JSON.parse(readFileSync(file + '.trickle', 'utf8'));
  const seen = trickled.get(file) || 0;
  if (seen >= count) return 0;
  trickled.set(file, seen + 1);
  return rate;
}

function sendFile(req, res, file, q) {
  let size;
  try {
    const st = statSync(file);
    if (!st.isFile()) throw new Error('no file');
    size = st.size;
  } catch {
    res.writeHead(404, { 'content-type': 'text/plain' });
    res.end('not found');
    return;
  }
  const type = file.endsWith('.json') ? 'application/json' : 'application/octet-stream';
  if (q.get('truncate')) {
    res.writeHead(200, { 'content-type': type, 'content-length': size });
    const half = readFileSync(file).subarray(0, Math.floor(size / 2));
    res.write(half, () => setTimeout(() => res.socket.destroy(), 50));
    return;
  }
  if (q.get('bighead')) {
    res.writeHead(200, { 'content-type': type, 'x-gross': 'a'.repeat(10 << 20) });
    res.end();
    return;
  }
  if (q.get('stall')) {
    res.writeHead(200, { 'content-type': type, 'content-length': size });
    res.flushHeaders();
    return;
  }
  const rate = trickleRate(file, q);
  if (rate) {
    res.writeHead(200, { 'content-type': type, 'content-length': size });
    const bytes = readFileSync(file);
    let at = 0;
    const tick = setInterval(() => {
      if (at >= bytes.length) {
        clearInterval(tick);
        res.end();
        return;
      }
      res.write(bytes.subarray(at, at + rate));
      at += rate;
    }, 1000);
    res.on('close', () => clearInterval(tick));
    return;
  }
  const headers = { 'content-type': type };
  if (!q.get('chunked') && !existsSync(file + '.chunked')) headers['content-length'] = size;
  res.writeHead(200, headers);
  const slow = Number(q.get('slow') || 0);
  // Exactly the bytes the headers announced: a file rewritten by the test while its last read is still
  // due must not put bytes past the length onto a connection that the client keeps for its next request.
  if (size === 0) {
    res.end();
    return;
  }
  const stream = createReadStream(file, { highWaterMark: 64 * 1024, end: size - 1 });
  if (!slow) {
    stream.pipe(res);
    return;
  }
  stream.on('data', (chunk) => {
    stream.pause();
    res.write(chunk, () => setTimeout(() => stream.resume(), slow));
  });
  stream.on('end', () => res.end());
}

const server = createServer(
  { key: readFileSync(join(certs, 'server.key')), cert: readFileSync(join(certs, 'server.pem')) },
  (req, res) => {
    const url = new URL(req.url, 'https://x');
    const auth = req.headers.authorization;
    process.stdout.write(JSON.stringify({ method: req.method, path: req.url, host: req.headers.host,
      auth: auth !== undefined, authOk: auth === expected }) + '\n');
    if (url.pathname.startsWith('/elsewhere/')) {
      sendFile(req, res, join(opts.root, basename(url.pathname)), url.searchParams);
      return;
    }
    if (!url.pathname.startsWith(base)) {
      res.writeHead(404).end();
      return;
    }
    if (opts.token && auth !== expected) {
      res.writeHead(401, { 'www-authenticate': 'Basic realm="velmora"' }).end('unauthorized');
      return;
    }
    const name = decodeURIComponent(url.pathname.slice(base.length));
    const q = url.searchParams;
    const redirect = q.get('redirect');
    if (redirect) {
      const to = redirect === 'other' ? `https://localhost:${port}/elsewhere/${name}`
        : redirect === 'same' ? `https://127.0.0.1:${port}${base}${name}`
        : `http://127.0.0.1:${port}${base}${name}`;
      res.writeHead(302, { location: to }).end();
      return;
    }
    if (q.get('status')) {
      res.writeHead(Number(q.get('status'))).end();
      return;
    }
    sendFile(req, res, join(opts.root, name), q);
  },
);
server.listen(0, '127.0.0.1', () => {
  port = server.address().port;
  process.stdout.write(JSON.stringify({ port, ca: join(certs, 'ca.pem'), certs }) + '\n');
});
// Ends with its parent: the tests close its stdin.
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
