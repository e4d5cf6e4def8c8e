// A long answer shown in whole (opened with "Mehr anzeigen", or from the history) is converted a few blocks
// at a time rather than in one go: its text is read into blocks, then the blocks are turned into sanitised
// HTML in parts, each in a task of its own, so that no part holds the page for long. A long list is cut into
// parts of LIST_PART items, each drawn as a list of its own that numbers on. A long run of one-line list
// items is read in pieces as well (reading a list of tens of thousands of items takes the library a while);
// where the pieces do not read as one list would, the text is read in whole.
import { marked as markedLib, type Token, type Tokens } from 'marked';
import { foldThinking, markdownTokens, OWN, rememberRendered, sanitizeHtml, tokensHtml } from './markdown';
import { LIST_MORE, LIST_PART, LIST_REST, TABLE_PART_CELLS, TABLE_PART_ROWS } from './markdown-limits';
import { RawHtml } from './markdown-stream';
import { columnWidths, tablePartHtml } from './markdown-tables';

export { PARTED_LENGTH } from './markdown-limits';
// the blocks of one part, at most
const PART_BLOCKS = 64;
// fenced code blocks read in one piece, at most
const BLOCK_RUN = 256;

const FENCE = / {0,3}(`{3,}|~{3,})/y;
const ITEM = /^(?:([-*+])|(\d{1,9})([.)]))[ \t]+\S/;
// a table's delimiter row, and a line that goes on with its rows
const DELIMITER = /^ {0,3}\|?[ \t]*:?-+:?[ \t]*(?:\|[ \t]*:?-+:?[ \t]*)*\|?[ \t]*$/;
const TABLE_ROW = /^ {0,3}\|/;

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
 * With `blocks` also in a long table, between rows that begin with "|", so that each piece holds about
 * TABLE_PART_CELLS cells: such a piece is read after its table's header and delimiter row, which `tables`
 * holds for its cut.
 */
export function textCuts(text: string, blocks: boolean): { cuts: number[]; between: Set<number>; tables: Map<number, string> } {
  const cuts: number[] = [];
  const between = new Set<number>();
  const tables = new Map<number, string>();
  if (/^ {0,3}(?:<|\[[^\]\n]*\]:)/m.test(text)) return { cuts, between, tables };
  // the table whose rows are being read: its header lines, rows per piece, rows so far
  let table: { head: string; per: number; rows: number } | null = null;
  let lastLine = 0;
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
    const line = text.slice(at, nl);
    if (blocks && !fence && !f && !table && at > 0 && DELIMITER.test(line) && line.includes('-') && text.slice(lastLine, at).includes('|')) {
      // the line before is the header of a table
      const columns = line.replace(/^ *\|/, '').replace(/\| *$/, '').split('|').length;
      table = { head: text.slice(lastLine, nl + 1), per: Math.max(TABLE_PART_ROWS, Math.floor(TABLE_PART_CELLS / columns) - 1), rows: 0 };
      lastLine = at;
      at = nl + 1;
      run = 0;
      continue;
    }
    if (table) {
      if (TABLE_ROW.test(line)) {
        if (table.rows > 0 && table.rows % table.per === 0) {
          cuts.push(at);
          tables.set(at, table.head);
        }
        table.rows++;
        lastLine = at;
        at = nl + 1;
        continue;
      }
      table = null;
    }
    lastLine = at;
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
  return { cuts, between, tables };
}

class ReadInWhole extends Error {}

const hasHtml = (t: Token) => {
  let found = false;
  markedLib.walkTokens([t], (x) => {
    found ||= x.type === 'html';
  });
  return found;
};

// Lists and tables that go on in the next piece of the text, or that go on from the last one.
const goesOn = new WeakSet<Token>();
const goesOnFrom = new WeakSet<Token>();

// The part of a list from item `from` on, as a list of its own marked as continued and continuing.
function listPart(list: Tokens.List, from: number): string {
  const items = list.items.slice(from, from + LIST_PART);
  const first = list.start === '' ? 1 : list.start;
  const html = tokensHtml([{ ...list, items, start: list.ordered ? first + from : list.start } as Tokens.List]);
  const rest = from > 0 || goesOnFrom.has(list);
  const more = from + LIST_PART < list.items.length || goesOn.has(list);
  const classes = [rest ? LIST_REST : '', more ? LIST_MORE : ''].filter(Boolean).join(' ');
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
  #heads: (string | undefined)[] = []; // the header lines of the table the cut after each piece falls in
  #widths: number[] = []; // the column widths of the long table being converted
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
        this.#heads = [];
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
      const { cuts, between, tables } = textCuts(folded, true);
      this.#pieces = [...cuts, folded.length].map((cut, i) => folded.slice(i ? cuts[i - 1] : 0, cut));
      this.#between = cuts.map((c) => between.has(c));
      this.#heads = cuts.map((c) => tables.get(c));
    }
    if (this.#piece >= this.#pieces.length) return false;
    const head = this.#piece > 0 ? this.#heads[this.#piece - 1] : undefined;
    const tokens = markdownTokens((head ?? '') + this.#pieces[this.#piece++]);
    const goesOnAfter = this.#piece < this.#pieces.length && this.#heads[this.#piece - 1] !== undefined;
    if (head !== undefined || goesOnAfter) {
      // a piece of a long table: it begins with the rest of the table the last piece ended in, and ends in
      // a table that goes on in the next
      const first = tokens.find((t) => t.type !== 'space');
      const before = this.#tokens ? lastBlock(this.#tokens) : undefined;
      if (head !== undefined) {
        if (first?.type !== 'table' || tokens[0] !== first || before?.type !== 'table') throw new ReadInWhole();
        if ((first as Tokens.Table).header.length !== (before as Tokens.Table).header.length) throw new ReadInWhole();
        goesOnFrom.add(first);
      }
      if (goesOnAfter) {
        const last = lastBlock(tokens);
        if (last?.type !== 'table') throw new ReadInWhole();
        goesOn.add(last);
      }
    } else if (this.#piece > 1 && this.#between[this.#piece - 2]) {
      // a piece that begins with fenced code after a finished block: everything before it is closed
      const first = tokens.find((t) => t.type !== 'space');
      if (first?.type !== 'code' || tokens[0] !== first || !this.#html.closed) throw new ReadInWhole();
    } else if (this.#piece > 1) {
      const first = tokens.find((t) => t.type !== 'space');
      const before = this.#tokens ? lastBlock(this.#tokens) : undefined;
      if (!isPlainList(first) || !isPlainList(before) || first.ordered !== before.ordered) throw new ReadInWhole();
      goesOnFrom.add(first);
    }
    if (this.#piece < this.#pieces.length && !this.#between[this.#piece - 1] && !goesOnAfter) {
      const last = lastBlock(tokens);
      if (!isPlainList(last)) throw new ReadInWhole();
      goesOn.add(last);
    }
    this.#tokens = tokens;
    this.#at = 0;
    this.#item = 0;
    return true;
  }

  // A piece of a long table, as a part of it (see tablePartHtml); the widths come from its first piece.
  #tablePart(t: Tokens.Table): string {
    const first = !goesOnFrom.has(t);
    if (first) this.#widths = columnWidths([t.header.map((c) => c.text), ...t.rows.map((r) => r.map((c) => c.text))]);
    const html = sanitizeHtml(tokensHtml([t]));
    // a piece too long to be one part was cut by the sanitiser already
    return html.trimStart().startsWith('<table') ? tablePartHtml(html, this.#widths, first, t.rows.length) : html;
  }

  // The next part: a list's next items, a piece of a long table, or blocks up to one after which every raw
  // HTML element is closed.
  #part(tokens: Token[]): string {
    const t = tokens[this.#at];
    if (t.type === 'table' && (goesOn.has(t) || goesOnFrom.has(t)) && this.#html.closed) {
      this.#at++;
      return this.#tablePart(t as Tokens.Table);
    }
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
      const table = next.type === 'table' && (goesOn.has(next) || goesOnFrom.has(next));
      if ((list || table) && this.#html.closed) break;
    }
    return sanitizeHtml(tokensHtml(tokens.slice(from, this.#at)));
  }
}
