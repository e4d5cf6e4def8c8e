#!/usr/bin/env node
// Bridge between Velmora and the agent: JSON lines on stdin (commands) and stdout (responses and events).
//
// In:  {"command":"message"|"set-mode"|"set-model"|"set-context"|"stop", "id":"req-N", ...}
// Out: {"type":"response","id":"req-N","result":...}            one for every command, in order
//      {"type":"event","event":name,"payload":{...}}              payload never null
//
// The agent itself is driven by one adapter (agents/<name>.js, chosen by RIROVA_AGENT, default "standin").
// RIROVA_BRIDGE_RECORD=<file> appends every received line to that file (used by end-to-end tests).
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');

const recordFile = process.env.RIROVA_BRIDGE_RECORD || '';
const agentName = process.env.RIROVA_AGENT || 'standin';

function write(obj) {
  process.stdout.write(JSON.stringify(obj) + '\n');
}

// The events of an answer name the message they answer ("requestId": its command's id), so the app files
// them under that message's session whatever the user shows meanwhile.
function emit(event, payload) {
  let p = payload == null ? {} : payload;
  if (running && running.id && typeof p === 'object' && !Array.isArray(p)) p = { ...p, requestId: running.id };
  write({ type: 'event', event, payload: p });
}

function respond(id, result, error) {
  const msg = { type: 'response', id, result: result === undefined ? null : result };
  if (error) msg.error = String(error);
  write(msg);
}

function loadAdapter(name) {
  if (!/^[a-z0-9-]+$/.test(name)) throw new Error(`Ungültiger Agent-Name: ${name}`);
  return require(path.join(__dirname, 'agents', `${name}.js`));
}

const state = { model: 'orion', mode: 'solo', context: '' };
const agent = loadAdapter(agentName).createAgent({ emit });

// Answers run one after the other; "stop" ends the running one and drops the waiting ones (with a
// "requestId", only the message it names).
let queue = [];
let running = null; // { controller, id }
let inputClosed = false;

function pump() {
  if (running || queue.length === 0) return;
  const job = queue.shift();
  const controller = new AbortController();
  running = { controller, id: job.id };
  Promise.resolve()
    .then(() => agent.answer(job, controller.signal))
    .catch((e) => {
      process.stderr.write(`Agent-Fehler: ${e && e.message ? e.message : e}\n`);
      emit('all-stopped', {});
    })
    .finally(() => {
      running = null;
      pump();
      if (inputClosed && !running && queue.length === 0) process.exit(0);
    });
}

function handle(cmd) {
  const id = typeof cmd.id === 'string' ? cmd.id : null;
  switch (cmd.command) {
    case 'message': {
      const context = [state.context, typeof cmd.context === 'string' ? cmd.context : '']
        .filter((s) => s.length > 0)
        .join('\n\n');
      queue.push({
        id,
        message: typeof cmd.message === 'string' ? cmd.message : '',
        context,
        resumeSessionId: typeof cmd.resumeSessionId === 'string' ? cmd.resumeSessionId : null,
        model: state.model,
        mode: state.mode,
      });
      respond(id, { queued: true });
      pump();
      return;
    }
    case 'set-mode':
      state.mode = String(cmd.mode ?? '');
      respond(id, { mode: state.mode });
      emit('mode-changed', { mode: state.mode });
      return;
    case 'set-model':
      state.model = String(cmd.model ?? '');
      respond(id, { model: state.model });
      return;
    case 'set-context':
      state.context = String(cmd.context ?? '');
      respond(id, { bytes: Buffer.byteLength(state.context) });
      return;
    case 'stop': {
      // A stop that names a message ends only that one: dropped while it waits, stopped while it runs.
      if (typeof cmd.requestId === 'string') {
        const target = cmd.requestId;
        const at = queue.findIndex((j) => j.id === target);
        if (at >= 0) queue.splice(at, 1);
        const runs = running !== null && running.id === target;
        respond(id, { stopped: at >= 0 || runs });
        if (runs) running.controller.abort();
        else write({ type: 'event', event: 'message-dropped', payload: { requestId: target } });
        return;
      }
      queue = [];
      const wasRunning = running !== null;
      respond(id, { stopped: wasRunning });
      if (wasRunning) running.controller.abort();
      else emit('all-stopped', {});
      return;
    }
    default:
      respond(id, null, `Unbekannter Befehl: ${cmd.command}`);
  }
}

const rl = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
rl.on('line', (line) => {
  if (recordFile) {
    try {
      fs.appendFileSync(recordFile, line + '\n');
    } catch (e) {
      process.stderr.write(`Aufzeichnung fehlgeschlagen: ${e.message}\n`);
    }
  }
  let cmd;
  try {
    cmd = JSON.parse(line);
  } catch {
    process.stderr.write('Ungültige Befehlszeile ignoriert\n');
    return;
  }
  if (cmd && typeof cmd === 'object') handle(cmd);
});
// The app closes our input when it replaces or leaves us: finish the answers already asked for, then end.
rl.on('close', () => {
  inputClosed = true;
  if (!running && queue.length === 0) process.exit(0);
});

emit('ready', {});
