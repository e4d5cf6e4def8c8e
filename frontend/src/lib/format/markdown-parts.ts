// A long answer shown in whole (opened with "Mehr anzeigen", or from the history) is converted a few blocks
// at a time rather than in one go: its text is read into blocks once, then the blocks are turned into
// sanitised HTML in parts, each in a task of its own, so that no part holds the page for long. A long list
// is cut into parts of LIST_PART items, each drawn as a list of its own that numbers on.
import { marked as markedLib, type Token, type Tokens } from 'marked';
import { foldThinking, LIST_PART, markdownTokens, rememberRendered, sanitizeHtml, tokensHtml } from './markdown';
import { RawHtml } from './markdown-stream';

/** Texts at least this long are converted in parts. */
export const PARTED_LENGTH = 64 * 1024;
// the blocks of one part, at most
const PART_BLOCKS = 64;

const hasHtml = (t: Token) => {
  let found = false;
  markedLib.walkTokens([t], (x) => {
    found ||= x.type === 'html';
  });
  return found;
};

// The part of a list from item `from` on, as a list of its own marked as continued and continuing.
function listPart(list: Tokens.List, from: number): string {
  const items = list.items.slice(from, from + LIST_PART);
  const first = list.start === '' ? 1 : list.start;
  const html = tokensHtml([{ ...list, items, start: list.ordered ? first + from : list.start } as Tokens.List]);
  const classes = [from > 0 ? 'list-rest' : '', from + LIST_PART < list.items.length ? 'list-more' : ''].filter(Boolean).join(' ');
  return html.replace(/^<(ul|ol)/, `<$1 class="${classes}"`);
}

export class PartedConversion {
  readonly text: string;
  /** sanitised HTML of the parts converted so far */
  readonly parts: string[] = [];
  done = false;
  #tokens: Token[] | null = null;
  #at = 0; // the next block
  #item = 0; // the next item of a list that is cut into parts
  #html = new RawHtml();

  constructor(text: string) {
    this.text = text;
  }

  /** Converts on for about `ms` milliseconds (one part at least); true when more is left. */
  step(ms: number): boolean {
    const end = performance.now() + ms;
    try {
      this.#tokens ??= markdownTokens(foldThinking(this.text));
      const tokens = this.#tokens;
      do {
        if (this.#at >= tokens.length) break;
        this.parts.push(this.#part(tokens));
      } while (performance.now() < end);
    } catch {
      // as the whole conversion does when the converter fails: the text as it stands, sanitised
      this.parts.length = 0;
      this.parts.push(sanitizeHtml(this.text));
      this.#tokens = [];
    }
    this.done = !this.#tokens || this.#at >= this.#tokens.length;
    if (this.done) rememberRendered(this.text, this.parts.join(''));
    return !this.done;
  }

  // The next part: a list's next items, or blocks up to one after which every raw HTML element is closed.
  #part(tokens: Token[]): string {
    const t = tokens[this.#at];
    if (this.#item > 0 || (t.type === 'list' && (t as Tokens.List).items.length > LIST_PART && this.#html.closed && !hasHtml(t))) {
      const list = t as Tokens.List;
      const html = listPart(list, this.#item);
      this.#item += LIST_PART;
      if (this.#item >= list.items.length) {
        this.#item = 0;
        this.#at++;
      }
      return sanitizeHtml(html);
    }
    const from = this.#at;
    for (;;) {
      const block = tokens[this.#at++];
      if (block.type !== 'space') this.#html.add(block);
      const next = tokens[this.#at];
      // a part must not begin with raw HTML: the sanitiser reads that differently at the start of its input
      if (!next || (this.#at - from >= PART_BLOCKS && this.#html.closed && next.type !== 'html')) break;
      if (next.type === 'list' && (next as Tokens.List).items.length > LIST_PART && this.#html.closed) break;
    }
    return sanitizeHtml(tokensHtml(tokens.slice(from, this.#at)));
  }
}
