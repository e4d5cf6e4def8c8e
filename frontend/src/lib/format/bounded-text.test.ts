import { describe, expect, it } from 'vitest';
import { boundLabel, boundMarks, boundTip, LABEL_MAX, MAX_MARKS, TIP_MAX } from './bounded-text';

const M = '\u0301';
const OVERRIDE = 'ünd 👨‍👩‍👧 Wort\u202e ';

describe('combining marks', () => {
  it.each([
    ['plain text stays', 'Wort mit Text', 'Wort mit Text', 0],
    ['as many marks as any language uses stay', 'ệ ǘ' + 'a' + M.repeat(MAX_MARKS), 'ệ ǘ' + 'a' + M.repeat(MAX_MARKS), 0],
    ['a letter of 16,000 marks keeps MAX_MARKS', 'a' + M.repeat(16000) + ' Ende', 'a' + M.repeat(MAX_MARKS) + ' Ende', 16000 - MAX_MARKS],
    ['each run on its own', ('x' + M.repeat(40) + ' ').repeat(3), ('x' + M.repeat(MAX_MARKS) + ' ').repeat(3), 30],
    ['joiners and tags count as marks', '🏴' + '\u{E0067}'.repeat(40) + '|' + 'a' + '\u200D'.repeat(35), '🏴' + '\u{E0067}'.repeat(MAX_MARKS) + '|a' + '\u200D'.repeat(MAX_MARKS), 10 + 5],
    ['a mark outside the basic plane is kept whole', 'a' + '\u{1D165}'.repeat(31), 'a' + '\u{1D165}'.repeat(MAX_MARKS), 1]
  ])('%s', (_name, text, drawn, left) => {
    expect(boundMarks(text)).toBe(drawn);
    expect([...text].length - [...drawn].length).toBe(left);
  });
});

describe('one-line labels', () => {
  it.each([
    ['a short text stays', 'Bash', 'Bash'],
    ['a number as written', 42, '42'],
    ['an object as its JSON', { a: 1 }, '{"a":1}'],
    ['nothing as nothing', null, '']
  ])('%s', (_name, value, shown) => {
    expect(boundLabel(value)).toBe(shown);
  });

  it.each([
    ['a direction override with emoji', OVERRIDE.repeat(1000)],
    ['one letter of many marks', 'a' + M.repeat(20000)],
    ['a surrogate pair at the cut', 'x'.repeat(LABEL_MAX - 2) + '😀'.repeat(100)]
  ])('cuts %s before drawing, at a whole character, with "…"', (_name, text) => {
    const label = boundLabel(text);
    expect(label.length).toBeLessThanOrEqual(LABEL_MAX);
    expect(label.isWellFormed()).toBe(true);
    expect(/\u0301{31}/.test(label)).toBe(false);
    if (label.length >= LABEL_MAX - 1 && !text.startsWith('a' + M)) expect(text.startsWith(label.slice(0, -1))).toBe(true);
    expect(boundTip(text).length).toBeLessThanOrEqual(TIP_MAX);
  });
});
