// A local stand-in for the agent (no network): it answers every message by streaming a short German reply
// in several text events, reports a tool call when the message asks for a tool ("tool"/"werkzeug"; with
// "fehler" the call fails), a sub-agent when it asks for one ("subagent"/"sub-agent"), a longer reply when
// it asks for a detailed one ("ausführlich"), then the result with cost and token counts. It resumes session ids it created in this process and answers "session-reset" for
// unknown ones. RIROVA_STANDIN_DELAY_MS sets the pause between streamed pieces (default 30, 0 = at once).
'use strict';

const { randomUUID } = require('node:crypto');

const PRICES = {
  lyra: { input: 0.8, output: 4 },
  vega: { input: 3, output: 15 },
  orion: { input: 15, output: 75 },
};

function tokensOf(text) {
  return Math.ceil(Buffer.byteLength(text, 'utf8') / 4);
}

function sleep(ms, signal) {
  return new Promise((resolve) => {
    if (signal.aborted) return resolve();
    if (ms <= 0) return setImmediate(resolve);
    const t = setTimeout(done, ms);
    signal.addEventListener('abort', done, { once: true });
    function done() {
      clearTimeout(t);
      signal.removeEventListener('abort', done);
      resolve();
    }
  });
}

function chunks(text) {
  // Pieces of about three words, so a reply always streams in several events.
  const words = text.split(/(?<=\s)/);
  const out = [];
  for (let i = 0; i < words.length; i += 3) out.push(words.slice(i, i + 3).join(''));
  return out;
}

// The first n characters (code points) of s, and whether it is longer: a cut by UTF-16 index could split a
// character in two and send half of it.
function head(s, n) {
  let i = 0;
  for (let count = 0; i < s.length && count < n; count++) i += s.codePointAt(i) > 0xffff ? 2 : 1;
  return { text: s.slice(0, i), cut: i < s.length };
}

function createAgent({ emit }) {
  const delay = Number.parseInt(process.env.RIROVA_STANDIN_DELAY_MS ?? '30', 10);
  const pause = Number.isFinite(delay) && delay >= 0 ? delay : 30;
  const sessions = new Set();
  let agentCounter = 0;
  let toolCounter = 0;

  async function answer(job, signal) {
    const started = Date.now();
    if (signal.aborted) {
      emit('all-stopped', {});
      return;
    }
    let sessionId = job.resumeSessionId;
    if (sessionId && !sessions.has(sessionId)) {
      emit('session-reset', {});
      sessionId = null;
    }
    if (!sessionId) {
      sessionId = `standin-${randomUUID()}`;
      sessions.add(sessionId);
    }

    const agentId = `agent-${++agentCounter}`;
    const running = [agentId];
    // A stop ends the running sub-agent and the agent, newest first, then reports that all have stopped.
    const stopAll = () => {
      for (const id of [...running].reverse()) {
        if (id === agentId) emit('agent-stopped', { id });
        else emit('subagent-stopped', { id, success: false });
      }
      emit('all-stopped', {});
    };
    emit('agent-started', { id: agentId, type: 'main', task: head(job.message, 60).text, model: job.model });

    const lower = job.message.toLowerCase();
    const wantsTool = /\btool\b|werkzeug/.test(lower);
    const failTool = /fehler/.test(lower);
    const wantsSub = /sub-?agent/.test(lower);
    const wantsLong = /ausführlich/.test(lower);

    const reply = [];
    const stream = async (text) => {
      for (const piece of chunks(text)) {
        if (signal.aborted) return false;
        emit('text', { text: piece });
        reply.push(piece);
        await sleep(pause, signal);
      }
      return !signal.aborted;
    };

    const cut = head(job.message, 80);
    const preview = cut.cut ? `${cut.text}…` : job.message;
    const contextNote = job.context ? ` Kontext erhalten (${Buffer.byteLength(job.context)} Bytes).` : '';
    if (!(await stream(`Stand-in-Agent (${job.model}, Modus ${job.mode}): Nachricht erhalten: „${preview}“.${contextNote} `))) return stopAll();

    if (wantsSub) {
      const subId = `${agentId}-sub-1`;
      running.push(subId);
      emit('subagent-started', { id: subId, parentAgentId: agentId, type: 'explore', task: 'Umgebung erkunden', depth: 1, model: job.model });
      if (!(await stream('Ein Sub-Agent hat die Umgebung erkundet. '))) return stopAll();
      running.pop();
      emit('subagent-stopped', { id: subId, success: true });
    }

    if (wantsTool) {
      const toolId = `tool-${++toolCounter}`;
      const input = { command: failTool ? 'false' : 'echo stand-in' };
      emit('tool-start', { id: toolId, tool: 'Bash', input });
      await sleep(pause, signal);
      if (signal.aborted) {
        emit('tool-end', { id: toolId, tool: 'Bash', success: false, output: 'abgebrochen' });
        return stopAll();
      }
      emit('tool-end', failTool
        ? { id: toolId, tool: 'Bash', success: false, output: 'Fehler: Befehl beendet mit Status 1' }
        : { id: toolId, tool: 'Bash', success: true, output: 'stand-in\n' });
      if (!(await stream(failTool ? 'Das Werkzeug ist fehlgeschlagen. ' : 'Das Werkzeug lief erfolgreich. '))) return stopAll();
    }

    if (wantsLong) {
      const detail = 'Hier folgt die ausführliche Erklärung, Schritt für Schritt, damit nichts offen bleibt. ';
      if (!(await stream(detail.repeat(4)))) return stopAll();
    }

    if (!(await stream('Fertig.'))) return stopAll();

    const text = reply.join('');
    const input = tokensOf(job.message) + tokensOf(job.context || '');
    const output = tokensOf(text);
    const price = PRICES[job.model] || PRICES.orion;
    const cost = Math.round((input * price.input + output * price.output)) / 1e6;
    emit('result', { session_id: sessionId, cost, tokens: { input, output }, model: job.model, text });
    emit('monitor', {
      type: 'agent',
      summary: `Antwort fertig (${output} Token)`,
      details: { model: job.model, mode: job.mode, tool: wantsTool, subagent: wantsSub },
      agentId,
      durationMs: Date.now() - started,
    });
    emit('agent-stopped', { id: agentId });
    emit('all-stopped', {});
  }

  return { name: 'standin', answer };
}

module.exports = { createAgent };
