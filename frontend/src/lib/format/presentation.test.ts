import { describe, expect, it } from 'vitest';
import { charDelayMs, counterText, toSlide } from './presentation';

describe('presentation helpers', () => {
  it.each([
    [180, 66.667],
    [400, 30],
    [60, 200]
  ])('types %i words a minute at %f ms a character', (wpm, ms) => {
    expect(charDelayMs(wpm)).toBeCloseTo(ms, 2);
  });

  it.each([
    [0, 0, '0 / 0'],
    [0, 1, '1 / 1'],
    [3, 4, '4 / 4']
  ])('counter at %i of %i reads "%s"', (index, length, text) => {
    expect(counterText(index, length)).toBe(text);
  });

  it.each([
    ['the back end form', { type: 'code', content: 'x', language: 'js', title: 'T' }, { type: 'code', content: 'x', language: 'js', title: 'T' }],
    ['further members dropped', { type: 'text', content: 'x', extra: 1, title: null }, { type: 'text', content: 'x' }],
    ['no type is text', { content: 'x' }, { type: 'text', content: 'x' }],
    ['no content', { type: 'text' }, null],
    ['content not text', { type: 'text', content: 5 }, null],
    ['not an object', 'Folie', null],
    ['an array', ['text', 'x'], null],
    ['null', null, null]
  ])('reads a payload: %s', (_name, payload, slide) => {
    expect(toSlide(payload)).toEqual(slide);
  });
});
