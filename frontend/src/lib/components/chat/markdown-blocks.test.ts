import { describe, expect, it, vi } from 'vitest';
import { markdownBlocks } from './markdown-blocks';

describe('markdownBlocks', () => {
  it('keeps shown blocks, replaces the tail, and keeps a tail that became a block as it is drawn', () => {
    const node = document.createElement('div');
    const view = markdownBlocks(node, { blocks: ['<p>a</p>'], tail: '<p>b</p>' });
    const first = node.firstChild;
    view.update({ blocks: ['<p>a</p>'], tail: '<p>bc</p>' });
    expect(node.firstChild).toBe(first);
    const drawn = node.lastChild;
    view.update({ blocks: ['<p>a</p>', '<p>bc</p>'], tail: '' });
    expect(node.lastChild).toBe(drawn);
    expect(node.innerHTML).toBe('<p>a</p><p>bc</p>');
    view.update({ blocks: ['<p>x</p>'], tail: '<p>y</p>' });
    expect(node.innerHTML).toBe('<p>x</p><p>y</p>');
  });
});

describe('many elements', () => {
  it('are put in frame by frame, in order, the first part at once; what is replaced meanwhile is not put in', () => {
    vi.useFakeTimers({ toFake: ['requestAnimationFrame', 'cancelAnimationFrame', 'performance'] });
    try {
      const node = document.createElement('div');
      const many = Array.from({ length: 2500 }, (_, i) => `<p>${i}</p>`).join('');
      const view = markdownBlocks(node, { blocks: ['<p>a</p>', many], tail: '' });
      const first = node.childElementCount;
      expect(first).toBeGreaterThan(100);
      expect(first).toBeLessThan(2501);
      expect(node.hasAttribute('data-drawing')).toBe(true);
      vi.advanceTimersToNextFrame();
      expect(node.childElementCount).toBeGreaterThan(first);
      for (let i = 0; i < 200 && node.hasAttribute('data-drawing'); i++) vi.advanceTimersToNextFrame();
      expect(node.hasAttribute('data-drawing')).toBe(false);
      expect(node.textContent).toBe('a' + Array.from({ length: 2500 }, (_, i) => i).join(''));

      // replaced while it is being drawn: the parts still waiting go with it
      view.update({ blocks: ['<p>a</p>', many], tail: '<p>Ende</p>' });
      view.update({ blocks: ['<p>b</p>'], tail: many });
      view.update({ blocks: ['<p>b</p>'], tail: '<p>c</p>', more: true });
      for (let i = 0; i < 200; i++) vi.advanceTimersToNextFrame();
      expect(node.innerHTML).toBe('<p>b</p><p>c</p>');
      // more is being converted
      expect(node.hasAttribute('data-drawing')).toBe(true);
      view.update({ blocks: ['<p>b</p>'], tail: '<p>c</p>' });
      expect(node.hasAttribute('data-drawing')).toBe(false);
    } finally {
      vi.useRealTimers();
    }
  });
});
