// The local store across restarts of the real app: the database file and its schema, a session that
// outlives the process, and the stop text when the data directory cannot hold a database or is not the user's
// own.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { chmodSync, mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startApp, BIN } from './lib/harness.mjs';

const IDENTIFIER = 'dev.velmora.velmora';

function sqlite(dbPath, sql) {
  const r = spawnSync('sqlite3', [dbPath, sql], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  return r.stdout.trim();
}

test('a session created in one run is listed in the next, in a database with the full schema', async () => {
  const data = mkdtempSync(join(tmpdir(), 'velmora-e2e-data-'));
  try {
    const dbPath = join(data, IDENTIFIER, 'velmora.db');
    const first = await startApp({ name: 'store-first', env: { XDG_DATA_HOME: data } });
    let created;
    try {
      await first.waitForLog(`📦 Datenbank: ${dbPath}`);
      const r = await first.invoke('create_session', { title: 'Über Neustarts' });
      assert.ok(r.ok, r.error);
      created = r.value;
      assert.equal(created.title, 'Über Neustarts');
    } finally {
      await first.quit();
    }
    assert.ok(existsSync(dbPath));
    assert.equal(sqlite(dbPath, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'"), '11');
    assert.equal(sqlite(dbPath, "SELECT COUNT(*) FROM waiting_texts"), '0');
    assert.equal(sqlite(dbPath, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL"), '11');
    assert.equal(sqlite(dbPath, "SELECT name FROM sqlite_master WHERE type = 'trigger'"), 'cleanup_old_monitor_events');
    assert.equal(sqlite(dbPath, 'PRAGMA journal_mode'), 'wal');

    const second = await startApp({ name: 'store-second', env: { XDG_DATA_HOME: data } });
    try {
      const list = await second.invoke('list_sessions', {});
      assert.ok(list.ok, list.error);
      assert.deepEqual(list.value, [created]);
      const active = await second.invoke('get_active_session');
      assert.deepEqual(active.value, created);
    } finally {
      await second.quit();
    }
  } finally {
    rmSync(data, { recursive: true, force: true });
  }
});

test('a data directory that is a plain file or lies in a folder open to all stops the program with the stop text', () => {
  const root = mkdtempSync(join(tmpdir(), 'velmora-e2e-nodir-'));
  try {
    writeFileSync(join(root, IDENTIFIER), 'kein Verzeichnis');
    const shared = join(root, 'geteilt');
    mkdirSync(shared);
    chmodSync(shared, 0o777);
    for (const [base, stop] of [
      [root, `App-Datenverzeichnis abgelehnt: ${join(root, IDENTIFIER)} ist kein Ordner`],
      [shared, `App-Datenverzeichnis abgelehnt: ${shared} ist für andere beschreibbar`],
    ]) {
      const r = spawnSync(BIN, [], {
        env: { ...process.env, HOME: join(root, 'home'), XDG_DATA_HOME: base },
        encoding: 'utf8',
        timeout: 60000,
      });
      assert.notEqual(r.status, 0, `exit status ${r.status}, signal ${r.signal}`);
      assert.ok(r.stderr.includes(stop), r.stderr);
      assert.ok(!r.stdout.includes('Lock-Datei erstellt'), 'stopped before the lock file');
    }
    assert.deepEqual(readdirSync(shared), [], 'nothing made in the shared folder');
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
});
