// The permission handler on real WebKit views with mock capture devices (see permission_probe.cpp).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const PROBE = process.env.VELMORA_PERMISSION_PROBE || join(repo, 'build', 'tests', 'e2e', 'permission_probe');

test('the microphone is granted to our pages only; camera and both together are denied', () => {
  const r = spawnSync(PROBE, [], { encoding: 'utf8', timeout: 60000, env: { ...process.env, NO_AT_BRIDGE: '1' } });
  const lines = r.stdout.split('\n').filter(Boolean);
  assert.equal(r.status, 0, r.stdout + r.stderr);
  const probe = lines.filter((l) => l.startsWith('PROBE ')).sort();
  assert.deepEqual(probe, [
    'PROBE other audio denied',
    'PROBE other both denied',
    'PROBE other video denied',
    'PROBE own audio granted',
    'PROBE own both denied',
    'PROBE own video denied',
  ]);
  assert.equal(lines.filter((l) => l === '🎤 WebKit Permission-Request → erlaubt').length, 1);
});
