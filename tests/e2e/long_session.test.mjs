// A session of 2,000 stored messages as a user meets it: selected in the sidebar it shows its last message,
// the user scrolls up until its first message, then edits the last question and gets a new answer.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startApp, waitFor, waitForStartup } from './lib/harness.mjs';

const COUNT = 2000;
let app;
before(async () => {
  app = await startApp({ name: 'long-session', env: { RIROVA_STANDIN_DELAY_MS: '5' } });
  await waitForStartup(app);
});
after(async () => {
  await app?.quit();
});

const contents = () =>
  app.exec(`return [...document.querySelectorAll('.chat-messages .message .message-content')]
    .map((c) => c.textContent.trim());`);

test('a stored session of 2,000 messages: select, scroll up to the first, edit the last', async () => {
  const filled = await app.execAsync(
    `const [count] = args;
     const api = window.__VELMORA__;
     const s = await api.invoke('create_session', { title: 'Lange Sitzung', workingDir: null });
     const base = Date.UTC(2026, 0, 1);
     for (let start = 0; start < count; start += 250) {
       await Promise.all(Array.from({ length: Math.min(250, count - start) }, (_, k) => {
         const i = start + k;
         const user = i % 2 === 0;
         return api.invoke('save_message', { message: {
           id: 'lang-' + i, session_id: s.id, role: user ? 'user' : 'assistant',
           content: user ? 'Frage Nummer ' + i : 'Antwort **' + i + '**\\n\\n\`\`\`js\\nconst x = ' + i + ';\\n\`\`\`',
           model: user ? null : 'rirova-orion-4-5', agent_id: null,
           timestamp: new Date(base + i * 1000).toISOString() } });
       }));
     }
     // the sidebar lists the new session once it hears of one
     const other = await api.invoke('create_session', { title: 'Leer', workingDir: null });
     await api.emit('session-created', { id: other.id });
     return s.id;`,
    COUNT,
  );
  assert.equal(filled.ok, true, filled.error);

  await waitFor(
    () =>
      app.exec(`const row = [...document.querySelectorAll('.session-item')]
          .find((r) => r.querySelector('.session-title').textContent === 'Lange Sitzung');
        if (!row) return false; row.click(); return true;`),
    { timeout: 15000, what: 'Session in der Seitenleiste' },
  );
  await waitFor(async () => (await contents()).at(-1)?.startsWith('Antwort 1999'), {
    timeout: 15000,
    what: 'letzte Nachricht',
  });
  assert.match(await app.exec("return document.querySelector('.message-count').textContent;"), /^2000 Nachrichten$/);
  // the list draws the messages near the view, not the whole history
  assert.ok((await contents()).length < 200, `${(await contents()).length} Nachrichten gezeichnet`);
  await app.screenshot('long-session-end');

  // scrolling up brings the older messages (the view staying where it is), down to the first one
  const scrolled = await app.execAsync(`
    const l = document.querySelector('.chat-messages');
    const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const firstInView = () => {
      const first = l.querySelector('.message');
      const top = first.getBoundingClientRect().top - l.getBoundingClientRect().top;
      return first.querySelector('.message-content').textContent.trim() === 'Frage Nummer 0' && top >= 0 && top < l.clientHeight;
    };
    let steps = 0;
    for (; steps < 500 && !firstInView(); steps++) {
      l.scrollTop = 0;
      await frame();
    }
    return { steps, inView: firstInView() };`);
  assert.equal(scrolled.value?.inView, true, JSON.stringify(scrolled));
  assert.equal((await contents())[0], 'Frage Nummer 0');
  await app.screenshot('long-session-top');

  // the last question is edited and sent again; the conversation continues from it
  await app.listen('rirova-result');
  assert.ok(
    await app.exec(`const users = [...document.querySelectorAll('.chat-messages .message.user')];
      const last = users.at(-1); if (!last.textContent.includes('Frage Nummer 1998')) return false;
      last.querySelector('[title="Bearbeiten"]').click(); return true;`),
  );
  await waitFor(() => app.exec("return !!document.querySelector('.edit-textarea');"), { what: 'Bearbeiten-Feld' });
  await app.exec(`const box = document.querySelector('.edit-textarea'); box.value = 'Neue letzte Frage';
    box.dispatchEvent(new Event('input', { bubbles: true }));
    box.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));`);
  // The answer's end, not the status dot (idle before the new question has gone out, too); the back end has
  // stored the answer by the time the page hears of its result.
  await app.waitForEvent('rirova-result', { timeout: 30000 });
  await waitFor(
    async () => {
      const list = await contents();
      return list.at(-2) === 'Neue letzte Frage' && list.at(-1).length > 0 && !list.at(-1).startsWith('Antwort 1999');
    },
    { timeout: 20000, what: 'neue Antwort auf die bearbeitete Frage' },
  );
  const stored = await app.execAsync(
    `const m = await window.__VELMORA__.invoke('load_messages', { sessionId: args[0] });
     return { count: m.length, edited: m.find((x) => x.id === 'lang-1998').content };`,
    filled.value,
  );
  assert.deepEqual(stored.value, { count: COUNT + 1, edited: 'Neue letzte Frage' });
  await app.screenshot('long-session-edited');
});
