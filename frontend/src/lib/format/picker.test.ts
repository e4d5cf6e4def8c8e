import { describe, expect, it } from 'vitest';
import { wrapIndex } from './picker';

describe('wrapIndex', () => {
  it.each([
    { name: 'next', index: 0, step: 1, count: 3, want: 1 },
    { name: 'last to first', index: 2, step: 1, count: 3, want: 0 },
    { name: 'first to last', index: 0, step: -1, count: 3, want: 2 },
    { name: 'single entry stays', index: 0, step: -1, count: 1, want: 0 },
    { name: 'empty list', index: 4, step: 1, count: 0, want: 0 }
  ])('$name', ({ index, step, count, want }) => expect(wrapIndex(index, step, count)).toBe(want));
});
