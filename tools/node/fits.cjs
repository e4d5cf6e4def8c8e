'use strict';
// node fits.cjs VERSION LOCK...: whether Node VERSION (like v18.20.4) meets the `engines.node` range of every
// package in the given package-lock.json files. Prints the ranges it misses, one a line, and exits 1 when
// there is one; 2 for a range it cannot read. Runs before any package is installed, on whatever Node the
// machine has (Debian 12's 18 included), so it uses nothing but Node itself. It reads the forms npm's
// packages use: alternatives with ||, comparators (^ ~ >= > <= < =) on full or partial versions (1, 1.2,
// 1.2.x, a leading v), hyphen ranges, and * or an empty range.
const fs = require('fs');

function parse(v) {
  const m = /^v?(\d+|[x*])(?:\.(\d+|[x*]))?(?:\.(\d+|[x*]))?$/i.exec(v);
  if (!m) throw new Error(v);
  const parts = [m[1], m[2], m[3]].map((p) => (p === undefined || /[x*]/i.test(p) ? null : Number(p)));
  // A part after a wildcard is a wildcard too.
  for (let i = 1; i < 3; i++) if (parts[i - 1] === null) parts[i] = null;
  return parts;
}
const cmp = (a, b) => a[0] - b[0] || a[1] - b[1] || a[2] - b[2];
const low = (p) => p.map((x) => (x === null ? 0 : x));
// The first version above a partial one (1.2 → 1.3.0, 1 → 2.0.0); null when nothing is above (*).
function above(p) {
  const n = p.findIndex((x) => x === null);
  if (n === 0) return null;
  if (n === -1) return [p[0], p[1], p[2] + 1];
  const r = low(p).slice();
  r[n - 1] += 1;
  for (let i = n; i < 3; i++) r[i] = 0;
  return r;
}

// One comparator as [lowest allowed or null, first excluded or null].
function bounds(c) {
  const m = /^(\^|~|>=|<=|>|<|=)?(.*)$/.exec(c);
  const op = m[1] || '=';
  const p = parse(m[2]);
  const l = low(p);
  switch (op) {
    case '=':
      return [l, above(p)];
    case '>=':
      return [l, null];
    case '>':
      return [above(p) || [Infinity, 0, 0], null];
    case '<':
      return [null, l];
    case '<=':
      return [null, above(p)];
    case '~':
      return [l, p[1] === null ? above([p[0], null, null]) : [l[0], l[1] + 1, 0]];
    case '^': {
      if (p[0] === null) return [null, null];
      if (l[0] > 0 || p[1] === null) return [l, [l[0] + 1, 0, 0]];
      if (l[1] > 0 || p[2] === null) return [l, [0, l[1] + 1, 0]];
      return [l, [0, 0, l[2] + 1]];
    }
  }
  throw new Error(c);
}

function satisfies(version, range) {
  const v = low(parse(version));
  return range.split('||').some((alt) => {
    let a = alt.trim().replace(/(\^|~|>=|<=|>|<|=)\s+/g, '$1');
    const hy = /^(\S+)\s+-\s+(\S+)$/.exec(a);
    if (hy) a = `>=${hy[1]} <=${hy[2]}`;
    const comps = a === '' || a === '*' ? [] : a.split(/\s+/);
    return comps.every((c) => {
      const [lo, hi] = bounds(c);
      return (lo === null || cmp(v, lo) >= 0) && (hi === null || cmp(v, hi) < 0);
    });
  });
}

const [version, ...locks] = process.argv.slice(2);
const ranges = new Set();
for (const f of locks) {
  const lock = JSON.parse(fs.readFileSync(f, 'utf8'));
  for (const p of Object.values(lock.packages || {})) if (p.engines && p.engines.node) ranges.add(p.engines.node);
}
const missed = [];
for (const r of ranges) {
  try {
    if (!satisfies(version, r)) missed.push(r);
  } catch (e) {
    console.error(`Node-Bereich nicht lesbar: ${r}`);
    process.exit(2);
  }
}
for (const r of missed) console.log(r);
process.exit(missed.length ? 1 : 0);
