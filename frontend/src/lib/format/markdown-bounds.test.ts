import { Marked } from 'marked';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { capQuotes, codeBlockRenderer, convertMarkdown, rememberRendered, renderedCache, foldThinking, markdownHtml, monologueAt, MonologueScan, sanitizeHtml } from './markdown';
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

  it('shows so many blocks and the text after them as it stands', () => {
    const text = 'Absatz <b>x</b>\n\n'.repeat(6000);
    const html = convertMarkdown(text);
    expect(count(html, 'p')).toBe(5000);
    const el = document.createElement('div');
    el.innerHTML = html;
    expect(el.querySelector('p.plain-rest')?.textContent).toBe(text.slice(text.length / 6000 * 5000));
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
