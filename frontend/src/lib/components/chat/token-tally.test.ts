import { describe, expect, it } from 'vitest';
import { estimateTokens } from '$lib/format';
import { TokenTally } from './chat-actions';

const m = (content: string) => ({ content });

describe('TokenTally', () => {
  it('keeps the estimate of the whole list through every kind of change', () => {
    const a = m('abcdefgh'), b = m('x'.repeat(17)), c = m(''), q1 = m('wartet'), q2 = m('wartet auch');
    const answer = m('Ant');
    const grown = m('Antwort, die wächst');
    const older = [m('alt'.repeat(9)), m('älter')];
    const steps: [string, { content: string }[]][] = [
      ['first messages', [a, b]],
      ['an answer appended', [a, b, answer]],
      ['the answer drawn anew', [a, b, grown]],
      ['queued texts at the end', [a, b, grown, q1, q2]],
      ['a text before the queue', [a, b, grown, c, q1, q2]],
      ['the first queued text sent', [a, b, grown, c, m('wartet'), q2]],
      ['the sent text moved before the queue', [a, b, grown, c, q1, q2].filter((x) => x !== q1)],
      ['a message in the middle replaced', [a, m('neu'), grown, c, q2]],
      ['a message removed', [a, grown, c, q2]],
      ['the older part put in front', [...older, a, grown, c, q2]],
      ['the queue emptied', [...older, a, grown, c]],
      ['the same list again', [...older, a, grown, c]],
      ['cut at an edit', [older[0], m('bearbeitet')]],
      ['a list loaded anew', [m('eins'), m('zwei'), m('drei')]],
      ['emptied', []]
    ];
    const tally = new TokenTally();
    for (const [what, list] of steps) expect(tally.update(list), what).toBe(estimateTokens(list));
  });
});
