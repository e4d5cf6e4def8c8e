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
