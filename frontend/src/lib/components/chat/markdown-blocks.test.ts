import { describe, expect, it } from 'vitest';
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
