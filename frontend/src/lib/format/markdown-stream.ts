// An answer that grows while it streams is cut after blocks that nothing written later can change. Those
// blocks are converted and sanitised once and kept; only the open tail is converted again at each drawing.
// Joined, the blocks are the HTML that renderMessageHtml makes of the whole text, so the end of a stream
// keeps them instead of converting the whole answer again.
import { marked as markedLib, type Token, type TokensList } from 'marked';
import { convertMarkdown, foldMonologue, foldThinking, LIST_PART, markdownHtml, markdownTokens, MonologueScan, rememberRendered, sanitizeHtml, tokensHtml } from './markdown';
import { isPlainList, listCuts } from './markdown-parts';

export interface MarkdownDoc {
  /** sanitised HTML of the finished blocks, in order */
  blocks: string[];
  /** sanitised HTML of the open tail ('' when there is none) */
  tail: string;
  /** more blocks are being converted */
  more?: boolean;
}

// Elements whose open tags change how the HTML after them is built. Unknown names are dropped by the
// sanitiser with their content kept, wherever the parser nested it; void elements hold nothing.
const ELEMENTS = new Set(
  (
    'a abbr address article aside audio b bdi bdo big blink blockquote body button canvas caption center cite ' +
    'code colgroup data datalist dd del details dfn dialog dir div dl dt em fieldset figcaption figure font ' +
    'footer form frameset h1 h2 h3 h4 h5 h6 head header hgroup html i iframe ins kbd label legend li main map ' +
    'mark marquee math menu meter nav nobr noembed noframes noscript object ol optgroup option output p ' +
    'picture plaintext pre progress q rp rt ruby s samp script search section select slot small span strike ' +
    'strong style sub summary sup svg table tbody td template textarea tfoot th thead time title tr tt u ul var ' +
    'video xmp'
  ).split(' ')
);
// "<div/>" opens a div just like "<div>": the parser does not read the slash.
const TAG = /<(\/?)([A-Za-z][A-Za-z0-9-]*)(?=[\s/>])[^<>]*>/g;
const COMMENT = /<!--[\s\S]*?-->/g;

/**
 * Follows the raw HTML of a text's blocks: after each block, whether everything opened so far is closed
 * again. Only then can the text be cut there: the parser carries open elements (and reopens misnested
 * formatting tags) into whatever follows.
 */
export class RawHtml {
  #open: string[] = [];
  #broken = false;

  add(block: Token): void {
    markedLib.walkTokens([block], (t) => {
      if (t.type !== 'html' || this.#broken) return;
      const text = t.raw.replace(COMMENT, ' ');
      if (text.includes('<!') || text.includes('<?')) this.#broken = true;
      for (const m of text.matchAll(TAG)) {
        const name = m[2].toLowerCase();
        if (!ELEMENTS.has(name)) continue;
        if (m[1] !== '/') this.#open.push(name);
        else if (this.#open.at(-1) === name) this.#open.pop();
        else if (this.#open.includes(name)) this.#broken = true;
      }
    });
  }

  get closed(): boolean {
    return !this.#broken && this.#open.length === 0;
  }
}

/**
 * Where the finished blocks at the start of a text end (0 when none is finished yet), or null when the text
 * must be converted as a whole (it defines link references, which blocks anywhere may use).
 */
export function finishedLength(text: string): number | null {
  // the last line may still grow into something else ("#" into "#hashtag")
  const complete = text.slice(0, text.lastIndexOf('\n') + 1);
  if (!complete) return 0;
  const tokens: TokensList = markdownTokens(complete);
  if (Object.keys(tokens.links).length > 0) return null;
  let last = tokens.length - 1;
  while (last >= 0 && tokens[last].type === 'space') last--;
  // every block before the last one is final; the cut goes after a block and the blank lines following it
  const html = new RawHtml();
  let at = 0;
  let cut = 0;
  for (let i = 0; i < last; i++) {
    const t = tokens[i];
    at += t.raw.length;
    if (t.type === 'space') continue;
    html.add(t);
    let next = i + 1;
    let end = at;
    while (tokens[next].type === 'space') end += tokens[next++].raw.length;
    // a piece must not begin with raw HTML: the sanitiser reads that differently at the start of its input
    if (html.closed && tokens[next].type !== 'html') cut = end;
  }
  // the blocks must cover the text exactly, or the offsets mean nothing
  const covered = tokens.reduce((n, t) => n + t.raw.length, 0);
  return covered === complete.length ? cut : 0;
}

function definesLinks(text: string): boolean {
  try {
    return Object.keys(markdownTokens(text).links).length > 0;
  } catch {
    return true;
  }
}

// An open tail up to this length is looked at for finished blocks at every drawing; a longer one (a long
// code block, say) only once it has grown by half since the last look, so that it is not read again and
// again in whole.
const ALWAYS_CUT = 4096;
// A long tail that took longer than this to convert is drawn again only after some multiple of that time,
// so it does not hold the page at every drawing; the end of the stream is drawn in full.
const SLOW_TAIL_MS = 16;
const SLOW_TAIL_PAUSE = 4;

const FOLDED_MARKS = ['<div class="thinking-inline">', '<details class="thinking-block">'];

/** Renders one streaming answer; give it the whole text at each drawing. */
export class StreamingMarkdown {
  #source = '';
  #folded = '';
  #blocks: string[] = [];
  #done = 0; // end of the last finished block in the folded text
  #whole = false; // the text is converted as a whole at each drawing
  #scan = new MonologueScan();
  #markedTo = 0; // how much of the text was searched for an already folded form
  #marked = false;
  #found: { start: number; end: number } | null = null;
  #crTo = 0;
  #cr = false;
  #lastLook = 0; // length of the open tail's complete lines at the last look that found no finished block
  #last: MarkdownDoc | null = null;
  #nextTail = 0; // when a slow tail may be converted again
  #held = false; // the last update showed an earlier drawing
  #tailSource: string | null = null; // the open tail last converted, and its HTML
  #tailHtml: string | null = null;
  // the open tail begins with a list whose first items are finished blocks (parts of LIST_PART items)
  #listOn: { ordered: boolean } | null = null;
  #noListParts = false; // a list that was cut turned out to read differently in whole

  /** The HTML of the text so far. */
  update(text: string): MarkdownDoc {
    this.#held = !!this.#last && performance.now() < this.#nextTail && text.startsWith(this.#source);
    if (this.#held) return this.#last as MarkdownDoc;
    let pending = this.#advance(text);
    const t0 = performance.now();
    let tail = pending === null ? null : this.#convert(pending);
    if (tail === null && pending !== null && !this.#whole) {
      pending = this.#readInWhole(text, false);
      tail = pending === null ? null : this.#convert(pending);
    }
    this.#tailSource = tail === null ? null : pending;
    this.#tailHtml = tail;
    const doc = tail === null ? { blocks: [], tail: convertMarkdown(text) } : { blocks: this.#blocks.slice(), tail };
    const cost = performance.now() - t0;
    const long = pending === null ? text.length > ALWAYS_CUT : pending.length > ALWAYS_CUT;
    this.#nextTail = long && cost > SLOW_TAIL_MS ? performance.now() + SLOW_TAIL_PAUSE * cost : 0;
    this.#last = doc;
    return doc;
  }

  /** Milliseconds until a drawing that was held back may be made (0: the last drawing showed all). */
  get heldFor(): number {
    return this.#held ? Math.max(0, this.#nextTail - performance.now()) : 0;
  }

  /** The HTML of the finished text, as blocks only; also kept for renderMessageHtml. */
  finish(text: string): MarkdownDoc {
    const pending = this.#advance(text, true);
    // the last line may define a link reference as well; a tail drawn as it is now is not converted again
    const drawn = pending !== null && pending === this.#tailSource ? this.#tailHtml : null;
    const last = pending === null || definesLinks(pending) ? null : (drawn ?? this.#convert(pending));
    if (last === null) {
      const html = convertMarkdown(text);
      rememberRendered(text, html);
      return { blocks: [html], tail: '' };
    }
    if (last) this.#blocks.push(last);
    this.#done = this.#folded.length;
    rememberRendered(text, this.#blocks.join(''));
    return { blocks: this.#blocks.slice(), tail: '' };
  }

  // The text as foldThinking folds it, read on from where the last drawing stopped, and whether the fold
  // changed it anywhere but at its end.
  #fold(text: string): [string, boolean] {
    if (!this.#marked) {
      const from = Math.max(0, this.#markedTo - 40);
      this.#marked = FOLDED_MARKS.some((m) => text.indexOf(m, from) >= 0);
      this.#markedTo = text.length;
    }
    if (!this.#cr) {
      this.#cr = text.indexOf('\r', this.#crTo) >= 0;
      this.#crTo = text.length;
    }
    const found = this.#marked ? null : this.#scan.find(text);
    // the folded text only changes at its start when a fold appears; otherwise it grows at its end
    const refolded = this.#marked || found !== this.#found;
    this.#found = found;
    const folded = this.#marked ? foldThinking(text) : foldMonologue(text, found);
    // marked reads every line end as "\n"; so do the offsets here
    return [this.#cr ? folded.replace(/\r\n?/g, '\n') : folded, refolded];
  }

  // Takes in the new text and finishes what blocks it can; the open rest, or null for a whole conversion.
  #advance(text: string, end = false): string | null {
    if (!text.startsWith(this.#source)) this.#reset();
    this.#source = text;
    if (this.#whole) return null;
    const [folded, refolded] = this.#fold(text);
    if (refolded && !folded.startsWith(this.#folded.slice(0, this.#done))) {
      // a monologue folded only now changes the text from its start
      this.#reset();
      this.#source = text;
      return this.#advance(text, end);
    }
    this.#folded = folded;
    let pending = folded.slice(this.#done);
    const complete = pending.lastIndexOf('\n') + 1;
    if (!end && complete > ALWAYS_CUT && complete < this.#lastLook * 1.5) return pending;
    let cut: number | null;
    try {
      cut = finishedLength(pending);
    } catch {
      cut = null;
    }
    if (cut === null) {
      this.#whole = true;
      return null;
    }
    this.#lastLook = cut > 0 ? 0 : complete;
    if (cut > 0) {
      const html = this.#convert(pending.slice(0, cut));
      if (html === null) return this.#whole ? null : this.#readInWhole(text, end);
      if (html) this.#blocks.push(html);
      this.#listOn = null;
      this.#done += cut;
      pending = pending.slice(cut);
    }
    return this.#listParts(pending) ? this.#folded.slice(this.#done) : this.#readInWhole(text, end);
  }

  // The open tail begins with a long list: its first items, LIST_PART at a time, become finished blocks (as
  // the whole conversion draws such a list: in parts of LIST_PART items that number on). Items written
  // later can still make the whole list loose; then the list is read again as one block. False when a list
  // that was cut before no longer reads as its parts did.
  #listParts(pending: string): boolean {
    if (this.#noListParts || pending.length < LIST_PART * 3) return true;
    const cuts = listCuts(pending);
    let from = 0;
    for (const cut of cuts) {
      let tokens: Token[];
      try {
        tokens = markdownTokens(pending.slice(from, cut)).filter((t) => t.type !== 'space');
      } catch {
        return true;
      }
      const list = tokens[0];
      if (tokens.length !== 1 || !isPlainList(list) || list.items.length !== LIST_PART) break;
      if (this.#listOn && this.#listOn.ordered !== list.ordered) return false;
      const html = this.#listHtml(tokensHtml([list]), true);
      if (html === null) return true;
      this.#blocks.push(html);
      this.#listOn = { ordered: list.ordered };
      this.#done += cut - from;
      from = cut;
    }
    return true;
  }

  // A list's part to sanitised HTML, marked as continued (list-rest) after earlier parts and as continuing
  // (list-more) when `more`, as the whole conversion marks its parts.
  #listHtml(html: string, more: boolean): string | null {
    const rest = !!this.#listOn;
    try {
      html = sanitizeHtml(html);
    } catch {
      return null;
    }
    if (!rest && !more) return html;
    // and the line ends where splitLongLists leaves them: none between one part and the next
    if (more) html = html.replace(/\n$/, '');
    if (rest) html = html.replace(/^(<(?:ul|ol)[^>]*>)\n/, '$1');
    // the class goes where splitLongLists puts it: after the first part's own start, before a later one's
    return html.replace(/^<(ul|ol)( start="\d+")?( class="list-more")?(?=[ >])/, (_m, tag: string, start = '', was?: string) =>
      rest ? `<${tag} class="list-rest${more || was ? ' list-more' : ''}"${start}` : `<${tag}${start} class="list-more"`
    );
  }

  // A list cut into parts reads differently now (the text made it loose, say): read from the start again,
  // without cutting lists.
  #readInWhole(text: string, end: boolean): string | null {
    this.#reset();
    this.#noListParts = true;
    return this.#advance(text, end);
  }

  // Sanitised HTML of a piece; null (and the whole text from now on) when the converter fails. A piece that
  // goes on with a list cut into parts must begin with that list, read as its parts were read; else null
  // without more (the text is read again without cutting lists).
  #convert(piece: string): string | null {
    if (!piece.trim()) return '';
    try {
      if (!this.#listOn) return sanitizeHtml(markdownHtml(piece));
      const tokens = markdownTokens(piece);
      const first = tokens.find((t) => t.type !== 'space');
      if (!isPlainList(first) || first.ordered !== this.#listOn.ordered || tokens[0] !== first) return null;
      return this.#listHtml(tokensHtml(tokens), false);
    } catch {
      this.#whole = true;
      return null;
    }
  }

  #reset(): void {
    this.#source = '';
    this.#folded = '';
    this.#blocks = [];
    this.#done = 0;
    this.#whole = false;
    this.#scan = new MonologueScan();
    this.#markedTo = 0;
    this.#marked = false;
    this.#found = null;
    this.#crTo = 0;
    this.#cr = false;
    this.#lastLook = 0;
    this.#last = null;
    this.#nextTail = 0;
    this.#held = false;
    this.#tailSource = null;
    this.#tailHtml = null;
    this.#listOn = null;
    this.#noListParts = false;
  }
}
