import { describe, expect, it } from 'vitest';
import { sanitizeSvg } from './svg';

describe('sanitizeSvg', () => {
  const diagram = (inner: string) =>
    `<svg id="mermaid-1" xmlns="http://www.w3.org/2000/svg" viewBox="0 0 100 50"><style>#mermaid-1 .node rect{fill:#333;}</style>${inner}</svg>`;

  it('keeps shapes, text and the diagram style sheet', () => {
    const out = sanitizeSvg(diagram('<g class="node"><rect width="10" height="10"></rect><text x="1" y="2">A &lt;b&gt;</text></g><path d="M0 0L1 1"></path>'));
    const box = document.createElement('div');
    box.innerHTML = out;
    expect(box.querySelector('svg style')?.textContent).toContain('.node rect');
    expect(box.querySelector('g.node rect')).not.toBeNull();
    expect(box.querySelector('text')?.textContent).toBe('A <b>');
    expect(box.querySelector('path')?.getAttribute('d')).toBe('M0 0L1 1');
  });

  it.each([
    ['a script element', '<script>window.__pwned = 1</script>', 'script'],
    ['an event handler', '<rect onclick="window.__pwned = 1" onmouseover="x()" width="1"></rect>', '[onclick], [onmouseover]'],
    ['HTML in a foreignObject', '<foreignObject><div><img src="x" onerror="window.__pwned = 1"></div></foreignObject>', 'foreignObject, img, div'],
    ['a javascript link', '<a href="javascript:window.__pwned = 1"><text>x</text></a>', 'a[href^="javascript"]'],
    ['an outside reference', '<use href="https://example.org/evil.svg#x"></use>', 'use']
  ])('drops %s', (_name, inner, selector) => {
    const box = document.createElement('div');
    box.innerHTML = sanitizeSvg(diagram(inner));
    expect(box.querySelector('svg')).not.toBeNull();
    expect(box.querySelectorAll(selector).length).toBe(0);
    expect(box.innerHTML).not.toContain('__pwned');
  });
});
