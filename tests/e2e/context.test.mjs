// The sticky context as a user meets it: a rule set in the context panel reaches the agent with the next
// message, and the start-up summary behind the status-bar badge counts it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { tmpdir } from 'node:os';
import { startApp, waitFor } from './lib/harness.mjs';

const record = join(mkdtempSync(join(tmpdir(), 'velmora-ctx-record-')), 'bridge-lines.jsonl');

// The command lines the bridge received, parsed.
function received(command) {
  if (!existsSync(record)) return [];
  return readFileSync(record, 'utf8')
    .split('\n')
    .filter((l) => l.trim() !== '')
    .map((l) => JSON.parse(l))
    .filter((c) => c.command === command);
}

let app;
before(async () => {
  app = await startApp({ name: 'context', env: { RIROVA_BRIDGE_RECORD: record } });
});
after(async () => {
  await app?.quit();
});

// Clicks the first element matching the selector whose text is `text` (or any, when text is null).
function click(selector, text = null) {
  return app.exec(
    `const el = [...document.querySelectorAll(arguments[0])].find((e) => arguments[1] === null || e.textContent.trim() === arguments[1]);
     if (!el) return false; el.click(); return true;`,
    selector,
    text,
  );
}

function type(selector, value) {
  return app.exec(
    `const el = document.querySelector(arguments[0]); if (!el) return false;
     el.value = arguments[1]; el.dispatchEvent(new Event('input', { bubbles: true })); return true;`,
    selector,
    value,
  );
}

const RULE = 'Nie ohne grüne Tests pushen';
const BLOCK = `<critical-context>\n**Kritische Regeln:**\n- ${RULE}\n</critical-context>`;

test('a rule saved in the context panel is in the context of the next message', async () => {
  await waitFor(() => click('.panel-tabs button[data-tab="context"]'), { what: 'Context-Tab' });
  await waitFor(() => click('button', '+ Eintrag hinzufügen'), { what: 'Context-Panel' });
  assert.ok(await waitFor(() => type('.dialog input[type="text"]', 'e2e-tests'), { what: 'Dialog' }));
  assert.ok(await type('.dialog textarea', RULE));
  assert.ok(await click('.dialog button', '💾 Speichern'));
  await waitFor(() => app.exec('return document.body.innerText.includes(arguments[0]);', RULE), {
    what: 'neuer Eintrag in der Liste',
  });
  await app.screenshot('rule-saved');

  const listed = await app.invoke('list_sticky_context');
  assert.deepEqual(listed, { ok: true, value: [['rule:e2e-tests', RULE, 2]] });

  const sent = await app.invoke('send_message', { message: 'Hallo Rirova' });
  assert.equal(sent.ok, true, sent.error);
  const [line] = await waitFor(() => (received('message').length ? received('message') : null), {
    timeout: 15000,
    what: 'message-Zeile an die Bridge',
  });
  assert.equal(line.message, 'Hallo Rirova');
  assert.ok(line.context.startsWith(BLOCK), `context: ${JSON.stringify(line.context)}`);
});

test('init_sticky_context counts the entries and the badge shows its token estimate', async () => {
  const r = await app.invoke('init_sticky_context');
  assert.equal(r.ok, true, r.error);
  const [setContext] = await waitFor(() => (received('set-context').length ? received('set-context') : null), {
    timeout: 15000,
    what: 'set-context-Zeile an die Bridge',
  });
  const tokens = Math.floor(Buffer.byteLength(setContext.context, 'utf8') / 4);
  assert.ok(setContext.context.startsWith(BLOCK));
  assert.deepEqual(r.value, {
    loaded: true,
    entries: 1,
    estimated_tokens: tokens,
    has_user_info: false,
    has_project: false,
    credentials_count: 0,
    rules_count: 1,
  });

  // The page's own start-up asks again and shows the estimate in the status bar.
  await app.exec('location.reload();');
  const badge = await waitFor(
    () => app.exec('const b = document.querySelector(".context-badge"); return b ? b.textContent.trim() : null;'),
    { timeout: 20000, what: 'Context-Badge' },
  );
  assert.equal(badge, `📌 +${tokens}ctx`);
  await app.screenshot('badge');
});
