import { describe, expect, it, vi } from 'vitest';
import * as markdown from './markdown';
import { finishedLength, StreamingMarkdown } from './markdown-stream';
import { answer, random } from './markdown-samples';

vi.mock('./markdown', async (importOriginal) => {
  const real = await importOriginal<typeof import('./markdown')>();
  return { ...real, markdownHtml: vi.fn(real.markdownHtml), markdownTokens: vi.fn(real.markdownTokens) };
});
const converted = vi.mocked(markdown.markdownHtml);
const read = vi.mocked(markdown.markdownTokens);

describe('a streamed answer', () => {
  it('is, piece by piece and at its end, the HTML of the whole text', () => {
    let split = 0;
    for (let seed = 1; seed <= 150; seed++) {
      const pick = random(seed);
      const text = answer(pick);
      const stream = new StreamingMarkdown();
      let at = 0;
      for (let step = 0; at < text.length; step++) {
        at = Math.min(text.length, at + 1 + pick(40));
        const prefix = text.slice(0, at);
        const doc = stream.update(prefix);
        // a definition on the unfinished last line is only seen once the line is complete
        if (step % 3 === 0 && !prefix.includes(']:'))
          expect(doc.blocks.join('') + doc.tail, `seed ${seed} at ${at}`).toBe(markdown.convertMarkdown(prefix));
      }
      const done = stream.finish(text);
      expect(done.tail).toBe('');
      expect(done.blocks.join(''), `seed ${seed}`).toBe(markdown.convertMarkdown(text));
      expect(markdown.renderMessageHtml(text)).toBe(done.blocks.join(''));
      if (done.blocks.length > 1) split++;
    }
    // most answers are really cut into blocks (rather than converted whole)
    expect(split).toBeGreaterThan(75);
  }, 120_000);

  it('converts each finished block once and only the open tail again', () => {
    const paragraphs = Array.from({ length: 40 }, (_, i) => `Absatz ${i} mit **Wort** und \`code\`, weiter und weiter.`);
    const text = paragraphs.join('\n\n') + '\n\n```sql\nSELECT 1;\n```\n';
    const stream = new StreamingMarkdown();
    converted.mockClear();
    for (let at = 20; at < text.length + 20; at += 20) stream.update(text.slice(0, at));
    const html = stream.finish(text).blocks.join('');
    // nothing longer than the open tail (the paragraph being written and the one before it) is converted
    const longest = Math.max(...converted.mock.calls.map(([src]) => src.length));
    expect(longest).toBeLessThanOrEqual(2 * (Math.max(...paragraphs.map((p) => p.length)) + 2));
    expect(html).toBe(markdown.convertMarkdown(text));
    expect(html).toContain('<div class="code-block-wrapper" data-lang="sql">');
  });

  it('starts again when the text is replaced rather than extended, and folds a monologue once it is known', () => {
    const stream = new StreamingMarkdown();
    stream.update('Erste Antwort\n\nmit zwei Absätzen');
    expect(stream.update('Ganz anders').blocks).toEqual([]);
    const mono = 'Lass mich nachsehen\nl1\nl2\nl3\nl4\nl5\n\n';
    stream.update(mono);
    const doc = stream.finish(mono + '## Ergebnis\nfertig');
    expect(doc.blocks.join('')).toContain('class="thinking-inline"');
    expect(doc.blocks.join('')).toBe(markdown.convertMarkdown(mono + '## Ergebnis\nfertig'));
  });
});

describe('finishedLength', () => {
  const upTo = (text: string, rest: string) => text.indexOf(rest);
  it.each([
    ['paragraphs', 'eins\n\nzwei\n\ndrei', 'zwei'],
    ['a loose list stays open', 'Absatz\n\n- a\n\n- b\n\nc', '- a'],
    ['fenced code with blank lines', '```\na\n\nb\n```\n\nText\n', 'Text'],
    ['raw HTML across blocks', '<details>\n\ninnen\n\n</details>\n\nDanach\n\nmehr\n', 'mehr'],
    ['an open formatting tag', 'Text <b>offen\n\nweiter\n\nnoch\n', 'Text'],
    ['a tag in inline code', 'Nimm `<div>`\n\ndann\n\nmehr\n', 'mehr'],
    ['an unfinished last line', 'eins\n#', 'eins']
  ])('%s', (_name, text, rest) => expect(finishedLength(text)).toBe(upTo(text, rest)));

  it('gives up cutting a text that defines link references', () => {
    expect(finishedLength('Ein [x][r]\n\n[r]: https://example.org\n\nmehr\n')).toBeNull();
  });
});

describe('a long list streamed', () => {
  const items = (n: number, line: (i: number) => string) => Array.from({ length: n }, (_, i) => line(i)).join('');
  it.each([
    ['bullets', items(950, (i) => `- Punkt ${i}\n`)],
    ['numbered from 5', 'Vorweg\n\n' + items(650, (i) => `${i + 5}. Punkt\n`)],
    ['numbered, then words', items(450, (i) => `${i + 1}) x **${i}**\n`) + '\nDanach ein Absatz.\n\nUnd noch einer'],
    ['made loose at its end', items(700, (i) => `* a${i}\n`) + '\n* locker\n'],
    ['a second list after the first', items(420, () => '- a\n') + '\nText\n\n' + items(430, () => '+ b\n')],
    ['another kind goes on', items(410, () => '- a\n') + items(300, () => '* b\n')]
  ])('%s: in parts, each drawing and its end are the whole conversion', (_name, text) => {
    const stream = new StreamingMarkdown();
    const pick = random(text.length);
    let cut = false;
    for (let at = 0, step = 0; at < text.length; step++) {
      at = Math.min(text.length, at + 1 + pick(300));
      const doc = stream.update(text.slice(0, at));
      cut ||= doc.blocks.some((b) => b.includes('list-more'));
      if (step % 4 === 0) expect(doc.blocks.join('') + doc.tail, `at ${at}`).toBe(markdown.convertMarkdown(text.slice(0, at)));
    }
    const done = stream.finish(text);
    expect(done.blocks.join('')).toBe(markdown.convertMarkdown(text));
    expect(cut).toBe(true);
  });

  it('converts each part of the list once', () => {
    const text = items(2000, (i) => `- Punkt ${i}\n`);
    const stream = new StreamingMarkdown();
    read.mockClear();
    converted.mockClear();
    let longest = 0;
    for (let at = 0; at < text.length; ) {
      at = Math.min(text.length, at + 97);
      stream.update(text.slice(0, at));
    }
    for (const [src] of [...read.mock.calls, ...converted.mock.calls]) longest = Math.max(longest, src.length);
    const done = stream.finish(text);
    expect(done.blocks.length).toBe(10);
    // the open tail stays below two parts' worth of items
    expect(longest).toBeLessThan(2 * 200 * 12);
    expect(done.blocks.join('')).toBe(markdown.convertMarkdown(text));
  });
});
