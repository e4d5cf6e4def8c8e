// Answer texts of odd shapes, each made to a given length: what agents paste (a data URI, a bundle line, a
// long address, lists of links, logs full of marks) and what an agent may send on purpose. "words" is the
// ordinary text every other shape is compared with.

// a fixed pseudo-random sequence, so every run draws the same text
function chars(alphabet, n) {
  let s = 12345;
  let out = '';
  for (let i = 0; i < n; i++) {
    s = (s * 1103515245 + 12345) >>> 0;
    out += alphabet[(s >>> 16) % alphabet.length];
  }
  return out;
}
const B64 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
const repeat = (unit) => (n) => unit.repeat(Math.ceil(n / unit.length)).slice(0, n);
const numbered = (f) => (n) => {
  let out = '';
  for (let i = 0; out.length < n; i++) out += f(i);
  return out.slice(0, n);
};

export const SHAPES = {
  words: repeat('Wort mit Text und noch einem Wort. Und noch ein Satz dazu.\n'),
  'long word': repeat('x'),
  base64: (n) => 'data:image/png;base64,' + chars(B64, Math.max(0, n - 22)),
  url: (n) => 'https://example.org/' + chars('abcdefghijklmnopqrstuvwxyz0123456789-_/', Math.max(0, n - 20)),
  'minified js': repeat('function f(a,b){return a*b+g(a)};var c=[1,2,3].map(function(x){return x*2});if(c&&c.length>2){h(c)}'),
  '_a_': repeat('_a_'),
  '*a': repeat('*a'),
  '[': repeat('['),
  '![': repeat('!['),
  '<': repeat('<'),
  '`a': repeat('`a '),
  '<b>x': repeat('<b>x'),
  '[a ': repeat('[a '),
  '*a ': repeat('*a '),
  '< a ': repeat('< a '),
  '[a](': repeat('[a]('),
  'e-mail': numbered((i) => `name${i}@example.org `),
  urls: numbered((i) => `https://example.org/seite/${i} `),
  'a paragraphs': repeat('a\n\n'),
  'quotes 500 deep': repeat('> '.repeat(500) + 'Zeile\n'),
  'quotes 16000 deep': (n) => '> '.repeat(Math.max(1, Math.floor((n - 1) / 2))) + 'x',
  // words in a single line (one paragraph)
  'one line': repeat('Wort mit Text und noch einem Wort. '),
  // one list of many items, one paragraph of many right-to-left runs
  '- item': repeat('- item\n'),
  '1. item': numbered((i) => `${i + 1}. Punkt\n`),
  'rtl isolates': repeat('abc \u2067مرحبا\u2069 ghi '),
  '`a run': repeat('`a'),
  // many blocks, or one long one
  'code blocks': numbered((i) => '```\nZeile ' + i + '\n```\n\n'),
  details: numbered((i) => `<details><summary>Teil ${i}</summary>Inhalt ${i}</details>\n\n`),
  'code lines': (n) => '```js\n' + repeat('const wert = rechne(1, "Text");\n')(Math.max(0, n - 11)) + '\n```\n',
  // one letter with all the marks, in one short line (never collapsed), and letters with many marks each
  'marks': (n) => 'a' + '\u0301'.repeat(Math.max(0, n - 6)) + ' Ende',
  'marked words': repeat('a' + '\u0301'.repeat(40) + 'b\u0308 '),
  // a table of many rows, and one of few rows and 500 columns
  'table rows': (n) => ('| Name | Wert | Text |\n|---|---|---|\n' + numbered((i) => `| Zeile ${i} | ${i * 7} | Wort ${i} |\n`)(n)).slice(0, n),
  'table columns': (n) => {
    const cell = 'x'.repeat(Math.max(1, Math.floor(n / (22 * 500)) - 3));
    const line = (c) => '|' + ` ${c} |`.repeat(500) + '\n';
    return (line('Kopf') + line('---') + numbered(() => line(cell))(n)).slice(0, n);
  },
};

export const shapeText = (shape, n) => SHAPES[shape](n);
