// Every character outside ASCII that the front end's sources write into the window has a glyph in one of
// the fonts the set-up installs (tools/install-deps.sh). The window scenario sees only what its views show;
// this also covers the states it does not reach (the detached chat's button, error texts, rare icons).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readdirSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const repo = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const SOURCES = join(repo, 'frontend', 'src');
// Text, code, the colour emoji and the symbols neither of them has.
const FAMILIES = ['DejaVu Sans', 'DejaVu Sans Mono', 'Noto Color Emoji', 'Symbola'];
// Marks that only steer how the character before them is drawn.
const MARKS = new Set([0x200d, 0xfe0e, 0xfe0f, 0x20e3]);

function sourceFiles(dir) {
  const out = [];
  for (const e of readdirSync(dir, { withFileTypes: true })) {
    const p = join(dir, e.name);
    if (e.isDirectory()) out.push(...sourceFiles(p));
    else if (/\.(svelte|ts|css|html)$/.test(e.name) && !/\.test\.ts$/.test(e.name)) out.push(p);
  }
  return out;
}

/** The code points of a family, from fontconfig's charset ("20-7e a0 ..."); empty when it is not installed. */
function coverage(family) {
  const text = execFileSync('fc-list', ['--format=%{charset}\n', `:family=${family}`], { encoding: 'utf8', timeout: 10000 });
  const ranges = [];
  for (const part of text.split(/\s+/).filter(Boolean)) {
    const [a, b = a] = part.split('-').map((h) => parseInt(h, 16));
    ranges.push([a, b]);
  }
  return ranges;
}

test('every character of the front end has a glyph in the fonts of the set-up', () => {
  const fonts = FAMILIES.map((f) => [f, coverage(f)]);
  for (const [family, ranges] of fonts) assert.ok(ranges.length > 0, `Schrift ${family} ist nicht installiert (tools/install-deps.sh)`);

  const where = new Map();
  for (const file of sourceFiles(SOURCES)) {
    for (const ch of readFileSync(file, 'utf8')) {
      const cp = ch.codePointAt(0);
      if (cp < 0x80 || MARKS.has(cp) || where.has(cp)) continue;
      where.set(cp, file.slice(repo.length + 1));
    }
  }
  assert.ok(where.size > 50, `nur ${where.size} Zeichen gefunden: die Quellen sind nicht, wo der Test sie sucht`);
  const missing = [...where]
    .filter(([cp]) => !fonts.some(([, ranges]) => ranges.some(([a, b]) => a <= cp && cp <= b)))
    .map(([cp, file]) => `U+${cp.toString(16).toUpperCase().padStart(4, '0')} ${String.fromCodePoint(cp)} (${file})`);
  assert.deepEqual(missing, []);
});
