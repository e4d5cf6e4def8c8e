// A value from an event payload as text for a label. JSON can carry an object whose own "toString" is no
// function, which String() and template strings throw on.

/** Text as it is; a number or flag as written; an object or list as its JSON; null and absent as "". */
export function plainText(v: unknown): string {
  if (typeof v === 'string') return v;
  if (v === undefined || v === null) return '';
  if (typeof v === 'object') {
    try {
      return JSON.stringify(v) ?? '';
    } catch {
      return '';
    }
  }
  return String(v);
}

/** At most `max` UTF-16 units of the text, one fewer where the cut would split a surrogate pair: the page
 * script refuses a lone half, so a cut emoji would keep the whole call from going out. */
export function cutText(text: string, max: number): string {
  if (text.length <= max) return text;
  const last = text.charCodeAt(max - 1);
  return text.slice(0, last >= 0xd800 && last <= 0xdbff ? max - 1 : max);
}
