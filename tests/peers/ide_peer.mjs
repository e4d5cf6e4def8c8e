// A stand-in for the IDE extension's side of the connector: a WebSocket server on 127.0.0.1 (port 0) that
// answers by the command it receives, so each test case can ask for the behaviour it needs.
//
//   node ide_peer.mjs [--mode=ws|silent|http404] [--handshake-delay=MS]
//
// Prints "PORT <n>" once it listens and exits when its stdin ends.
//   ws       the WebSocket server (default)
//   silent   accepts TCP connections and never answers the opening handshake
//   http404  an HTTP server that answers the upgrade request with 404
// --handshake-delay holds each upgrade request that long before it is answered.
//
// Commands of the ws mode (the request's `args` is `a`):
//   ping → "pong"            getStatus → {openFile, cursorLine}     echo → a
//   raw → the request text    handshake → the upgrade request's line and headers
//   connections → the number of open connections
//   error → error a.text      null-error → error null, no result     both → result 1 and error "beides"
//   array → [id, null, null]  short-array → [id, null] (ignored)     bad-id → id as a number (ignored)
//   bad-error → error {} (ignored)                                   twice → result 1, then result 2
//   late → result "spät" after a.ms                                  hold → kept until "release"
//   release → answers every held request (newest first), then itself
//   junk → a non-JSON text and a binary answer first, then result "nach-junk"
//   fragments → the answer in three fragments                       server-ping → pings, answers once ponged
//   close → a close frame, no answer                                 silence → no answer
//   cut → the start of a frame, then the connection dropped          huge → the head of a 100 MiB frame
//   large → result "x" repeated a.bytes times
// With --mode=flood the ws server sends unsolicited frames to each connection as fast as it takes them;
// with --mode=big it sends unsolicited text frames of --frame-mib MiB each (default 60), one after another as
// each is taken; with --mode=pings it sends pings without end (about 200 a millisecond) while answering.
import { createServer as createTcpServer } from 'node:net';
import { createServer as createHttpServer } from 'node:http';
import { WebSocketServer } from 'ws';

const opts = Object.fromEntries(
  process.argv.slice(2).map((a) => {
    const [k, v = ''] = a.replace(/^--/, '').split('=');
    return [k, v];
  }),
);
const mode = opts.mode || 'ws';
const handshakeDelay = Number(opts['handshake-delay'] || 0);

process.stdin.on('end', () => process.exit(0));
process.stdin.resume();

function announce(server) {
  server.listen(0, '127.0.0.1', () => {
    process.stdout.write(`PORT ${server.address().port}\n`);
  });
}

if (mode === 'silent') {
  const held = [];
  announce(createTcpServer((sock) => held.push(sock)));
} else if (mode === 'http404') {
  const server = createHttpServer((req, res) => {
    res.writeHead(404).end('nicht hier');
  });
  server.on('upgrade', (req, sock) => {
    setTimeout(
      () => sock.end('HTTP/1.1 404 Not Found\r\nContent-Length: 10\r\nConnection: close\r\n\r\nnicht hier'),
      handshakeDelay,
    );
  });
  announce(server);
} else {
  const wss = new WebSocketServer({ noServer: true });
  const server = createHttpServer();
  server.on('upgrade', (req, sock, head) => {
    setTimeout(() => wss.handleUpgrade(req, sock, head, (ws) => {
      serve(ws, req, wss);
      if (mode === 'flood') flood(ws);
      if (mode === 'big') big(ws);
      if (mode === 'pings') pings(ws);
    }), handshakeDelay);
  });
  announce(server);
}

function flood(ws) {
  const frame = JSON.stringify({ id: 'unverlangt', result: 'x'.repeat(4096) });
  const pump = () => {
    if (ws.readyState !== ws.OPEN) return;
    // A bounded batch per turn: while the client takes everything at once, bufferedAmount stays low, and an
    // unbounded loop would keep this server from ever answering another connection's handshake.
    for (let i = 0; i < 64 && ws.bufferedAmount < 256 << 10; i++) ws.send(frame);
    setTimeout(pump, 1);
  };
  pump();
}

// One frame text, made once: an answer to nobody that the client must read and parse whole.
let bigFrame;
function big(ws) {
  bigFrame ??= Buffer.from(
    JSON.stringify({ id: 'unverlangt', result: 'x'.repeat(Number(opts['frame-mib'] || 60) * 1024 * 1024 - 40) }),
  );
  const pump = () => {
    if (ws.readyState !== ws.OPEN) return;
    // The next frame once the last one has left: the client reads them back to back.
    if (ws.bufferedAmount === 0) ws.send(bigFrame, { binary: false });
    setTimeout(pump, 1);
  };
  pump();
}

function pings(ws) {
  const pump = () => {
    if (ws.readyState !== ws.OPEN) return;
    for (let i = 0; i < 200 && ws.bufferedAmount < 64 << 10; i++) ws.ping();
    setTimeout(pump, 1);
  };
  pump();
}

function serve(ws, upgrade, wss) {
  const held = [];
  const answer = (obj) => ws.send(typeof obj === 'string' ? obj : JSON.stringify(obj));
  ws.on('message', (data, isBinary) => {
    if (isBinary) return;
    const text = data.toString('utf8');
    let req;
    try {
      req = JSON.parse(text);
    } catch {
      return;
    }
    const { id, command } = req;
    const a = req.args ?? {};
    switch (command) {
      case 'ping':
        return answer({ id, result: 'pong' });
      case 'getStatus':
        return answer({ id, result: { openFile: '/home/nutzer/projekt/main.ts', cursorLine: 42 } });
      case 'echo':
        return answer({ id, result: req.args });
      case 'connections':
        return answer({ id, result: [...wss.clients].filter((c) => c.readyState === c.OPEN).length });
      case 'raw':
        return answer({ id, result: text });
      case 'handshake':
        return answer({
          id,
          result: { method: upgrade.method, url: upgrade.url, httpVersion: upgrade.httpVersion, headers: upgrade.headers },
        });
      case 'error':
        return answer({ id, error: a.text });
      case 'null-error':
        return answer({ id, error: null });
      case 'both':
        return answer({ id, result: 1, error: 'beides' });
      case 'array':
        return answer([id, null, null]);
      case 'short-array':
        return answer([id, null]);
      case 'bad-id':
        return answer({ id: 5, result: 1 });
      case 'bad-error':
        return answer({ id, error: {} });
      case 'twice':
        answer({ id, result: 1 });
        return answer({ id, result: 2 });
      case 'late':
        return setTimeout(() => answer({ id, result: 'spät' }), a.ms ?? 1000);
      case 'hold':
        return held.push(id);
      case 'release':
        while (held.length) answer({ id: held.pop(), result: 'freigegeben' });
        return answer({ id, result: 'release' });
      case 'junk':
        answer('kein JSON {');
        ws.send(Buffer.from(JSON.stringify({ id, result: 'binär' })), { binary: true });
        return answer({ id, result: 'nach-junk' });
      case 'fragments': {
        const body = JSON.stringify({ id, result: 'in Stücken' });
        const third = Math.ceil(body.length / 3);
        ws.send(body.slice(0, third), { fin: false });
        ws.send(body.slice(third, 2 * third), { fin: false });
        return ws.send(body.slice(2 * third), { fin: true });
      }
      case 'server-ping':
        ws.once('pong', () => answer({ id, result: 'pong erhalten' }));
        return ws.ping();
      case 'close':
        return ws.close(1000, 'tschüss');
      case 'cut':
        // A text frame that announces 100 bytes, of which 10 come.
        ws._socket.write(Buffer.concat([Buffer.from([0x81, 100]), Buffer.alloc(10, 0x61)]));
        return setTimeout(() => ws._socket.destroy(), 50);
      case 'huge': {
        const head = Buffer.alloc(10);
        head[0] = 0x81;
        head[1] = 127;
        head.writeBigUInt64BE(100n << 20n, 2);
        return ws._socket.write(head);
      }
      case 'large':
        return answer({ id, result: 'x'.repeat(a.bytes ?? 0) });
      case 'silence':
      default:
        return undefined;
    }
  });
}
