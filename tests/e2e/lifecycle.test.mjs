// Start-up order, the lock file, the tray menu and the exit.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, existsSync } from 'node:fs';
import { startApp, waitFor, sleep } from './lib/harness.mjs';

const LOCK = '/tmp/velmora.lock';

test('start-up lines in order, lock file with the PID, tray items act on the window, Beenden exits', async () => {
  const app = await startApp({ name: 'lifecycle' });
  try {
    const line = await app.waitForLog(/^🔒 Lock-Datei erstellt: \/tmp\/velmora\.lock \(PID \d+\)$/);
    const pid = line.match(/PID (\d+)/)[1];
    assert.equal(readFileSync(LOCK, 'utf8'), pid);
    assert.ok(existsSync(`/proc/${pid}`));

    const order = [
      '🗄️ MySQL Pool erstellt (localhost:3306)',
      '🤖 Velmora gestartet',
      '🔲 Tray-Icon eingerichtet',
      '🔒 Lock-Datei erstellt',
      '🎤 WebKit Permission-Handler registriert',
    ];
    const at = order.map((p) => app.logs().findIndex((l) => l.startsWith(p)));
    assert.ok(at.every((i) => i >= 0), `all start lines present: ${at}`);
    assert.deepEqual([...at].sort((a, b) => a - b), at, 'in this order');
    assert.equal(app.logs()[at[0]], order[0], 'the pool line shows the default host');

    await app.trayRegistered();
    assert.equal(await app.tray('labels'), 'labels Fenster zeigen|Minimieren|Beenden');
    assert.match(await app.tray('props'), /'Velmora'/);

    const visible = () => app.exec('return document.visibilityState;');
    await app.tray('click Minimieren');
    await waitFor(async () => (await visible()) === 'hidden', { what: 'window hidden' });
    await app.tray('click Fenster zeigen');
    await waitFor(async () => (await visible()) === 'visible', { what: 'window shown again' });
    await app.screenshot('shown-again');

    await app.tray('click Beenden');
    await app.waitForLog('🔒 Lock-Datei aufgeräumt, App beendet.');
    const lines = app.logs();
    assert.ok(lines.indexOf(`🔓 Lock-Datei entfernt: ${LOCK}`) >= 0);
    assert.ok(lines.indexOf(`🔓 Lock-Datei entfernt: ${LOCK}`) < lines.indexOf('🔒 Lock-Datei aufgeräumt, App beendet.'));
    assert.equal(existsSync(LOCK), false);
    await waitFor(() => !existsSync(`/proc/${pid}`), { what: 'process gone' });
  } finally {
    await app.stop();
  }
});

test('a stale lock file is replaced without a warning; closing the last window exits', async () => {
  const { writeFileSync } = await import('node:fs');
  writeFileSync(LOCK, 'kein PID');
  const app = await startApp({ name: 'stale-lock' });
  try {
    await app.waitForLog(/Lock-Datei erstellt/);
    // (Another app on the same machine may own the file by now; only our stale text must not be warned about.)
    assert.ok(!app.logs().some((l) => l.includes('möglicherweise zweite Instanz') && l.includes('kein PID')));
    await app.quit();
    await app.waitForLog('🔒 Lock-Datei aufgeräumt, App beendet.');
    assert.equal(existsSync(LOCK), false);
  } finally {
    await app.stop();
  }
});
