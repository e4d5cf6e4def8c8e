// A long answer shown in whole (opened with "Mehr anzeigen", or from the history) is converted a few blocks
// at a time rather than in one go: its text is read into blocks, then the blocks are turned into sanitised
// HTML in parts, each in a task of its own, so that no part holds the page for long. A long list is cut into
// parts of LIST_PART items, each drawn as a list of its own that numbers on. A long run of one-line list
// items is read in pieces as well (reading a list of tens of thousands of items takes the library a while);
// where the pieces do not read as one list would, the text is read in whole.
import { marked as markedLib, type Token, type Tokens } from 'marked';
import { foldThinking, LIST_PART, markdownTokens, OWN, rememberRendered, sanitizeHtml, tokensHtml } from './markdown';
import { RawHtml } from './markdown-stream';

/** Texts at least this long are converted in parts. */
export const PARTED_LENGTH = 64 * 1024;
// the blocks of one part, at most
const PART_BLOCKS = 64;
// fenced code blocks read in one piece, at most
const BLOCK_RUN = 256;

const FENCE = / {0,3}(`{3,}|~{3,})/y;
const ITEM = /^(?:([-*+])|(\d{1,9})([.)]))[ \t]+\S/;

/**
 * Where a text may be read in pieces: before every LIST_PART-th line of a run of one-line list items of one
 * kind (numbered one after the other), outside fenced code, in a text without lines of raw HTML or link
 * definitions (both may reach across blocks).
 */
export function listCuts(text: string): number[] {
  return textCuts(text, false).cuts;
}

/**
 * As listCuts, and (with `blocks`) also before every BLOCK_RUN-th fenced code block that begins a line after a
 * blank line, outside fenced code: nothing before such a line reaches past it. Those cuts are in `between`.
 */
export function textCuts(text: string, blocks: boolean): { cuts: number[]; between: Set<number> } {
  const cuts: number[] = [];
  const between = new Set<number>();
  if (/^ {0,3}(?:<|\[[^\]\n]*\]:)/m.test(text)) return { cuts, between };
  let fence = '';
  let run = 0;
  let kind = '';
  let next = 0;
  let blank = false;
  let fences = 0;
  for (let at = 0; at < text.length; ) {
    let nl = text.indexOf('\n', at);
    if (nl < 0) nl = text.length;
    FENCE.lastIndex = at;
    let f = FENCE.exec(text);
    // a backtick in the info string makes it no fence
    if (f && !fence && f[1][0] === '`' && text.slice(at + f[0].length, nl).includes('`')) f = null;
    const m = f ? null : ITEM.exec(text.slice(at, Math.min(nl, at + 16)));
    const wasBlank = blank;
    blank = !text.slice(at, nl).trim();
    if (fence || f) {
      if (!fence && blocks && wasBlank && at > 0 && text[at] === f![1][0] && ++fences % BLOCK_RUN === 0) {
        cuts.push(at);
        between.add(at);
      }
      if (!fence) fence = f![1];
      else if (f && f[1][0] === fence[0] && f[1].length >= fence.length && !text.slice(at + f[0].length, nl).trim()) fence = '';
      run = 0;
    } else if (m) {
      const k = m[1] ?? m[3];
      const n = m[2] === undefined ? 0 : Number(m[2]);
      if (run > 0 && k === kind && (m[2] === undefined || n === next)) {
        if (++run % LIST_PART === 1) cuts.push(at);
      } else {
        run = 1;
        kind = k;
      }
      next = n + 1;
    } else run = 0;
    at = nl + 1;
  }
  return { cuts, between };
}

class ReadInWhole extends Error {}

const hasHtml = (t: Token) => {
  let found = false;
  markedLib.walkTokens([t], (x) => {
    found ||= x.type === 'html';
  });
  return found;
};

// Lists that go on in the next piece of the text, or that go on from the last one.
const goesOn = new WeakSet<Token>();
const goesOnFrom = new WeakSet<Token>();

// The part of a list from item `from` on, as a list of its own marked as continued and continuing.
function listPart(list: Tokens.List, from: number): string {
  const items = list.items.slice(from, from + LIST_PART);
  const first = list.start === '' ? 1 : list.start;
  const html = tokensHtml([{ ...list, items, start: list.ordered ? first + from : list.start } as Tokens.List]);
  const rest = from > 0 || goesOnFrom.has(list);
  const more = from + LIST_PART < list.items.length || goesOn.has(list);
  const classes = [rest ? 'list-rest' : '', more ? 'list-more' : ''].filter(Boolean).join(' ');
  return classes ? html.replace(/^<(ul|ol)/, `<$1 class="${classes}"${OWN}`) : html;
}

const lastBlock = (tokens: Token[]) => tokens.findLast((t) => t.type !== 'space');
export const isPlainList = (t: Token | undefined): t is Tokens.List => t?.type === 'list' && !(t as Tokens.List).loose && !hasHtml(t);

export class PartedConversion {
  readonly text: string;
  /** sanitised HTML of the parts converted so far */
  readonly parts: string[] = [];
  done = false;
  #tokens: Token[] | null = null;
  #pieces: string[] | null = null; // the pieces of the folded text, read one after the other
  #between: boolean[] = []; // whether the cut after each piece falls between blocks (rather than in a list)
  #piece = 0; // the next piece to read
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
      do {
        if ((!this.#tokens || this.#at >= this.#tokens.length) && !this.#read()) break;
        this.parts.push(this.#part(this.#tokens!));
      } while (performance.now() < end);
    } catch (e) {
      if (e instanceof ReadInWhole) {
        // the pieces did not read as the whole text does: it is read in whole, and drawn again
        this.parts.length = 0;
        this.#pieces = [this.#pieces!.join('')];
        this.#between = [];
        this.#piece = 0;
        this.#tokens = null;
        this.#html = new RawHtml();
        return this.step(ms);
      }
      // as the whole conversion does when the converter fails: the text as it stands, sanitised
      this.parts.length = 0;
      this.parts.push(sanitizeHtml(this.text));
      this.#tokens = [];
      this.#pieces = [];
    }
    this.done = !!this.#pieces && this.#piece >= this.#pieces.length && !!this.#tokens && this.#at >= this.#tokens.length;
    if (this.done) rememberRendered(this.text, this.parts.join(''));
    return !this.done;
  }

  // Reads the next piece of the text; false when none is left. A piece after the first must begin with a
  // list that goes on from the one the last piece ended in, both tight and without raw HTML.
  #read(): boolean {
    if (!this.#pieces) {
      const folded = foldThinking(this.text);
      const { cuts, between } = textCuts(folded, true);
      this.#pieces = [...cuts, folded.length].map((cut, i) => folded.slice(i ? cuts[i - 1] : 0, cut));
      this.#between = cuts.map((c) => between.has(c));
    }
    if (this.#piece >= this.#pieces.length) return false;
    const tokens = markdownTokens(this.#pieces[this.#piece++]);
    if (this.#piece > 1 && this.#between[this.#piece - 2]) {
      // a piece that begins with fenced code after a finished block: everything before it is closed
      const first = tokens.find((t) => t.type !== 'space');
      if (first?.type !== 'code' || tokens[0] !== first || !this.#html.closed) throw new ReadInWhole();
    } else if (this.#piece > 1) {
      const first = tokens.find((t) => t.type !== 'space');
      const before = this.#tokens ? lastBlock(this.#tokens) : undefined;
      if (!isPlainList(first) || !isPlainList(before) || first.ordered !== before.ordered) throw new ReadInWhole();
      goesOnFrom.add(first);
    }
    if (this.#piece < this.#pieces.length && !this.#between[this.#piece - 1]) {
      const last = lastBlock(tokens);
      if (!isPlainList(last)) throw new ReadInWhole();
      goesOn.add(last);
    }
    this.#tokens = tokens;
    this.#at = 0;
    this.#item = 0;
    return true;
  }

  // The next part: a list's next items, or blocks up to one after which every raw HTML element is closed.
  #part(tokens: Token[]): string {
    const t = tokens[this.#at];
    const cut = t.type === 'list' && ((t as Tokens.List).items.length > LIST_PART || goesOn.has(t) || goesOnFrom.has(t));
    if (this.#item > 0 || (cut && this.#html.closed && !hasHtml(t))) {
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
      const list = next.type === 'list' && ((next as Tokens.List).items.length > LIST_PART || goesOn.has(next) || goesOnFrom.has(next));
      if (list && this.#html.closed) break;
    }
    return sanitizeHtml(tokensHtml(tokens.slice(from, this.#at)));
  }
}
