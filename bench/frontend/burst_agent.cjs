// Loaded into the bridge's Node by the agents bench (NODE_OPTIONS=--require): a message
// "bench-burst <kind> <n> <shape>" is answered by writing a whole answer at once, as an agent that ran many
// tools writes it: kind "tools" a text, a tool start and a tool end per call, "texts" the texts alone; shape
// "paragraphs" ends every 20th text with a blank line, "lines" with a line end. Every other message goes to
// the stand-in as before. Only the bridge script is touched.
'use strict';
const Module = require('node:module');

if ((process.argv[1] || '').endsWith('rirova-bridge.js')) {
  const load = Module._load;
  Module._load = function (request, ...rest) {
    const loaded = load.call(this, request, ...rest);
    if (!/[\\/]agents[\\/]standin\.js$/.test(request)) return loaded;
    return {
      createAgent(hooks) {
        const inner = loaded.createAgent(hooks);
        const { emit } = hooks;
        let serial = 0;
        return {
          ...inner,
          async answer(job, signal) {
            const m = /^bench-burst (tools|texts) (\d+) (paragraphs|lines)$/.exec(job.message);
            if (!m) return inner.answer(job, signal);
            const [kind, n, end] = [m[1], Number(m[2]), m[3] === 'lines' ? '\n' : '\n\n'];
            const id = `burst-${++serial}`;
            emit('agent-started', { id, type: 'main', task: job.message, model: job.model });
            for (let i = 0; i < n; i++) {
              // a paragraph (or line) end now and then: a streamed line longer than 16 KiB is shown only up to there
              emit('text', { text: `Wort${i} mit Text${i % 20 === 19 ? end : ' '}` });
              if (kind === 'tools') {
                emit('tool-start', { id: `${id}-t${i}`, tool: i % 2 ? 'Read' : 'Bash', input: { command: `echo ${i}` } });
                emit('tool-end', { id: `${id}-t${i}`, tool: 'Bash', success: true, output: `ok ${i}` });
              }
            }
            emit('text', { text: `Ende ${id}` });
            emit('result', { session_id: `bench-${id}`, cost: 0, tokens: { input: 1, output: n }, model: job.model });
            emit('agent-stopped', { id });
            emit('all-stopped', {});
          },
        };
      },
    };
  };
}
