import { describe, expect, it } from 'vitest';
import { convertMarkdown, isRendered } from './markdown';
import { listCuts, PartedConversion, textCuts } from './markdown-parts';

const tree = (html: string) => {
  const el = document.createElement('div');
  el.innerHTML = html;
  return el;
};
function convert(text: string): PartedConversion {
  const c = new PartedConversion(text);
  while (c.step(0));
  expect(c.done).toBe(true);
  return c;
}

describe('a long text converted in parts', () => {
  it.each([
    ['a long list', 'Liste:\n\n' + '- Punkt\n'.repeat(700) + '\nEnde'],
    ['a long numbered list', Array.from({ length: 450 }, (_, i) => `${i + 3}. Punkt`).join('\n')],
    ['a loose list', '- Punkt\n\n'.repeat(450)],
    ['many blocks', 'Absatz **fett**\n\n```js\ncode\n```\n\n'.repeat(200)],
    ['raw HTML across blocks', '<details>\n\n' + 'Absatz\n\n'.repeat(100) + '</details>\n\n' + 'Rest\n\n'.repeat(100)],
    ['a run of items in a loose list', '- Punkt\n'.repeat(450) + '\n- lose\n'],
    ['a numbered run in a paragraph', 'Absatz\n' + Array.from({ length: 450 }, (_, i) => `${i + 5}. Punkt`).join('\n')],
    ['lists of items with marks', '- Punkt *fett* `code`\n'.repeat(450) + '* anderer Punkt\n'.repeat(450)],
    ['many code blocks', Array.from({ length: 1100 }, (_, i) => '```\nZeile ' + i + '\n```\n\n').join('')],
    ['code blocks after an open tag', 'Text <b>offen\n\n' + '~~~\nx\n~~~\n\n'.repeat(600) + 'zu</b>'],
    ['a fence that is none', '```a`b\n\n' + '```\nx\n\n'.repeat(600) + '```\n'],
    ['code blocks in list items and quotes', '- ```\n  a\n  ```\n\n> ```\n> b\n\n'.repeat(300) + '```\nc\n```\n\n'.repeat(300)]
  ])('%s shows what the whole conversion shows', (_name, text) => {
    const c = convert(text);
    const parts = tree(c.parts.join(''));
    const whole = tree(convertMarkdown(text));
    // white space between blocks is not drawn
    const shown = (el: Element) => el.textContent?.replace(/\s*\n\s*/g, '\n');
    expect(shown(parts)).toBe(shown(whole));
    expect([...parts.querySelectorAll('li')].map((li) => li.innerHTML)).toEqual([...whole.querySelectorAll('li')].map((li) => li.innerHTML));
    expect(parts.querySelectorAll('details p').length).toBe(whole.querySelectorAll('details p').length);
    // lists number on where their last part ended, and are marked as parts of one list
    const starts = (el: Element) => [...el.querySelectorAll('ol')].map((ol) => [ol.getAttribute('start'), ol.children.length]);
    expect(starts(parts)).toEqual(starts(whole));
    expect([...parts.querySelectorAll('pre')].map((p) => p.textContent)).toEqual([...whole.querySelectorAll('pre')].map((p) => p.textContent));
    expect(parts.querySelectorAll('b').length).toBe(whole.querySelectorAll('b').length);
    expect(isRendered(text)).toBe(true);
  });

  it('reads many code blocks in pieces', () => {
    const text = '```\nx\n```\n\n'.repeat(1100);
    expect(textCuts(text, true).between.size).toBe(4);
    expect(textCuts(text, false).cuts).toEqual([]);
    expect(tree(convert(text).parts.join('')).querySelectorAll('pre').length).toBe(1100);
  });

  it('cuts a long list into parts of its own', () => {
    const c = convert('- Punkt\n'.repeat(450));
    expect(c.parts.length).toBe(3);
    expect(c.parts.map((p) => tree(p).firstElementChild?.className)).toEqual(['list-more', 'list-rest list-more', 'list-rest']);
  });
});

describe('a run of one-line list items', () => {
  const lines = (n: number, f: (i: number) => string) => Array.from({ length: n }, (_, i) => f(i) + '\n').join('');
  it.each([
    ['a list', lines(450, () => '- x'), 2],
    ['a numbered list, one after the other', lines(450, (i) => `${i + 1}) x`), 2],
    ['numbers that do not count on', lines(450, () => '1. x'), 0],
    ['a list in fenced code', '```\n' + lines(450, () => '- x') + '```\n', 0],
    ['two kinds of marker', lines(300, (i) => (i % 2 ? '- x' : '* x')), 0],
    ['a text with raw HTML', '<div>\n' + lines(450, () => '- x'), 0],
    ['a text with link definitions', '[a]: https://example.org\n\n' + lines(450, () => '- x'), 0]
  ])('%s is read in pieces where it may be', (_name, text, cuts) => {
    expect(listCuts(text).length).toBe(cuts);
    for (const at of listCuts(text)) expect(text.slice(at - 1, at + 2)).toMatch(/^\n(- |\d)/);
  });
});
