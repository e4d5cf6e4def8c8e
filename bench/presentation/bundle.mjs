// What the main window's page loads of the front end's JavaScript, from the build's client manifest: the
// static import closure of the start entry, the route table, the root layout (node 0) and the main page
// (node 2). Printed for this build beside the same figure of a floor build (see run.sh: the same front end
// with an empty presentation page), with the lazily loaded diagram library alone.
// Usage: node bench/presentation/bundle.mjs <frontend dir> [<base frontend dir>]
import { readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { brotliCompressSync } from 'node:zlib';

// Keyed by path relative to the front end; the framework's start entry lies wherever node_modules resolves.
const MAIN_ROUTE = [
  '@sveltejs/kit/src/runtime/client/entry.js',
  '.svelte-kit/generated/client-optimized/app.js',
  '.svelte-kit/generated/client-optimized/nodes/0.js',
  '.svelte-kit/generated/client-optimized/nodes/2.js',
];
const PRESENTATION_NODE = '.svelte-kit/generated/client-optimized/nodes/4.js';

function load(dir) {
  const manifest = JSON.parse(readFileSync(join(dir, '.svelte-kit/output/client/.vite/manifest.json'), 'utf8'));
  return { dir, manifest };
}

// Manifest keys reachable from the roots through static imports (and dynamic ones when asked).
function closure({ manifest }, roots, { dynamic = false } = {}) {
  const seen = new Set();
  const walk = (k) => {
    if (seen.has(k) || !manifest[k]) return;
    seen.add(k);
    for (const i of manifest[k].imports ?? []) walk(i);
    if (dynamic) for (const i of manifest[k].dynamicImports ?? []) walk(i);
  };
  for (const r of roots) walk(manifest[r] ? r : Object.keys(manifest).find((k) => k.endsWith(r)));
  return seen;
}

function measure(build, keys) {
  let raw = 0;
  let brotli = 0;
  for (const k of keys) {
    const bytes = readFileSync(join(build.dir, '.svelte-kit/output/client', build.manifest[k].file));
    raw += bytes.length;
    brotli += brotliCompressSync(bytes).length;
  }
  return { files: keys.size, raw, brotli };
}

// The modules that only the first diagram loads: the presentation page's dynamic import and all it brings,
// less what the page has already.
function mermaidClosure(build) {
  const node = build.manifest[PRESENTATION_NODE];
  if (!node) return { eager: new Set(), lazy: new Set() };
  const eager = closure(build, [PRESENTATION_NODE]);
  const lazy = closure(build, node.dynamicImports ?? [], { dynamic: true });
  for (const k of eager) lazy.delete(k);
  return { eager, lazy };
}

export function mainRoute(dir) {
  const build = load(dir);
  const keys = closure(build, MAIN_ROUTE);
  const { lazy } = mermaidClosure(build);
  const withMermaid = new Set([...keys].filter((k) => lazy.has(k)));
  return { ...measure(build, keys), mermaid: measure(build, withMermaid), keys, build };
}

export function presentationRoute(dir) {
  const build = load(dir);
  const { eager, lazy } = mermaidClosure(build);
  return { page: measure(build, eager), lazy: measure(build, lazy), lazyFiles: [...lazy].map((k) => build.manifest[k].file) };
}

const kb = (n) => (n / 1024).toFixed(1).padStart(8) + ' KiB';

if (import.meta.url === `file://${process.argv[1]}`) {
  const [dir, baseDir] = process.argv.slice(2).map((d) => resolve(d));
  const now = mainRoute(dir);
  const base = baseDir ? mainRoute(baseDir) : null;
  const row = (name, v, f) => console.log(`${name.padEnd(52)} ${v.padStart(14)}   floor ${f.padStart(14)}`);
  console.log('Hauptfenster "/": JavaScript beim Start (statische Import-Hülle)');
  row('  Dateien', String(now.files), base ? String(base.files) : '-');
  row('  Bytes roh', kb(now.raw), base ? kb(base.raw) : '-');
  row('  Bytes Brotli', kb(now.brotli), base ? kb(base.brotli) : '-');
  row('  davon Teil des verzögert geladenen Mermaid', `${now.mermaid.files} / ${kb(now.mermaid.raw)}`, base ? `${base.mermaid.files}` : '-');
  const p = presentationRoute(dir);
  console.log('Präsentationsseite "/presentation"');
  console.log(`  beim Öffnen (mit Importen):${String(p.page.files).padStart(4)} Dateien ${kb(p.page.raw)} roh ${kb(p.page.brotli)} Brotli`);
  console.log(`  beim ersten Diagramm:   ${String(p.lazy.files).padStart(4)} Dateien ${kb(p.lazy.raw)} roh ${kb(p.lazy.brotli)} Brotli`);
}
