import { describe, expect, it } from 'vitest';
import { convertMarkdown, isRendered } from './markdown';
import { PartedConversion } from './markdown-parts';

const tree = (html: string) => {
  const el = document.createElement('div');
  el.innerHTML = html;
  return el;
};
function convert(text: string): PartedConversion {
  const c = new PartedConversion(text);
  let steps = 0;
  while (c.step(0)) steps++;
  expect(steps).toBeGreaterThan(0);
  return c;
}

describe('a long text converted in parts', () => {
  it.each([
    ['a long list', 'Liste:\n\n' + '- Punkt\n'.repeat(700) + '\nEnde'],
    ['a long numbered list', Array.from({ length: 450 }, (_, i) => `${i + 3}. Punkt`).join('\n')],
    ['a loose list', '- Punkt\n\n'.repeat(450)],
    ['many blocks', 'Absatz **fett**\n\n```js\ncode\n```\n\n'.repeat(200)],
    ['raw HTML across blocks', '<details>\n\n' + 'Absatz\n\n'.repeat(100) + '</details>\n\n' + 'Rest\n\n'.repeat(100)]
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
    expect(isRendered(text)).toBe(true);
  });

  it('cuts a long list into parts of its own', () => {
    const c = convert('- Punkt\n'.repeat(450));
    expect(c.parts.length).toBe(3);
    expect(c.parts.map((p) => tree(p).firstElementChild?.className)).toEqual(['list-more', 'list-rest list-more', 'list-rest']);
  });
});
