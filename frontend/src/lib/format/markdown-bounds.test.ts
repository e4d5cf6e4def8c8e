import { Marked } from 'marked';
import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  capQuotes,
  codeBlockRenderer,
  collapsedText,
  convertMarkdown,
  isLongMessage,
  LIST_PART,
  COLLAPSED_LINE,
  LONG_LINE,
  LongLineScan,
  rememberRendered,
  renderedCache,
  foldThinking,
  markdownHtml,
  monologueAt,
  MonologueScan,
  sanitizeHtml
} from './markdown';
import { random } from './markdown-samples';

const stock = new Marked({ breaks: true, gfm: true, renderer: { code: codeBlockRenderer } });
const count = (html: string, tag: string) => html.split(`<${tag}>`).length - 1;

describe('the bounded converter', () => {
  it.each([
    ['quotes', '> '.repeat(16000) + 'tief', 'blockquote'],
    ['lists', '- '.repeat(16000) + 'tief', 'li']
  ])('converts %s nested far too deep, the deeper levels as text', (_name, text, tag) => {
    const html = convertMarkdown(text);
    expect(count(html, tag)).toBe(16);
    expect(html).toContain('tief');
    expect(html).not.toContain('> > >');
  });

  it('escapes quote markers past the deepest level, but not in fenced code', () => {
    const deep = '> '.repeat(18) + 'x';
    expect(capQuotes(`a\n${deep}\n`)).toBe(`a\n${'> '.repeat(16)}\\> > x\n`);
    const fenced = '```\n' + deep + '\n```\n~~~~\n```\n' + deep + '\n~~~~\n';
    expect(capQuotes(fenced)).toBe(fenced);
    // a line that continues a deep quote without markers used to make the library read it again per level
    const t0 = performance.now();
    expect(count(convertMarkdown(('> '.repeat(500) + 'Zeile\n').repeat(20) + '...'), 'blockquote')).toBe(16);
    expect(performance.now() - t0).toBeLessThan(2000);
  });

  it('reads a long paragraph in windows and gives what the library gives', () => {
    const units = ['Wort', '[Link](https://example.org/a)', '**fett**', '`code`', '_kursiv_', 'a@b.de', 'https://example.org/x'];
    const pick = random(7);
    let text = '';
    while (text.length < 20000) text += units[pick(units.length)] + (pick(9) ? ' ' : '\n');
    // however slow the machine, the time limit is not what is tested here
    vi.spyOn(performance, 'now').mockReturnValue(0);
    expect(markdownHtml(text)).toBe(stock.parse(text, { async: false }));
  });

  it('reads so many marks and no more, the rest as text', () => {
    const html = markdownHtml('*a* '.repeat(30000));
    expect(count(html, 'em')).toBeGreaterThan(4000);
    expect(count(html, 'em')).toBeLessThan(12000);
    expect(html).toContain('*a* *a*');
  });

  it.each([
    ['code marks in one run', '`a'.repeat(40000), 'code'],
    ['code marks with spaces', '`a` '.repeat(20000), 'code'],
    ['links in one run', '[a](b)'.repeat(20000), 'a']
  ])('reads at most so many inline marks, also inside a window: %s', (_name, text, tag) => {
    vi.spyOn(performance, 'now').mockReturnValue(0);
    const el = document.createElement('div');
    el.innerHTML = markdownHtml(text);
    const marks = el.getElementsByTagName(tag).length;
    expect(marks).toBeGreaterThan(1000);
    expect(marks + el.getElementsByTagName('*').length).toBeLessThanOrEqual(2 * 16001);
    // the rest shown as it stands
    expect(el.textContent?.trimEnd().endsWith(text.trimEnd().slice(-40))).toBe(true);
  });

  it('shows so many blocks and the text after them as it stands', () => {
    const text = 'Absatz <b>x</b>\n\n'.repeat(6000);
    const html = convertMarkdown(text);
    expect(count(html, 'p')).toBe(5000);
    const el = document.createElement('div');
    el.innerHTML = html;
    // drawn in parts of a few KiB (a long paragraph is), each ending after a line end
    const rest = [...el.querySelectorAll('p.plain-rest')];
    expect(rest.map((p) => p.textContent).join('')).toBe(text.slice(text.length / 6000 * 5000));
    for (const p of rest.slice(0, -1)) expect(p.textContent).toMatch(/\n$/);
  });

  afterEach(() => vi.restoreAllMocks());

  it('shows what is left when its time is up as plain, escaped text', () => {
    let now = 0;
    vi.spyOn(performance, 'now').mockImplementation(() => (now += 1000));
    const text = '**fett** <b>x</b> '.repeat(400);
    const html = markdownHtml(text);
    expect(html).not.toContain('<strong>');
    expect(html).toContain('**fett** &lt;b&gt;x&lt;/b&gt;');
  });
});

describe('long runs without white space', () => {
  it('get a mark that lets them break anywhere, alone or across marks', () => {
    const el = document.createElement('div');
    el.innerHTML = sanitizeHtml(markdownHtml(`kurz ${'x'.repeat(3000)} kurz`));
    expect(el.querySelector('span.long-run')?.textContent).toBe('x'.repeat(3000));
    expect(el.textContent).toBe(`kurz ${'x'.repeat(3000)} kurz\n`);
    el.innerHTML = sanitizeHtml(markdownHtml('*a*'.repeat(2000)));
    expect(el.querySelector('p.long-run')).not.toBeNull();
    el.innerHTML = sanitizeHtml(markdownHtml(`ein ${'x'.repeat(1000)} Satz`));
    expect(el.querySelector('.long-run')).toBeNull();
  });
});

// The expression the fold was first written with; the line scan must find the same.
const MONOLOGUE =
  /^((?:Lass mich|Let me|Ich (?:schaue|prüfe|analysiere|untersuche|überleg|werde)|OK,? (?:lass|ich)|Gut,? (?:lass|ich)|Hmm|Also(?: |, )|Zunächst|Zuerst|Schauen wir|Jetzt (?:schaue|prüfe|check))[^\n]*\n(?:[^\n]*\n)*?)(?=\n(?:# |## |### |\*\*|Die |Das |Hier |Zusammen|Fertig|Erledigt|Done|✅|---))/m;
const LINES = ['Lass mich sehen', 'Hmm', 'Zeile', '', '', '## Ergebnis', 'Das ist es', 'Also gut', 'Fertig.', '✅ erledigt', 'x'];

describe('the thinking fold', () => {
  it('finds the monologue the expression finds, in whole texts and while they grow', () => {
    for (let seed = 1; seed <= 300; seed++) {
      const pick = random(seed);
      const text = Array.from({ length: 1 + pick(30) }, () => LINES[pick(LINES.length)]).join('\n') + (pick(2) ? '\n' : '');
      const m = MONOLOGUE.exec(text);
      const want = m ? { start: m.index, end: m.index + m[1].length } : null;
      expect(monologueAt(text), text).toEqual(want);
      const scan = new MonologueScan();
      for (let at = 1; at <= text.length; at += 1 + pick(7)) expect(scan.find(text.slice(0, at)), `${text} @${at}`).toEqual(monologueAt(text.slice(0, at)));
      expect(scan.find(text)).toEqual(want);
    }
  });

  it('takes linear time over text that never closes a monologue', () => {
    const text = 'Lass mich sehen\n'.repeat(20000);
    const t0 = performance.now();
    expect(foldThinking(text)).toBe(text);
    const old = '<details class="thinking-block">'.repeat(20000);
    expect(foldThinking(old)).toBe(old);
    expect(performance.now() - t0).toBeLessThan(1000);
  });
});

describe('the cache of rendered answers', () => {
  it('holds a bounded number of characters, the newest kept', () => {
    for (let i = 0; i < 8; i++) rememberRendered(`${i}`.padEnd(3_000_000, 'x'), `<p>${i}</p>`.padEnd(1_000_000, ' '));
    const { entries, chars } = renderedCache();
    expect(chars).toBeLessThanOrEqual(16 * 1024 * 1024);
    expect(entries).toBeGreaterThanOrEqual(4);
    rememberRendered('riesig'.padEnd(20_000_000, 'x'), '<p>riesig</p>');
    expect(renderedCache().entries).toBe(1);
  });
});

describe('long lists and long right-to-left paragraphs', () => {
  const tree = (html: string) => {
    const el = document.createElement('div');
    el.innerHTML = html;
    return el;
  };

  it.each([
    ['a list', '- Punkt\n'.repeat(450), 'ul', [[null, 200, 'list-more'], [null, 200, 'list-more list-rest'], [null, 50, 'list-rest']]],
    ['a numbered list', Array.from({ length: 401 }, (_, i) => `${i + 5}. Punkt`).join('\n'), 'ol', [['5', 200, 'list-more'], ['205', 200, 'list-more list-rest'], ['405', 1, 'list-rest']]],
    ['a list of its own numbers', '<ol reversed>' + '<li>x</li>'.repeat(199) + '<li value="7">y</li>' + '<li>z</li>'.repeat(3) + '</ol>', 'ol', [['203', 200, 'list-more'], ['6', 3, 'list-rest']]],
    ['a short list', '- Punkt\n'.repeat(LIST_PART), 'ul', [[null, 200, '']]]
  ])('draws %s as consecutive lists of so many items, numbered on', (_name, text, tag, parts) => {
    const whole = tree(markdownHtml(text));
    const split = tree(sanitizeHtml(markdownHtml(text)));
    expect(split.textContent).toBe(whole.textContent);
    const got = [...split.querySelectorAll(`:scope > ${tag}`)].map((l) => [l.getAttribute('start'), l.children.length, [...l.classList].sort().join(' ')]);
    expect(got).toEqual(parts);
  });

  it('splits nested lists as well, the items staying at their level', () => {
    const text = ('- oben\n' + '  - unten\n'.repeat(250)).repeat(2);
    const split = tree(sanitizeHtml(markdownHtml(text)));
    expect([...split.querySelectorAll(':scope > ul')].map((l) => l.children.length)).toEqual([2]);
    expect([...split.querySelectorAll(':scope > ul > li > ul')].map((l) => l.children.length)).toEqual([200, 50, 200, 50]);
  });

  it('puts a long paragraph with right-to-left runs into short spans, text and order as they were', () => {
    const text = 'abc \u2067مرحبا\u2069 ghi '.repeat(4000);
    const el = tree(sanitizeHtml(markdownHtml(text)));
    const spans = [...el.querySelectorAll('p > span')];
    expect(spans.length).toBeGreaterThan(200);
    expect(Math.max(...spans.map((s) => s.textContent!.length))).toBeLessThan(300);
    expect(el.textContent).toBe(tree(markdownHtml(text)).textContent);
    // words, and code, stay as they are
    expect(tree(sanitizeHtml(markdownHtml('Wort mit Text '.repeat(4000)))).querySelector('span')).toBeNull();
    expect(tree(sanitizeHtml(markdownHtml('```\n' + text + '\n```'))).querySelector('pre span')).toBeNull();
  });

  it.each([
    ['right-to-left runs and marks', 'abc \u2067مرحبا\u2069 **fett und ghi** '.repeat(1000), 'white'],
    ['lines', 'Wort mit Text und noch einem Wort.\n'.repeat(1000), 'br'],
    ['a run without white space', 'abcdefghij'.repeat(5000), 'run']
  ])('draws a long paragraph of %s as consecutive paragraphs, text and marks as they were', (_name, text, ends) => {
    const whole = tree(markdownHtml(text));
    const el = tree(sanitizeHtml(markdownHtml(text)));
    const parts = [...el.querySelectorAll(':scope > p')];
    expect(parts.length).toBeGreaterThan(5);
    expect(parts.map((p) => [...p.classList].filter((c) => c.startsWith('para-')).sort().join(' '))).toEqual(
      parts.map((_, i) => (i === 0 ? 'para-more' : i === parts.length - 1 ? 'para-rest' : 'para-more para-rest'))
    );
    for (const p of parts) expect(p.textContent!.length).toBeLessThan(2 * 4096);
    expect(el.textContent).toBe(whole.textContent);
    const bold = (root: Element) => [...root.querySelectorAll('strong')].map((b) => b.textContent).join('');
    expect(bold(el)).toBe(bold(whole));
    // where a part ends: after a line break, so the lines stay; after white space; anywhere in the run
    for (const p of parts.slice(0, -1)) {
      if (ends === 'br') expect(p.lastChild?.nodeName).toBe('BR');
      if (ends === 'white') expect(p.textContent).toMatch(/\s$/);
    }
  });

  it('leaves a paragraph of up to twice a part whole', () => {
    expect(tree(sanitizeHtml(markdownHtml('abc \u2067مرحبا\u2069 ghi '.repeat(400)))).querySelectorAll('p').length).toBe(1);
  });
});

describe('collapsing long messages', () => {
  const long = 'x'.repeat(LONG_LINE + 1);
  it.each([
    ['25 lines', 'a\n'.repeat(24) + 'a', 'assistant', false],
    ['26 lines', 'a\n'.repeat(25) + 'a', 'assistant', true],
    ['11 lines of a user', 'a\n'.repeat(10) + 'a', 'user', true],
    ['one line at the bound', 'x'.repeat(LONG_LINE), 'assistant', false],
    ['one line over it', long, 'assistant', true],
    ['a long last line', 'a\nb\n' + long, 'user', true]
  ])('%s', (_name, text, role, isLong) => {
    expect(isLongMessage(text, role)).toBe(isLong);
  });

  it('shows the first lines, each up to the bound, a surrogate pair kept whole', () => {
    expect(collapsedText('a\nb\nc\n', 2)).toBe('a\nb\n...');
    expect(collapsedText('a\n', 25)).toBe('a\n\n...');
    expect(collapsedText(long + '\nb', 25)).toBe('x'.repeat(COLLAPSED_LINE) + '\nb\n...');
    const emoji = 'x'.repeat(COLLAPSED_LINE - 1) + '😀' + 'y';
    expect(collapsedText(emoji, 1)).toBe('x'.repeat(COLLAPSED_LINE - 1) + '\n...');
  });

  it('shows a streaming text up to its first line too long, reading each line once', () => {
    const scan = new LongLineScan();
    expect(scan.shown('a\nb')).toBe('a\nb');
    const grown = 'a\nb' + 'x'.repeat(LONG_LINE);
    expect(scan.shown(grown)).toBe('a\nb' + 'x'.repeat(LONG_LINE - 1) + '\n...');
    expect(scan.shown(grown + '\nmehr')).toBe(scan.shown(grown));
  });
});
