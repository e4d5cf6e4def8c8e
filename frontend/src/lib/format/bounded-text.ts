// What the page draws of an outside text is bounded before it is drawn. This WebKit lays out a one-line view
// (no wrapping, clipped with an ellipsis) in time that grows with the square of its text once the text holds
// a direction override and emoji, and shapes one grapheme in time that grows with the square of its
// combining marks. Labels, titles and badges therefore get a cut text (the whole text stays stored and is
// shown in the detail view or a tooltip), and every drawn text keeps at most MAX_MARKS marks on a letter.
import { cutText, plainText } from './plain-text';

/** UTF-16 units a one-line view draws of its text: more than the widest of them shows. */
export const LABEL_MAX = 160;
/** UTF-16 units a one-line input takes (a session's title, a project's name). */
export const TITLE_MAX = 500;
/** UTF-16 units of a tooltip (wrapped by the system, still one piece of layout). */
export const TIP_MAX = 1000;
/**
 * Combining characters drawn on one letter. No writing system stacks more; Unicode's stream-safe form
 * allows 30 in a row.
 */
export const MAX_MARKS = 30;

// A run of characters that extend the grapheme before them (marks, joiners, variation selectors, emoji
// modifiers and tags), longer than MAX_MARKS.
const EXTEND = '[\\p{M}\\u200C\\u200D\\u{1F3FB}-\\u{1F3FF}\\u{E0020}-\\u{E007F}]';
const LONG_EXTEND = new RegExp(`${EXTEND}{${MAX_MARKS + 1},}`, 'gu');
const HAS_LONG_EXTEND = new RegExp(`${EXTEND}{${MAX_MARKS + 1}}`, 'u');

// the first `n` code points of a text
function firstCodePoints(text: string, n: number): string {
  let at = 0;
  for (let i = 0; i < n && at < text.length; i++) at += (text.charCodeAt(at) & 0xfc00) === 0xd800 ? 2 : 1;
  return text.slice(0, at);
}

/** The text with every run of more than MAX_MARKS marks on one letter cut to MAX_MARKS. */
export function boundMarks(text: string): string {
  if (!HAS_LONG_EXTEND.test(text)) return text;
  return text.replace(LONG_EXTEND, (run) => firstCodePoints(run, MAX_MARKS));
}

/**
 * A value as a one-line view draws it: as text (see plainText), at most `max` UTF-16 units of it with "…"
 * where it was cut, its marks bounded.
 */
export function boundLabel(value: unknown, max = LABEL_MAX): string {
  const text = plainText(value);
  // marks first: a letter of many marks counts for the marks that are drawn
  const drawn = text.length > max ? boundMarks(cutText(text, max * 4)) : boundMarks(text);
  return drawn.length > max ? cutText(drawn, max - 1) + '…' : drawn;
}

/** A value as its tooltip shows it (see boundLabel). */
export const boundTip = (value: unknown): string => boundLabel(value, TIP_MAX);
