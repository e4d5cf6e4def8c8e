import { describe, expect, it, vi } from 'vitest';
import { markdownBlocks } from '$lib/components/chat/markdown-blocks';
import { convertMarkdown } from './markdown';
import { TABLE_PART_CELLS } from './markdown-limits';
import { PartedConversion, textCuts } from './markdown-parts';
import { columnWidths } from './markdown-tables';

const table = (rows: number, cols: number) =>
  '| ' + Array.from({ length: cols }, (_, c) => `Spalte ${c}`).join(' | ') + ' |\n' +
  '|' + '---|'.repeat(cols) + '\n' +
  Array.from({ length: rows }, (_, r) => '| ' + Array.from({ length: cols }, (_, c) => `${r}.${c}`).join(' | ') + ' |\n').join('');
// the table as drawn: the parts put into their element, as the drawing does
function drawn(html: string): HTMLElement {
  vi.useFakeTimers({ toFake: ['requestAnimationFrame', 'cancelAnimationFrame', 'performance'] });
  try {
    const node = document.createElement('div');
    markdownBlocks(node, { blocks: [html], tail: '' });
    for (let i = 0; i < 100 && node.hasAttribute('data-drawing'); i++) vi.advanceTimersToNextFrame();
    return node;
  } finally {
    vi.useRealTimers();
  }
}
const look = (node: HTMLElement) => ({
  holders: node.querySelectorAll(':scope > .table-parts').length,
  parts: [...node.querySelectorAll('.table-parts > .table-part')].map((p) => p.querySelectorAll('td').length),
  heads: node.querySelectorAll('th').length,
  cells: [...node.querySelectorAll('td')].map((c) => c.textContent),
  widths: [...new Set([...node.querySelectorAll('.table-part colgroup')].map((g) => g.innerHTML))].length
});

describe('a long table', () => {
  it('is drawn as parts of whole rows in one element, its header once, its columns alike, whichever way it is converted', () => {
    const text = 'Tabelle:\n\n' + table(700, 3) + '\nEnde';
    const whole = look(drawn(convertMarkdown(text)));
    const c = new PartedConversion(text);
    while (c.step(0));
    const parted = look(drawn(c.parts.join('')));
    expect(whole.holders).toBe(1);
    expect(whole.heads).toBe(3);
    expect(whole.cells).toHaveLength(2100);
    expect(whole.cells.slice(0, 4)).toEqual(['0.0', '0.1', '0.2', '1.0']);
    expect(whole.parts.length).toBeGreaterThan(1);
    expect(Math.max(...whole.parts)).toBeLessThanOrEqual(TABLE_PART_CELLS);
    expect(whole.widths).toBe(1);
    expect(parted).toMatchObject({ holders: 1, heads: 3, cells: whole.cells, widths: 1 });
    expect(parted.parts.length).toBeGreaterThan(1);
    expect(c.parts.length).toBeGreaterThan(2);
  });

  it('of few rows and many columns is cut into parts of a few rows', () => {
    const node = drawn(convertMarkdown(table(20, 300)));
    expect(look(node).parts).toEqual([900, 1200, 1200, 1200, 1200, 300]);
  });

  it.each([
    ['a short table stays one table', table(20, 3)],
    ['a long table in a quote is cut inside it', '> ' + table(500, 3).trimEnd().split('\n').join('\n> ')]
  ])('%s', (_name, text) => {
    const node = drawn(convertMarkdown(text));
    if (text.startsWith('>')) expect(node.querySelector('blockquote .table-parts')).not.toBeNull();
    else expect(node.querySelector('.table-parts')).toBeNull();
  });

  it('is read in pieces between rows that begin with "|", each after its header', () => {
    const text = table(1000, 3);
    const { cuts, tables } = textCuts(text, true);
    expect(cuts.length).toBeGreaterThan(1);
    for (const cut of cuts) {
      expect(text[cut]).toBe('|');
      expect(tables.get(cut)).toBe(text.slice(0, text.indexOf('\n', text.indexOf('\n') + 1) + 1));
    }
    expect(textCuts(text, false).cuts).toEqual([]);
  });

  it.each([
    [[['a', 'bb']], [5, 5]],
    [[['Name', 'x'.repeat(100)], ['ein längerer Text', '']], [19, 42]],
    [[['a'], ['b', 'c', 'd']], [5, 5, 5]]
  ])('gets column widths from its texts: %j', (rows, widths) => {
    expect(columnWidths(rows)).toEqual(widths);
  });
});
