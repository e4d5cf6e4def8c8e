// The guard-rail panel in the real app: a rule added in the panel is there after a restart, its "Testen"
// shows the check's result, and removing it in the panel keeps it gone at the next start.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startApp, waitFor } from './lib/harness.mjs';

const bodyText = (app) => app.exec('return document.body.innerText;');

async function openGuardRails(app) {
  await waitFor(() => app.exec('return !!document.querySelector(\'[data-tab="guards"]\');'), { what: 'Guard-Rails-Tab' });
  await app.exec('document.querySelector(\'[data-tab="guards"]\').click();');
  await waitFor(async () => /Aktive Regeln \(\d+\)/.test(await bodyText(app)), { what: 'Guard-Rails-Panel' });
}

async function clickButton(app, text) {
  const found = await app.exec(
    `const b = [...document.querySelectorAll('button')].find((x) => x.textContent.trim() === arguments[0]);
     if (b) b.click(); return !!b;`,
    text,
  );
  assert.ok(found, `button ${text}`);
}

async function type(app, placeholder, value) {
  const found = await app.exec(
    `const i = document.querySelector('input[placeholder="' + arguments[0] + '"]');
     if (i) { i.value = arguments[1]; i.dispatchEvent(new Event('input', { bubbles: true })); } return !!i;`,
    placeholder,
    value,
  );
  assert.ok(found, `field ${placeholder}`);
}

test('a rule added in the panel survives a restart and is removed in the panel', async () => {
  const data = mkdtempSync(join(tmpdir(), 'velmora-e2e-guard-'));
  const env = { XDG_DATA_HOME: data };
  try {
    let app = await startApp({ name: 'guard-add', env });
    try {
      await app.waitForLog('🛡️ 0 permanente Permissions geladen');
      await openGuardRails(app);
      assert.match(await bodyText(app), /Keine Regeln definiert/);
      assert.match(await bodyText(app), /Immer blockiert \(13\)/);
      await clickButton(app, '+ Regel');
      await type(app, 'Pattern (z.B. npm install *)', 'npm install *');
      await type(app, 'Tool (optional, z.B. Bash)', 'Bash');
      await clickButton(app, 'Speichern');
      await waitFor(async () => /Aktive Regeln \(1\)/.test(await bodyText(app)), { what: 'neue Regel' });
      await app.waitForLog(/^✅ Permission hinzugefügt: [0-9a-f-]{36}$/);
      const check = await app.invoke('check_action', { tool: 'Bash', command: 'npm install lodash' });
      assert.equal(check.ok, true);
      // Key order as the page sees it (WebDriver's own serialisation does not keep it).
      const keys = await app.execAsync(
        'return Object.keys(await window.__VELMORA__.invoke(args[0], args[1])).join(",");',
        'check_action', { tool: 'Bash', command: 'npm install lodash' });
      assert.equal(keys.value, 'allowed,matched_rule,risk');
      assert.equal(check.value.allowed, true);

      // "Testen" shows the result in the panel: the rule covers the whole command, or only its first part.
      const result = () => app.exec(
        'const r = document.querySelector(\'[data-testid="check-result"]\'); return r ? r.innerText : null;');
      await clickButton(app, '+ Regel');
      await type(app, 'Tool (optional, z.B. Bash)', 'Bash');
      await type(app, 'Pattern (z.B. npm install *)', 'npm install lodash');
      await clickButton(app, 'Testen');
      await waitFor(async () => /Regel\s+npm install \*/.test((await result()) ?? ''), { what: 'Testergebnis' });
      assert.match(await result(), /Erlaubt\s+✅ Ja/);
      await type(app, 'Pattern (z.B. npm install *)', 'npm install x; rm -rf build');
      await clickButton(app, 'Testen');
      await waitFor(async () => /Risiko\s+Kritisch/.test((await result()) ?? ''), { what: 'Testergebnis kritisch' });
      const shown = await result();
      assert.match(shown, /Bestätigung nötig\s+Ja/);
      assert.match(shown, /Regel\s+keine/);
      await app.screenshot('rule-tested');
    } finally {
      await app.quit();
    }

    app = await startApp({ name: 'guard-restart', env });
    try {
      await app.waitForLog('🛡️ 1 permanente Permissions geladen');
      await openGuardRails(app);
      const text = await bodyText(app);
      assert.match(text, /Aktive Regeln \(1\)/);
      assert.match(text, /npm install \*/);
      assert.match(text, /💾/);
      await clickButton(app, '🗑️');
      await waitFor(async () => /Keine Regeln definiert/.test(await bodyText(app)), { what: 'Regel entfernt' });
      await app.waitForLog(/^🗑️ Permission entfernt: [0-9a-f-]{36}$/);
      assert.deepEqual((await app.invoke('get_permissions')).value, []);
    } finally {
      await app.quit();
    }

    app = await startApp({ name: 'guard-gone', env });
    try {
      await app.waitForLog('🛡️ 0 permanente Permissions geladen');
    } finally {
      await app.quit();
    }
  } finally {
    rmSync(data, { recursive: true, force: true });
  }
});
