// A bridge that misbehaves on purpose, for the fault cases of the event reader and the command writer.
// FAKE_BRIDGE_SCRIPT names a JSON file: {"read": true, "stay": false, "steps": [...]}, each step one of
//   {"out": "text"}         write the text to stdout as it is (line ends included by the test)
//   {"hex": "c3 28 0a"}     write raw bytes to stdout
//   {"errhex": "ff 0a"}     write raw bytes to stderr
//   {"big": n}              write one "text" event whose text has n bytes
//   {"err": "text"}         write the text to stderr
//   {"sleep": ms}           wait
//   {"await": n}            wait until n command lines have arrived on stdin
//   {"exit": code}          end the process now
//   {"kill": "SIGKILL"}     end the process now by that signal, as when it is killed
//   {"burst": n}            write n agent-started/agent-stopped pairs at once, blocking on a full pipe
//   {"orphan": "file"}      start a child that keeps this stdout open (it sleeps a minute); its pid goes to file
// "read": false never reads stdin (a bridge that stops reading), "read_after": ms starts reading only then;
// "stay": true keeps running after the steps.
// FAKE_BRIDGE_RECORD names a file that receives every command line read.
'use strict';
const fs = require('node:fs');

const spec = JSON.parse(fs.readFileSync(process.env.FAKE_BRIDGE_SCRIPT, 'utf8'));
const recordFile = process.env.FAKE_BRIDGE_RECORD || '';
let received = 0;
let waiters = [];

function startReading() {
  let pending = '';
  process.stdin.on('data', (chunk) => {
    pending += chunk.toString('utf8');
    let nl;
    while ((nl = pending.indexOf('\n')) >= 0) {
      const line = pending.slice(0, nl);
      pending = pending.slice(nl + 1);
      if (recordFile) fs.appendFileSync(recordFile, line + '\n');
      received += 1;
      waiters = waiters.filter((w) => !w());
    }
  });
  process.stdin.on('end', () => {
    if (!spec.stay) process.exit(0);
  });
}
if (spec.read_after) setTimeout(startReading, spec.read_after);
else if (spec.read !== false) startReading();

function writeOut(buf) {
  return new Promise((resolve) => {
    if (process.stdout.write(buf)) resolve();
    else process.stdout.once('drain', resolve);
  });
}

async function run() {
  for (const step of spec.steps || []) {
    if ('out' in step) await writeOut(step.out);
    else if ('hex' in step) await writeOut(Buffer.from(step.hex.replace(/\s+/g, ''), 'hex'));
    else if ('big' in step) {
      const line = JSON.stringify({ type: 'event', event: 'text', payload: { text: 'x'.repeat(step.big) } });
      await writeOut(line + '\n');
    } else if ('err' in step) process.stderr.write(step.err);
    else if ('errhex' in step) process.stderr.write(Buffer.from(step.errhex.replace(/\s+/g, ''), 'hex'));
    else if ('burst' in step) {
      // Synchronous writes: while the pipe is full the bridge reads nothing, as a busy agent does.
      for (let i = 0; i < step.burst; i++) {
        fs.writeSync(1, JSON.stringify({ type: 'event', event: 'agent-started', payload: { id: `b${i}` } }) + '\n');
        fs.writeSync(1, JSON.stringify({ type: 'event', event: 'agent-stopped', payload: { id: `b${i}` } }) + '\n');
      }
    } else if ('orphan' in step) {
      const child = require('node:child_process').spawn('sleep', ['60'], { stdio: ['ignore', 'inherit', 'ignore'], detached: true });
      fs.writeFileSync(step.orphan, String(child.pid));
      child.unref();
    } else if ('sleep' in step) await new Promise((r) => setTimeout(r, step.sleep));
    else if ('await' in step) {
      await new Promise((resolve) => {
        const check = () => {
          if (received >= step.await) {
            resolve();
            return true;
          }
          return false;
        };
        if (!check()) waiters.push(check);
      });
    } else if ('exit' in step) process.exit(step.exit);
    else if ('kill' in step) process.kill(process.pid, step.kill);
  }
  if (spec.stay) setInterval(() => {}, 1 << 30);
  else if (spec.read === false) process.exit(0);
}

run();
